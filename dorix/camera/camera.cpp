/*
 * Binds the camera library's C exports at run time and wraps an opened camera handle. Loader
 * resolves the library once per instance: a copy beside the executable, then an extracted copy,
 * then the bare library name. It keeps the bound exports in a shared table that each Device it
 * opens also holds. Device guards its handle with a shared mutex: calls take it shared and fail as
 * closed once the handle is null, while Close stops streaming under the shared lock and then takes
 * it exclusively to close. Negative return codes become errors carrying the library's last-error
 * text, and integration times are converted between microseconds and whole register units per raw
 * width, with a cache of the time last set.
 */
#include "dorix/camera/camera.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "base/file.h"
#include "base/sha256.h"

namespace dorix::camera {

using zenu::Errorf;
using zenu::Fail;
using zenu::Result;

zenu::Error makeError(int code, std::string message) {
  // The formatted text carries the code for display, while the code and the bare message are also
  // kept separately in the Error.
  std::string text = fmt::format("libdorix: {} (code {})", message, code);
  return zenu::Error::Make<Error>(std::move(text), code, std::move(message));
}

std::string cstr(std::span<const char> field) {
  // A field with no NUL is taken whole, so a full fixed-size field is not read past its end.
  auto end = std::find(field.begin(), field.end(), '\0');
  return std::string(field.begin(), end);
}

Info info(const rawInfo& r) {
  Info out;
  out.LocationID = r.LocationID;
  out.VendorID = r.VendorID;
  out.ProductID = r.ProductID;
  out.Serial = cstr(r.Serial);
  out.Product = cstr(r.Product);
  out.UniqueID = cstr(r.UniqueID);
  return out;
}

std::uint32_t timeoutMillis(std::chrono::nanoseconds timeout) {
  // This is 4294967295 milliseconds in nanoseconds, the largest millisecond count a uint32 holds;
  // a timeout at or above it, or a negative one, means waiting without limit.
  constexpr std::int64_t kUnlimitedNs = 4'294'967'295'000'000;
  std::int64_t ns = timeout.count();
  if (ns < 0 || ns >= kUnlimitedNs) return DORIX_NO_TIMEOUT;
  // Truncates, so 1.9 ms becomes 1 and anything under 1 ms becomes 0.
  return static_cast<std::uint32_t>(ns / 1'000'000);
}

const std::map<int, float>& integrationUnit() {
  static const std::map<int, float> units = {
      {640, std::bit_cast<float>(std::uint32_t{0x4222CCD7})},   // 40.70004 µs
      {1280, std::bit_cast<float>(std::uint32_t{0x42803483})},  // 64.10256 µs
  };
  return units;
}

const std::map<int, int>& integrationMax() {
  // Holds the same widths as integrationUnit, so the .at calls made after a successful find there
  // cannot throw.
  static const std::map<int, int> max = {{640, 580}, {1280, 1800}};
  return max;
}

zenu::Error lastError(const Exports& fns, DorixHandle h, std::int32_t code) {
  // Zeroed so that cstr finds an end even if the library writes nothing.
  char buf[512] = {};
  fns.lastError(h, buf, sizeof buf);
  return makeError(code, cstr(buf));
}

// ---- Device ----------------------------------------------------------------

zenu::Error Device::check(std::int32_t r) const {
  // The too-old code is tested before the sign, so it gets its fixed text rather than the
  // library's last-error text.
  if (r == kCodeTooOld) return makeError(kCodeTooOld, kTooOldText);
  if (r < 0) return lastError(*fns_, h, r);
  return {};
}

zenu::Error Device::closed() const { return makeError(kCodeArgument, "camera closed"); }

void Device::Close() {
  // A read waiting without a limit would keep Close waiting for ever: stop
  // the stream first (closing stops it anyway), then wait for every call
  // inside the library to return before the handle goes.
  {
    // A shared lock lets Close run while a read holds its own shared lock, so stop can reach the
    // library and end that read.
    std::shared_lock lock(handleMu_);
    if (h == nullptr) return;
    // Set before stop, so a read that fails because of the stop reports the camera as closed.
    closing_ = true;
    fns_->stop(h);
  }
  // The exclusive lock waits until every call holding the shared lock has returned.
  std::unique_lock lock(handleMu_);
  // Another Close may have closed the handle between the two locks.
  if (h == nullptr) return;
  fns_->close(h);
  h = nullptr;
}

Result<Info> Device::Info() {
  std::shared_lock lock(handleMu_);
  if (h == nullptr) return Fail(closed());
  rawInfo r{};
  if (auto err = check(fns_->getInfo(h, &r))) return Fail(err);
  return info(r);
}

Result<std::pair<std::uint8_t, std::uint8_t>> Device::Chip() {
  std::shared_lock lock(handleMu_);
  if (h == nullptr) return Fail(closed());
  std::uint8_t id = 0, map = 0;
  if (auto err = check(fns_->chip(h, &id, &map))) return Fail(err);
  return std::make_pair(id, map);
}

Result<std::vector<std::uint8_t>> Device::ReadEEPROM(std::uint32_t address, int n) {
  // A non-positive count returns an empty buffer without checking whether the camera is open.
  if (n <= 0) return std::vector<std::uint8_t>{};
  std::shared_lock lock(handleMu_);
  if (h == nullptr) return Fail(closed());
  std::vector<std::uint8_t> buf(static_cast<std::size_t>(n));
  if (auto err = check(fns_->readEEPROM(h, address, buf.data(), static_cast<std::uint32_t>(n), 0))) return Fail(err);
  return buf;
}

Result<std::vector<std::uint8_t>> Device::ReadCalibration(int depthWidth) {
  std::shared_lock lock(handleMu_);
  if (h == nullptr) return Fail(closed());
  // The library is given 2048 bytes and returns the count it wrote.
  std::vector<std::uint8_t> buf(2048);
  std::int32_t r = fns_->readCalibration(h, static_cast<std::uint32_t>(depthWidth), buf.data(),
                                         static_cast<std::uint32_t>(buf.size()));
  if (auto err = check(r)) return Fail(err);
  // A reported count above the buffer size is clamped to it.
  buf.resize(std::min<std::size_t>(static_cast<std::size_t>(r), buf.size()));
  return buf;
}

zenu::Error Device::Start(int width, int height, int skip) {
  std::shared_lock lock(handleMu_);
  if (h == nullptr) return closed();
  return check(fns_->start(h, static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height),
                           static_cast<std::uint32_t>(skip)));
}

