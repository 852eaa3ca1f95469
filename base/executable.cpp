/*
 * Finds the running executable's path, from GetModuleFileNameW on Windows and from the
 * /proc/self/exe link elsewhere; its folder is that path's parent.
 */
#include "base/executable.h"

#include <string>
#include <system_error>

#include <fmt/format.h>

#ifdef _WIN32
#include <windows.h>
#endif

namespace zenu::fs {

Result<std::filesystem::path> ExecutablePath() {
#ifdef _WIN32
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return Fail(Errorf("GetModuleFileNameW: error {}", ::GetLastError()));
    // A result equal to the buffer size means the name was cut to fit, so only a shorter result is
    // the whole name.
    if (n < buf.size()) {
      buf.resize(n);
      return std::filesystem::path(buf);
    }
    // Long paths: the name was cut; grow up to the system's limit.
    if (buf.size() >= 32768) return Fail(Error::New("GetModuleFileNameW: path too long"));
    buf.resize(buf.size() * 2);
  }
#else
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Fail(Errorf("readlink /proc/self/exe: {}", ec.message()));
  return p;
#endif
}

Result<std::filesystem::path> ExecutableDir() {
  auto exe = ExecutablePath();
  if (!exe) return Fail(exe.error());
  return exe->parent_path();
}

}  // namespace zenu::fs
