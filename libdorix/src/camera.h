// The object behind a handle: one open camera with its description, media
// source, bridge access (or the failure that made the bridge unavailable) and
// stream slot.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "libdorix/src/error.h"
#include "libdorix/src/platform.h"
#include "libdorix/src/runtime.h"

namespace libdorix {

// One camera found by enumeration.
struct DeviceEntry {
  std::string Serial;    // always empty
  std::string Product;   // friendly name
  std::string UniqueID;  // symbolic link, case as enumerated
  uint32_t LocationID = 0;
  uint16_t VendorID = 0;
  uint16_t ProductID = 0;
};

// The bridge registers that differ between the chip families.
struct RegisterMap {
  uint16_t chip_id;
  uint16_t i2c_control;  // control and status
  uint16_t first_enable;
  uint16_t start;
  uint16_t second_enable;
  uint16_t slave_address;
  uint16_t first_data;  // five data registers from here
};

inline constexpr RegisterMap kRegisterMaps[2] = {
    {0x101F, 0x10D0, 0x10D9, 0x10D7, 0x10D8, 0x10D1, 0x10D2},
    {0x80F0, 0x8600, 0x8609, 0x8607, 0x8608, 0x8601, 0x8602},
};

// Access to the bridge chip through the extension unit.
struct Bridge {
  std::mutex lock;  // serialises every register transaction
  std::unique_ptr<platform::KsControl> control;
  uint32_t node_id = 0;
  uint8_t map_index = 0;
  RegisterMap map = kRegisterMaps[0];
  uint8_t chip_id = 0;
};

// The running stream (queue.h).
struct Stream;

struct FrameInfo {
  uint64_t Sequence = 0;
  int64_t TimestampNs = 0;
  uint32_t Width = 0;
  uint32_t Height = 0;
  uint32_t Bytes = 0;
  uint32_t StaleSamples = 0;
  uint64_t Dropped = 0;
};

class Camera {
 public:
  using BridgeOrFailure = std::variant<std::unique_ptr<Bridge>, LibraryError>;

  Camera(std::shared_ptr<Runtime> runtime, DeviceEntry description,
         std::unique_ptr<platform::MediaSource> source, BridgeOrFailure bridge);
  ~Camera();
  Camera(const Camera&) = delete;
  Camera& operator=(const Camera&) = delete;

  const DeviceEntry& description() const { return description_; }

  // Bridge operations (sonix.cpp). Each fails with "USB bridge not available: "
  // and the stored failure when the bridge could not be set up at open.
  LibResult<std::pair<uint8_t, uint8_t>> chip();  // chip id, register map index
  LibResult<uint8_t> asic_read(uint16_t reg);
  LibResult<uint16_t> sensor_read(uint16_t reg);
  Status set_integration(uint16_t value);
  Status read_eeprom(uint32_t address, std::span<uint8_t> buffer, uint32_t chunk_size);
  LibResult<std::vector<uint8_t>> read_calibration(uint32_t depth_width);

  // Streaming (queue.cpp).
  Status start(uint32_t width, uint32_t height, uint32_t skip);
  LibResult<FrameInfo> read_frame(std::span<uint8_t> buffer, std::optional<uint32_t> timeout_ms);
  void stop();

  // Stops the stream and shuts the media source down (close_camera); joins
  // every reader thread the shut-down source releases within the runtime's
  // close wait and leaves the others behind (counted by the runtime).
  void close();

 private:
  template <class F>
  auto withBridge(F&& body) -> decltype(body(std::declval<Bridge&>()));
  // Stopped streams whose reader outlived stop's wait (stream lock held).
  void reapEndedReaders();
  void joinLingeringReaders();

  std::shared_ptr<Runtime> runtime_;
  DeviceEntry description_;
  std::unique_ptr<platform::MediaSource> source_;
  BridgeOrFailure bridge_;
  std::mutex stream_lock_;
  std::unique_ptr<Stream> stream_;
  std::vector<std::unique_ptr<Stream>> lingering_;  // stopped, reader not yet ended
};

}  // namespace libdorix