Result<FrameInfo> Device::ReadFrame(std::span<std::uint8_t> buffer, std::chrono::nanoseconds timeout) {
  if (buffer.empty()) return Fail(makeError(kCodeArgument, "empty buffer"));
  std::shared_lock lock(handleMu_);
  if (h == nullptr) return Fail(closed());
  // The library takes a 32-bit capacity, so a larger buffer is offered as its first 0xFFFFFFFF
  // bytes.
  auto capacity = static_cast<std::uint32_t>(std::min<std::size_t>(buffer.size(), 0xFFFFFFFFu));
  rawFrameInfo r{};
  if (auto err = check(fns_->readFrame(h, buffer.data(), capacity, timeoutMillis(timeout), &r))) {
    // The stream stopped under the read because the camera is closing: say so,
    // as a read that came a moment later would.
    return Fail(closing_ ? closed() : err);
  }
  return FrameInfo{r.Sequence, r.TimestampNs, r.Width, r.Height, r.Bytes, r.StaleSamples, r.Dropped};
}

zenu::Error Device::Stop() {
  std::shared_lock lock(handleMu_);
  if (h == nullptr) return closed();
  return check(fns_->stop(h));
}

Result<std::uint16_t> Device::SensorRegister(std::uint16_t reg) {
  std::shared_lock lock(handleMu_);
  if (h == nullptr) return Fail(closed());
  std::uint16_t value = 0;
  // A library without this export answers as too old instead of the null pointer being called.
  std::int32_t r = fns_->sensorRead ? fns_->sensorRead(h, reg, &value) : kCodeTooOld;
  if (auto err = check(r)) return Fail(err);
  return value;
}

