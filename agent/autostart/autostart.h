// Start-on-login: one per-user entry named after the Run value "WendroClient"
// that starts the running executable at login. On Windows a REG_SZ value under
// HKCU\Software\Microsoft\Windows\CurrentVersion\Run; here an XDG autostart
// entry ($XDG_CONFIG_HOME/autostart, else ~/.config/autostart).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zenu::autostart {

inline constexpr std::string_view kValueName = "WendroClient";

// Whether the entry exists (and is readable as text).
bool IsEnabled();
// Points the entry at the running executable. Errors: "failed to get
// executable path: %w", "failed to open registry key: %w", "failed to set
// registry value: %w".
Error Enable();
// Removes the entry; one that does not exist is no error. Errors: "failed to
// open registry key: %w", "failed to delete registry value: %w".
Error Disable();

// The Run value's data: the path in double quotes, so a path with blanks
// cannot be read as a shorter program plus arguments.
inline std::string RunValueData(std::string_view exePath) {
  return std::string("\"").append(exePath).append("\"");
}

#ifndef _WIN32
// The autostart entry's file.
Result<std::filesystem::path> EntryPath();
#endif
// The autostart entry's text for an executable, and its quoting.
std::string DesktopEntry(std::string_view exePath);
// One Exec argument quoted by the Desktop Entry rules, as it is written in the file.
std::string QuoteExecArg(std::string_view arg);

}  // namespace zenu::autostart
