// The binding to the camera library: the only code of the program that calls
// libdorix. The library is found and loaded once per process (a copy beside the
// executable, else the copy the program carries written out to a private cache
// folder, else the plain name through the system's search), its exports are
// looked up by name, and `Device` wraps them, turning negative results into
// `Error` values that carry the library's own text.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "dorix/camera/dynlib.h"
#include "libdorix/include/dorix.h"

namespace dorix::camera {

// A failure of a library call or of the binding's own checks. Its text is
// "libdorix: <Message> (code <Code>)"; find it in a chain with zenu::As<Error>.
struct Error : zenu::detail::ErrorNode {
  Error(int c, std::string m) : Code(c), Message(std::move(m)) { code = c; }
  int Code = 0;
  std::string Message;
};
zenu::Error makeError(int code, std::string message);

// Codes besides the library's own kinds (-1 .. -8).
inline constexpr int kCodeArgument = DORIX_E_ARGUMENT;
inline constexpr int kCodeTooOld = -99;
inline constexpr const char* kTooOldText = "the libdorix loaded is too old for this: use the one built with this program";

// The library's camera description.
struct Info {
  std::uint32_t LocationID = 0;
  std::uint16_t VendorID = 0;
  std::uint16_t ProductID = 0;
  std::string Serial;
  std::string Product;
  std::string UniqueID;
  bool operator==(const Info&) const = default;
};
using rawInfo = DorixInfo;
// The bytes up to the first NUL, or the whole field when it holds none.
std::string cstr(std::span<const char> field);
Info info(const rawInfo& r);

struct FrameInfo {
  std::uint64_t Sequence = 0;
  std::int64_t TimestampNs = 0;
  std::uint32_t Width = 0;
  std::uint32_t Height = 0;
  std::uint32_t Bytes = 0;
  std::uint32_t StaleSamples = 0;
  std::uint64_t Dropped = 0;
  bool operator==(const FrameInfo&) const = default;
};
using rawFrameInfo = DorixFrameInfo;

// The library's exports, bound by name. The last two are optional (null when
// the library lacks them).
struct Exports {
  decltype(&dorix_version) version = nullptr;
  decltype(&dorix_list) list = nullptr;
  decltype(&dorix_open) open = nullptr;
  decltype(&dorix_close) close = nullptr;
  decltype(&dorix_get_info) getInfo = nullptr;
  decltype(&dorix_chip) chip = nullptr;
  decltype(&dorix_read_eeprom) readEEPROM = nullptr;
  decltype(&dorix_read_calibration) readCalibration = nullptr;
  decltype(&dorix_start) start = nullptr;
  decltype(&dorix_read_frame) readFrame = nullptr;
  decltype(&dorix_stop) stop = nullptr;
  decltype(&dorix_last_error) lastError = nullptr;
  decltype(&dorix_sensor_read) sensorRead = nullptr;
  decltype(&dorix_set_integration) setIntegration = nullptr;
};

// The time-out the library receives for a wait of this long: whole
// milliseconds, rounded down; 0xFFFFFFFF (no limit) for a negative wait or one
// of 4,294,967,295 s or more.
std::uint32_t timeoutMillis(std::chrono::nanoseconds timeout);

// Microseconds per integration register unit and the largest time, per raw
// frame width (640: depth mode 320x240, 1280: depth mode 640x480).
const std::map<int, float>& integrationUnit();
const std::map<int, int>& integrationMax();
inline constexpr std::uint16_t kIntegrationRegister = 0x0202;

// One open camera. Calls may come from several tasks at once (a read waiting
// while another task stops the stream or sets the integration time); Close
// waits for calls inside the library to return, and calls after it fail with
// code -7 "camera closed" without reaching the library; so does a read that
// Close ended while it waited.
class Device {
 public:
  Device(std::shared_ptr<const Exports> fns, DorixHandle h) : fns_(std::move(fns)), h(h) {}
  ~Device() { Close(); }
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  void Close();
  zenu::Result<camera::Info> Info();
  // Chip id and register-map index.
  zenu::Result<std::pair<std::uint8_t, std::uint8_t>> Chip();
  zenu::Result<std::vector<std::uint8_t>> ReadEEPROM(std::uint32_t address, int n);
  zenu::Result<std::vector<std::uint8_t>> ReadCalibration(int depthWidth);
  zenu::Error Start(int width, int height, int skip);
  zenu::Result<FrameInfo> ReadFrame(std::span<std::uint8_t> buffer, std::chrono::nanoseconds timeout);
  zenu::Error Stop();
  zenu::Result<std::uint16_t> SensorRegister(std::uint16_t reg);
  zenu::Result<int> IntegrationTime(int rawWidth);
  zenu::Error SetIntegrationTime(int rawWidth, int micros);

 private:
  // A negative result as an Error: -99 is the "too old" text, any other the
  // library's last error for the handle.
  zenu::Error check(std::int32_t r) const;
  zenu::Error closed() const;

  std::shared_ptr<const Exports> fns_;
  // Held shared by every call that passes the handle, exclusively by Close.
  mutable std::shared_mutex handleMu_;
  DorixHandle h = nullptr;
  // Set once Close has begun: a read that its stop ends reports the close.
  std::atomic<bool> closing_{false};
  std::mutex mu;                   // guards integration only
  std::map<int, int> integration;  // raw width -> the last microseconds written
};

// Gives Error{code, the library's last-error text} for the handle (null: the
// process-wide text).
zenu::Error lastError(const Exports& fns, DorixHandle h, std::int32_t code);

// The once-per-process search and load, as an object so that tests can make
// fresh ones; the package functions below use one process-wide instance.
class Loader {
 public:
  using PathFn = std::function<zenu::Result<std::filesystem::path>()>;
  // executableDir: the folder searched first. extract: writes out the carried
  // copy and gives its path (empty: nothing is carried).
  Loader(std::shared_ptr<DynLib> dynlib, PathFn executableDir, PathFn extract);

  // Loads path when nothing has been loaded yet; afterwards the kept result,
  // or "libdorix already loaded from <path>" for a different path.
  zenu::Error Load(const std::filesystem::path& path);
  zenu::Result<int> Version();
  zenu::Result<std::unique_ptr<Device>> Open(std::uint32_t location);

  // The path or plain name that was loaded or tried (empty before).
  std::filesystem::path LoadedPath() const;

 private:
  zenu::Error ensureLoaded();
  zenu::Error loadLibrary(const std::filesystem::path& path);

  std::shared_ptr<DynLib> dynlib_;
  PathFn executableDir_;
  PathFn extract;
  std::once_flag loadOnce;
  std::filesystem::path loadedPath;
  zenu::Error loadErr;
  std::atomic<bool> loaded_{false};
  std::shared_ptr<const Exports> fns_;
};

// Writes the carried bytes to <base>/dorix/<first 12 hex digits of their
// SHA-256>/<library name> and gives that path. A file already there is used
// only when its SHA-256 equals the carried bytes'; otherwise it is written
// again. The folders are private to this user; one that is a link or belongs
// to someone else fails the write-out.
zenu::Result<std::filesystem::path> extractEmbedded(std::span<const std::uint8_t> bytes,
                                                    const std::filesystem::path& base);

// The library file this program carries.
std::span<const std::uint8_t> embeddedLibrary();

// The process-wide loader and its functions.
Loader& processLoader();
zenu::Error Load(const std::filesystem::path& path);
zenu::Result<int> Version();
zenu::Result<std::unique_ptr<Device>> Open(std::uint32_t location);

}  // namespace dorix::camera
