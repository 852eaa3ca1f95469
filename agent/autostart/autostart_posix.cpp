// The XDG autostart stand-in for the Run value.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "agent/autostart/autostart.h"
#include "base/executable.h"
#include "base/file.h"

namespace zenu::autostart {

// XDG_CONFIG_HOME is used only when set, non-empty and absolute; otherwise the path is the home
// folder's ".config", and a HomeDir error is passed on.
Result<std::filesystem::path> EntryPath() {
  std::filesystem::path base;
  const char* x = std::getenv("XDG_CONFIG_HOME");
  if (x != nullptr && *x != '\0' && std::filesystem::path(x).is_absolute()) {
    base = x;
  } else {
    auto home = fs::HomeDir();
    if (!home) return Fail(home.error());
    base = *home / ".config";
  }
  return base / "autostart" / (std::string(kValueName) + ".desktop");
}

bool IsEnabled() {
  auto p = EntryPath();
  if (!p) return false;
  std::error_code ec;
  // A folder or other non-regular file at the entry's path does not count as enabled.
  if (!std::filesystem::is_regular_file(*p, ec)) return false;
  return fs::ReadFile(*p).has_value();
}

// Keeps the error prefixes the header lists. The entry is written with mode 0644, replacing any
// existing entry.
Error Enable() {
  auto exe = fs::ExecutablePath();
  if (!exe) return Wrap(exe.error(), "failed to get executable path");
  auto p = EntryPath();
  if (!p) return Wrap(p.error(), "failed to open registry key");
  if (Error e = fs::MkdirAll(p->parent_path(), 0755)) return Wrap(e, "failed to open registry key");
  if (Error e = fs::AtomicWrite(*p, DesktopEntry(exe->string()), 0644)) {
    return Wrap(e, "failed to set registry value");
  }
  return {};
}

Error Disable() {
  auto p = EntryPath();
  if (!p) return Wrap(p.error(), "failed to open registry key");
  // ENOTDIR: a path through a file cannot hold an entry either.
  if (::unlink(p->c_str()) != 0 && errno != ENOENT && errno != ENOTDIR) {
    return Wrap(fs::PathError("remove", *p, errno), "failed to delete registry value");
  }
  return {};
}

}  // namespace zenu::autostart
