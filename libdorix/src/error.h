// Failure values of the camera library and the rule that turns a failed
// system call (its HRESULT) into one.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace libdorix {

// The value each export returns for a failure of this kind.
enum class ErrorKind : int32_t {
  NotFound = -1,
  Io = -2,
  Permission = -3,
  Format = -4,
  Timeout = -5,
  State = -6,
  Argument = -7,
  Disconnected = -8,
};

// The one failure value of every operation: a kind and a UTF-8 message.
struct LibraryError {
  ErrorKind kind;
  std::string message;
  bool operator==(const LibraryError&) const = default;
};

template <class T>
using LibResult = std::expected<T, LibraryError>;
using Status = LibResult<void>;

inline std::unexpected<LibraryError> Fail(ErrorKind kind, std::string message) {
  return std::unexpected(LibraryError{kind, std::move(message)});
}
inline std::unexpected<LibraryError> Fail(LibraryError error) {
  return std::unexpected(std::move(error));
}

// HRESULTs the library tells apart.
namespace hresult {
inline constexpr uint32_t kOk = 0;
inline constexpr uint32_t kAccessDenied = 0x80070005;
inline constexpr uint32_t kDeviceNotFunctioning = 0x8007001F;
inline constexpr uint32_t kDeviceNotConnected = 0x8007048F;
inline constexpr uint32_t kDeviceRemoved = 0x80070651;
inline constexpr uint32_t kVideoDeviceInvalidated = 0xC00D3EA2;
inline constexpr uint32_t kHardwareStartFailed = 0xC00D3704;
inline constexpr uint32_t kFail = 0x80004005;
inline constexpr uint32_t kNotFound = 0x80070490;
constexpr bool Failed(uint32_t hr) { return (hr & 0x80000000u) != 0; }
}  // namespace hresult

// "{context} failed: HRESULT 0x{8 hex digits}{hint}" with the kind the
// HRESULT stands for.
LibraryError from_hresult(std::string_view context, uint32_t hr);

// A call that succeeded but handed back no object: "{what} returned no object".
LibraryError no_object(std::string_view what);

// Lower-case hexadecimal, zero-padded to 2, 4 or 8 digits.
std::string hex2(uint32_t v);
std::string hex4(uint32_t v);
std::string hex8(uint32_t v);

}  // namespace libdorix
