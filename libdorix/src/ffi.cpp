// The exported C functions: pointer checks, one operation each, and the
// conversion of its outcome into a result and a stored text. No exception
// crosses this boundary.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>

#include "libdorix/include/dorix.h"
#include "libdorix/src/camera.h"
#include "libdorix/src/discovery.h"
#include "libdorix/src/runtime.h"
#include "libdorix/src/sonix.h"
#include "libdorix/src/text.h"

namespace libdorix {
namespace {

// A last-error slot: the text of the most recent failure reported through it.
class ErrorSlot {
 public:
  // Both methods lock the mutex, so a copy taken on another thread never sees text that is still
  // being written.
  void store(std::string_view text) {
    std::lock_guard lock(mu_);
    text_.assign(text);
  }
  std::string copy() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

ErrorSlot& globalSlot() {
  static auto* slot = new ErrorSlot;  // lives until the process ends
  return *slot;
}

constexpr int32_t kOk = 0;
constexpr int32_t kArgument = static_cast<int32_t>(ErrorKind::Argument);
// This text is stored when an exception escapes an operation, and the export then returns Io.
constexpr const char* kPanicText = "internal error (panic)";

// Runs an operation inside the catch-all. `op` returns a LibResult; `onSuccess`
// turns its value into the export's result.
template <class Op, class OnSuccess>
int32_t guarded(ErrorSlot& slot, Op&& op, OnSuccess&& onSuccess) noexcept {
  // On failure the message goes to the slot and the export returns the kind's negative value. On
  // success the caller's handler chooses the result.
  try {
    auto outcome = op();
    if (!outcome) {
      slot.store(outcome.error().message);
      return static_cast<int32_t>(outcome.error().kind);
    }
    // A Status operation has no value to pass on, so the success handler is called without
    // arguments.
    if constexpr (std::is_void_v<typename decltype(outcome)::value_type>) {
      return onSuccess();
    } else {
      return onSuccess(*outcome);
    }
  } catch (...) {
    // Storing the panic text can throw in turn, for example if allocation fails. That second
    // exception is swallowed so the export still returns Io and nothing escapes through the C
    // interface.
    try {
      slot.store(kPanicText);
    } catch (...) {
    }
    return static_cast<int32_t>(ErrorKind::Io);
  }
}

template <class Op>
int32_t guarded(ErrorSlot& slot, Op&& op) noexcept {
  // The default success handler ignores any value and returns 0.
  return guarded(slot, std::forward<Op>(op), [](auto&&...) { return kOk; });
}

// Argument checks run before guarded, so they store their text directly and return -7 without
// doing any work.
int32_t argumentError(ErrorSlot& slot, const char* text) noexcept {
  try {
    slot.store(text);
  } catch (...) {
  }
  return kArgument;
}

// Success handler that writes the operation's value to the caller's output.
template <class T>
auto storeTo(T* out) {
  return [out](T value) {
    *out = value;
    return kOk;
  };
}

// Each text field is written by fill_text_field within its fixed array size. Longer strings are
// cut there, as the 63-byte unique id in the tests shows.
void fillInfo(const DeviceEntry& entry, DorixInfo* info) {
  info->LocationID = entry.LocationID;
  info->VendorID = entry.VendorID;
  info->ProductID = entry.ProductID;
  fill_text_field(info->Serial, sizeof info->Serial, entry.Serial);
  fill_text_field(info->Product, sizeof info->Product, entry.Product);
  fill_text_field(info->UniqueID, sizeof info->UniqueID, entry.UniqueID);
}

}  // namespace
}  // namespace libdorix

using libdorix::ErrorSlot;

// The handle: the camera followed by its own last-error slot.
struct DorixCamera {
  // Each handle has its own slot, so a failure on one handle never overwrites the text of another
  // handle or of the global slot.
  std::unique_ptr<libdorix::Camera> camera;
  ErrorSlot slot;
};

extern "C" {

DORIX_API int32_t dorix_version(void) { return DORIX_VERSION; }

// Returns the total number of cameras, capped at INT32_MAX, even when only `capacity` entries fit.
// A null array or a capacity of 0 or less just counts. Failures go to the global slot because no
// handle exists yet.
DORIX_API int32_t dorix_list(DorixInfo* infos, int32_t capacity) {
  auto& slot = libdorix::globalSlot();
  return libdorix::guarded(
      slot,
      [&]() -> libdorix::LibResult<int32_t> {
        auto cameras = libdorix::list_cameras(*libdorix::CurrentRuntime());
        if (infos && capacity > 0) {
          std::size_t n = std::min(cameras.size(), static_cast<std::size_t>(capacity));
          for (std::size_t i = 0; i < n; ++i) libdorix::fillInfo(cameras[i], &infos[i]);
        }
        return static_cast<int32_t>(std::min<std::size_t>(cameras.size(), INT32_MAX));
      },
      [](int32_t count) { return count; });
}

DORIX_API int32_t dorix_open(uint32_t location, DorixHandle* handle) {
  auto& slot = libdorix::globalSlot();
  // A null output pointer is rejected before anything else. Otherwise the output is cleared first,
  // so every failure path leaves it null.
  if (!handle) return libdorix::argumentError(slot, "null output pointer");
  *handle = nullptr;
  return libdorix::guarded(slot, [&]() -> libdorix::Status {
    auto camera = libdorix::open_camera(libdorix::CurrentRuntime(), location);
    if (!camera) return libdorix::Fail(camera.error());
    auto made = std::make_unique<DorixCamera>();
    // The handle is released to the caller only after the open has fully succeeded. A failure
    // earlier destroys it together with the camera.
    made->camera = std::move(*camera);
    *handle = made.release();
    return {};
  });
}

// A null handle is ignored. Exceptions from closing the camera are swallowed, and the handle is
// freed in every case, so it must not be used after this call.
DORIX_API void dorix_close(DorixHandle handle) {
  if (!handle) return;
  try {
    libdorix::close_camera(std::move(handle->camera));
  } catch (...) {
  }
  delete handle;
}

DORIX_API int32_t dorix_get_info(DorixHandle handle, DorixInfo* info) {
  // With no handle there is no slot, so a null handle returns -7 without storing any text, here
  // and in every export below.
  if (!handle) return libdorix::kArgument;
  if (!info) return libdorix::argumentError(handle->slot, "null output pointer");
  return libdorix::guarded(handle->slot, [&]() -> libdorix::Status {
    libdorix::fillInfo(handle->camera->description(), info);
    return {};
  });
}

DORIX_API int32_t dorix_chip(DorixHandle handle, uint8_t* chip_id, uint8_t* map_index) {
  if (!handle) return libdorix::kArgument;
  return libdorix::guarded(handle->slot, [&]() -> libdorix::Status {
    auto chip = handle->camera->chip();
    if (!chip) return libdorix::Fail(chip.error());
    // Either output pointer may be null; each is written only when it is non-null.
    if (chip_id) *chip_id = chip->first;
    if (map_index) *map_index = chip->second;
    return {};
  });
}

DORIX_API int32_t dorix_asic_read(DorixHandle handle, uint16_t reg, uint8_t* value) {
  if (!handle) return libdorix::kArgument;
  if (!value) return libdorix::argumentError(handle->slot, "null output pointer");
  return libdorix::guarded(
      handle->slot, [&] { return handle->camera->asic_read(reg); }, libdorix::storeTo(value));
}

DORIX_API int32_t dorix_sensor_read(DorixHandle handle, uint16_t reg, uint16_t* value) {
  if (!handle) return libdorix::kArgument;
  if (!value) return libdorix::argumentError(handle->slot, "null output pointer");
  return libdorix::guarded(
      handle->slot, [&] { return handle->camera->sensor_read(reg); }, libdorix::storeTo(value));
}

DORIX_API int32_t dorix_set_integration(DorixHandle handle, uint16_t value) {
  if (!handle) return libdorix::kArgument;
  return libdorix::guarded(handle->slot, [&] { return handle->camera->set_integration(value); });
}

DORIX_API int32_t dorix_read_eeprom(DorixHandle handle, uint32_t address, uint8_t* buffer,
                                    uint32_t length, uint32_t chunk_size) {
  if (!handle) return libdorix::kArgument;
  // The sum is taken in 64 bits so that it cannot wrap. For example, address 0xFFFFFFFF with
  // length 2 would give 1 in 32 bits and pass the check.
  if (static_cast<uint64_t>(address) + length > libdorix::sonix::kEepromSize) {
    return libdorix::argumentError(handle->slot, "EEPROM address out of range");
  }
  if (!buffer && length != 0) return libdorix::argumentError(handle->slot, "null buffer");
  // A chunk size of 0 selects the library's largest chunk.
  if (chunk_size == 0) chunk_size = libdorix::sonix::kMaxChunk;
  return libdorix::guarded(handle->slot, [&] {
    return handle->camera->read_eeprom(address, std::span<uint8_t>(buffer, length), chunk_size);
  });
}

DORIX_API int32_t dorix_read_calibration(DorixHandle handle, uint32_t depth_width, uint8_t* buffer,
                                         uint32_t capacity) {
  if (!handle) return libdorix::kArgument;
  if (!buffer && capacity != 0) return libdorix::argumentError(handle->slot, "null buffer");
  // The capacity must be at least kBlockMaxSize whatever the actual block size turns out to be. On
  // success the export returns the number of bytes copied.
  if (capacity < libdorix::sonix::kBlockMaxSize) {
    return libdorix::argumentError(handle->slot, "calibration buffer must hold 2048 bytes");
  }
  return libdorix::guarded(
      handle->slot, [&] { return handle->camera->read_calibration(depth_width); },
      [&](const std::vector<uint8_t>& block) {
        std::memcpy(buffer, block.data(), block.size());
        return static_cast<int32_t>(block.size());
      });
}

DORIX_API int32_t dorix_start(DorixHandle handle, uint32_t width, uint32_t height, uint32_t skip) {
  if (!handle) return libdorix::kArgument;
  return libdorix::guarded(handle->slot, [&] { return handle->camera->start(width, height, skip); });
}

DORIX_API int32_t dorix_read_frame(DorixHandle handle, uint8_t* buffer, uint32_t capacity,
                                   uint32_t timeout_ms, DorixFrameInfo* info) {
  if (!handle) return libdorix::kArgument;
  if (!buffer && capacity != 0) return libdorix::argumentError(handle->slot, "null buffer");
  std::optional<uint32_t> timeout;
  // The DORIX_NO_TIMEOUT value becomes an empty optional. Any other value is passed as a timeout
  // in milliseconds.
  if (timeout_ms != DORIX_NO_TIMEOUT) timeout = timeout_ms;
  return libdorix::guarded(
      handle->slot,
      [&] { return handle->camera->read_frame(std::span<uint8_t>(buffer, capacity), timeout); },
      [&](const libdorix::FrameInfo& frame) {
        if (info) {
          info->Sequence = frame.Sequence;
          info->TimestampNs = frame.TimestampNs;
          info->Width = frame.Width;
          info->Height = frame.Height;
          info->Bytes = frame.Bytes;
          info->StaleSamples = frame.StaleSamples;
          info->Dropped = frame.Dropped;
        }
        // The result is the frame's byte count. The frame info is filled only if the caller passed
        // a pointer for it.
        return static_cast<int32_t>(frame.Bytes);
      });
}

DORIX_API int32_t dorix_stop(DorixHandle handle) {
  if (!handle) return libdorix::kArgument;
  return libdorix::guarded(handle->slot, [&]() -> libdorix::Status {
    handle->camera->stop();
    return {};
  });
}

DORIX_API int32_t dorix_last_error(DorixHandle handle, char* buffer, uint32_t capacity) {
  try {
    // A null handle reads the global slot, where list and open failures are stored.
    std::string text = handle ? handle->slot.copy() : libdorix::globalSlot().copy();
    if (buffer && capacity != 0) {
      // At most capacity−1 bytes are copied, plus a terminating NUL. The full length is returned
      // so truncation can be detected: a 600-byte text in a 512-byte buffer copies 511 bytes and
      // returns 600.
      std::size_t n = std::min<std::size_t>(capacity - 1, text.size());
      std::memcpy(buffer, text.data(), n);
      buffer[n] = '\0';
    }
    return static_cast<int32_t>(std::min<std::size_t>(text.size(), INT32_MAX));
  } catch (...) {
    // If copying the text fails, the buffer is left as an empty string and the export reports
    // length 0.
    if (buffer && capacity != 0) buffer[0] = '\0';
    return 0;
  }
}

}  // extern "C"