Result<int> Device::IntegrationTime(int rawWidth) {
  // An unknown width fails before the device is touched.
  auto unitIt = integrationUnit().find(rawWidth);
  if (unitIt == integrationUnit().end()) {
    return Fail(makeError(kCodeArgument, fmt::format("no integration time for raw width {}", rawWidth)));
  }
  const float unit = unitIt->second;
  const int max = integrationMax().at(rawWidth);
  auto reg = SensorRegister(kIntegrationRegister);
  if (!reg) return Fail(reg.error());
  {
    // The register holds whole units: a time that was written reads back as
    // that time while the register still holds what it became.
    std::lock_guard lock(mu);
    auto cached = integration.find(rawWidth);
    if (cached != integration.end() &&
        static_cast<std::int64_t>(std::trunc(static_cast<float>(cached->second) / unit)) == *reg) {
      return cached->second;
    }
  }
  // Truncated to whole microseconds; readings within 20 µs of the maximum report the maximum, e.g.
  // register 14 at 640 gives 569, above 560, so 580.
  int micros = static_cast<int>(std::trunc(static_cast<float>(*reg) * unit));
  return micros > max - 20 ? max : micros;
}

zenu::Error Device::SetIntegrationTime(int rawWidth, int micros) {
  auto unitIt = integrationUnit().find(rawWidth);
  if (unitIt == integrationUnit().end()) {
    return makeError(kCodeArgument, fmt::format("no integration time for raw width {}", rawWidth));
  }
  const float unit = unitIt->second;
  const int max = integrationMax().at(rawWidth);
  // Both 0 and the maximum are accepted.
  if (micros < 0 || micros > max) {
    return makeError(kCodeArgument,
                     fmt::format("integration time {} µs: 0–{} at raw width {}", micros, max, rawWidth));
  }
  // Truncates toward zero, so a time shorter than one unit writes 0.
  auto value = static_cast<std::uint16_t>(std::trunc(static_cast<float>(micros) / unit));
  {
    std::shared_lock lock(handleMu_);
    if (h == nullptr) return closed();
    std::int32_t r = fns_->setIntegration ? fns_->setIntegration(h, value) : kCodeTooOld;
    if (auto err = check(r)) return err;
  }
  // The cache is written only after the library accepted the value, under its own mutex rather
  // than the handle lock.
  std::lock_guard lock(mu);
  integration[rawWidth] = micros;
  return {};
}

// ---- Loader ----------------------------------------------------------------

Loader::Loader(std::shared_ptr<DynLib> dynlib, PathFn executableDir, PathFn extractFn)
    : dynlib_(std::move(dynlib)), executableDir_(std::move(executableDir)), extract(std::move(extractFn)) {}

