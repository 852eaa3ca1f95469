// A simulated USB video device as the library sees it through Media
// Foundation and Kernel Streaming: its symbolic link and name, its KS topology
// with the bridge's extension unit, and the Sonix bridge behind it (a 64 KiB
// register file, the I2C master of one register map, the image sensor at 0x10
// and the EEPROM at 0x50). Every extension-unit request is checked byte for
// byte; anything the real bridge would not expect counts as a violation.
// Faults are injected through the config. Unplugged (see SimVideo), it is
// neither listed nor answers. Thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "libdorix/src/platform.h"
#include "libdorix/src/sim/sim_video.h"

namespace libdorix::sim {

using platform::HResult;

// A register access as the bridge saw it.
struct Access {
  enum Op { Read, Write } op;
  uint16_t reg;
  uint8_t value;
  bool operator==(const Access&) const = default;
};

// A register read that fails with a chosen HRESULT.
struct ReadFailure {
  uint16_t reg;
  HResult hr;
  uint32_t times = 0;  // 0: every time
};

struct SimCameraConfig {
  std::string symbolic_link;
  std::string friendly_name;

  // Activation and the KS interfaces.
  HResult activate_hr = 0;
  bool activate_null = false;
  HResult ks_control_hr = 0;
  bool ks_control_null = false;
  HResult topology_hr = 0;
  bool topology_null = false;
  HResult num_nodes_hr = 0;

  // KS topology: node types by node id, and which node is the extension unit
  // (none: no node answers the probe).
  std::vector<platform::Guid> nodes;
  std::optional<uint32_t> extension_unit;
  std::set<uint32_t> node_type_failures;
  HResult probe_failure_hr = 0x80070492;  // what other device-specific nodes answer

  // Bridge: the values of the two chip id registers and the map whose I2C
  // master is live.
  uint8_t chip_id_map0 = 0x15;
  uint8_t chip_id_map1 = 0x15;
  uint8_t i2c_map = 0;
  uint8_t control_initial = 0x00;  // the control and status register at power-up

  // I2C master: status reads showing busy (0x00) after each start, and the
  // status a finished transaction shows (0x0c means not acknowledged).
  uint32_t busy_polls = 0;
  uint8_t done_status = 0x04;
  std::set<uint8_t> nack_slaves;

  // Faults on the extension unit.
  std::vector<ReadFailure> read_failures;
  uint64_t disconnect_at_request = 0;  // 1-based; from then on every request fails
  uint64_t throw_at_request = 0;       // 1-based; that request throws

  // Enumeration: the device is listed in this many enumerations, then vanishes.
  std::optional<uint32_t> present_for_enumerations;

  // Memories behind the I2C master.
  std::array<uint8_t, 65536> sensor{};   // byte-addressed, 16-bit register numbers
  std::vector<uint8_t> eeprom = std::vector<uint8_t>(65536, 0xFF);
  std::map<uint16_t, uint32_t> flaky_eeprom;  // byte address -> reads that NACK before it works
  std::set<uint16_t> unreadable_eeprom;       // byte addresses that always NACK

  // The video stream.
  SimStreamConfig stream;
};

// The device's KS topology with the extension unit among other nodes.
std::vector<platform::Guid> DefaultTopology();
inline constexpr uint32_t kDefaultExtensionUnitNode = 3;

class SimCamera {
 public:
  explicit SimCamera(SimCameraConfig config);

  const SimCameraConfig& config() const { return config_; }
  SimVideo& video() { return video_; }

  // Called for each enumeration; false once the device has vanished.
  bool enumerate();

  HResult activate() const { return config_.activate_hr; }
  HResult KsProperty(std::span<const uint8_t> request, std::span<uint8_t> data);

  // Register accesses in order (register reads and writes, not raw requests).
  std::vector<Access> log() const;
  void clearLog();
  uint64_t requests() const;
  uint32_t violations() const;
  std::vector<std::string> violationTexts() const;
  uint32_t shutdowns() const;
  void noteShutdown();

  // Faults armed while a test runs: request number n (1-based, counted since
  // the device was made) throws, or it and every later one fail as unplugged.
  void throwAtRequest(uint64_t n);
  void disconnectAtRequest(uint64_t n);

  uint8_t reg(uint16_t address) const;
  void setReg(uint16_t address, uint8_t value);
  uint8_t sensorByte(uint16_t address) const;
  uint16_t sensorWord(uint16_t address) const;

 private:
  void violation(std::string text);
  HResult handleSet(uint16_t reg, uint8_t value, uint8_t direction);
  HResult handleGet(std::span<uint8_t> data);
  void writeRegister(uint16_t reg, uint8_t value);
  void runTransaction();
  uint8_t transact(uint8_t slave, bool read, uint32_t count, std::array<uint8_t, 5>& data);

  SimCameraConfig config_;
  SimVideo video_;
  mutable std::mutex mu_;
  std::array<uint8_t, 65536> regs_{};
  std::optional<uint16_t> latched_;  // register named by the last read request
  uint16_t sensor_pointer_ = 0;
  uint16_t eeprom_pointer_ = 0;
  uint32_t busy_left_ = 0;
  uint8_t final_status_ = 0;
  uint64_t requests_ = 0;
  uint32_t enumerations_ = 0;
  uint32_t shutdowns_ = 0;
  std::map<uint16_t, uint32_t> read_failures_used_;
  std::vector<Access> log_;
  std::vector<std::string> violations_;
};

}  // namespace libdorix::sim
