/*
 * Looks up a failed HRESULT in a small table to choose the failure kind and an optional hint, and
 * builds the message text around its hex value. HRESULTs not in the table become Io with no hint.
 * The hex helpers format every number that appears in the library's messages.
 */
#include "libdorix/src/error.h"

#include <cstdio>

namespace libdorix {
namespace {

struct HresultRule {
  uint32_t hr;
  ErrorKind kind;
  const char* hint;
};

// Every other failure is Io without a hint.
constexpr HresultRule kHresultRules[] = {
    {hresult::kAccessDenied, ErrorKind::Permission,
     " (Windows Settings > Privacy & security > Camera: allow desktop apps to use the camera)"},
    {hresult::kDeviceNotFunctioning, ErrorKind::Disconnected, ""},
    {hresult::kDeviceNotConnected, ErrorKind::Disconnected, ""},
    {hresult::kDeviceRemoved, ErrorKind::Disconnected, ""},
    {hresult::kVideoDeviceInvalidated, ErrorKind::Disconnected, ""},
    {hresult::kHardwareStartFailed, ErrorKind::Io, " (the camera may be in use by another program)"},
};

// "%0*x" takes the width from `digits`, which is only a minimum: hex2(0x123) gives "123", not a
// cut-down "23". The 16-byte buffer holds the 8 digits of any uint32_t.
std::string hex(uint32_t v, int digits) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%0*x", digits, v);
  return buf;
}

}  // namespace

std::string hex2(uint32_t v) { return hex(v, 2); }
std::string hex4(uint32_t v) { return hex(v, 4); }
std::string hex8(uint32_t v) { return hex(v, 8); }

// The first table row whose HRESULT matches wins. For 0x8000000A nothing matches, so the result is
// Io, and the message ends right after "0x8000000a".
LibraryError from_hresult(std::string_view context, uint32_t hr) {
  ErrorKind kind = ErrorKind::Io;
  std::string_view hint;
  for (const auto& rule : kHresultRules) {
    if (rule.hr == hr) {
      kind = rule.kind;
      hint = rule.hint;
      break;
    }
  }
  std::string message(context);
  message += " failed: HRESULT 0x";
  message += hex8(hr);
  message += hint;
  return {kind, std::move(message)};
}

LibraryError no_object(std::string_view what) {
  std::string message(what);
  message += " returned no object";
  return {ErrorKind::Io, std::move(message)};
}

}  // namespace libdorix