zenu::Error Loader::loadLibrary(const std::filesystem::path& path) {
  // Each load fills a fresh table; fns_ is replaced only after every required export binds, so a
  // failed load leaves it as it was.
  auto lib = dynlib_->Open(path);
  if (!lib) return lib.error();
  auto fns = std::make_shared<Exports>();
  // The required exports in binding order; the first one missing ends the load.
  const std::pair<const char*, void**> required[] = {
      {"dorix_version", reinterpret_cast<void**>(&fns->version)},
      {"dorix_list", reinterpret_cast<void**>(&fns->list)},
      {"dorix_open", reinterpret_cast<void**>(&fns->open)},
      {"dorix_close", reinterpret_cast<void**>(&fns->close)},
      {"dorix_get_info", reinterpret_cast<void**>(&fns->getInfo)},
      {"dorix_chip", reinterpret_cast<void**>(&fns->chip)},
      {"dorix_read_eeprom", reinterpret_cast<void**>(&fns->readEEPROM)},
      {"dorix_read_calibration", reinterpret_cast<void**>(&fns->readCalibration)},
      {"dorix_start", reinterpret_cast<void**>(&fns->start)},
      {"dorix_read_frame", reinterpret_cast<void**>(&fns->readFrame)},
      {"dorix_stop", reinterpret_cast<void**>(&fns->stop)},
      {"dorix_last_error", reinterpret_cast<void**>(&fns->lastError)},
  };
  for (const auto& [name, slot] : required) {
    auto p = dynlib_->Symbol(*lib, name);
    // The load ends at the first required symbol that cannot be found.
    if (!p) return p.error();
    *slot = *p;
  }
  // Older libraries lack these: cameras still open and stream.
  const std::pair<const char*, void**> optional[] = {
      {"dorix_sensor_read", reinterpret_cast<void**>(&fns->sensorRead)},
      {"dorix_set_integration", reinterpret_cast<void**>(&fns->setIntegration)},
  };
  for (const auto& [name, slot] : optional) {
    // A missing optional export is left unbound; Device tests these pointers before calling them.
    if (auto p = dynlib_->Symbol(*lib, name)) *slot = *p;
  }
  fns_ = std::move(fns);
  return {};
}

zenu::Error Loader::ensureLoaded() {
  // Only the first of ensureLoaded and Load to run performs a load; later calls reuse loadedPath
  // and loadErr.
  std::call_once(loadOnce, [&] {
    // A copy beside the executable is the only candidate when it exists,
    // whether or not it loads.
    auto dir = executableDir_ ? executableDir_() : Fail(zenu::Error::New("no executable folder"));
    std::error_code ec;
    // An error from the existence check is treated as the copy not being there.
    if (dir && std::filesystem::exists(*dir / kLibraryName, ec)) {
      loadedPath = *dir / kLibraryName;
      loadErr = loadLibrary(loadedPath);
      return;
    }
    // The extractor's path is used when extraction succeeds; a failed extraction falls through to
    // the bare name.
    if (extract) {
      if (auto written = extract()) {
        loadedPath = *written;
        loadErr = loadLibrary(*written);
        return;
      }
    }
    // The bare name leaves the search to the system's dynamic loader.
    loadedPath = kLibraryName;
    loadErr = loadLibrary(kLibraryName);
  });
  // Set after every call, so LoadedPath reports a path once a load attempt has finished, even a
  // failed one.
  loaded_.store(true, std::memory_order_release);
  return loadErr;
}

zenu::Error Loader::Load(const std::filesystem::path& path) {
  bool ran = false;
  std::call_once(loadOnce, [&] {
    ran = true;
    loadedPath = path;
    loadErr = loadLibrary(path);
  });
  loaded_.store(true, std::memory_order_release);
  // Repeating the earlier path, or any call after a failed load, returns the earlier result; only
  // a different path after a successful load is an error.
  if (ran || loadErr || path == loadedPath) return loadErr;
  return Errorf("libdorix already loaded from {}", loadedPath.string());
}

Result<int> Loader::Version() {
  if (auto err = ensureLoaded()) return Fail(err);
  // ensureLoaded succeeding means every required export, version included, is bound.
  return fns_->version();
}

Result<std::unique_ptr<Device>> Loader::Open(std::uint32_t location) {
  if (auto err = ensureLoaded()) return Fail(err);
  DorixHandle h = nullptr;
  std::int32_t r = fns_->open(location, &h);
  if (r == kCodeTooOld) return Fail(makeError(kCodeTooOld, kTooOldText));
  // No handle exists yet, so the last error is asked for with a null handle.
  if (r < 0) return Fail(lastError(*fns_, nullptr, r));
  // The Device holds the shared exports table, so the table lives at least as long as the handle.
  return std::make_unique<Device>(fns_, h);
}

std::filesystem::path Loader::LoadedPath() const {
  // Empty until a load attempt has finished.
  return loaded_.load(std::memory_order_acquire) ? loadedPath : std::filesystem::path();
}

}  // namespace dorix::camera
