// Start-on-login through the current user's Run key. Each call opens and
// closes its own key handle, so the tray and the console may switch it at once.
#include <windows.h>

#include <string>
#include <vector>

#include "agent/autostart/autostart.h"

namespace zenu::autostart {

namespace {

constexpr wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr wchar_t kValue[] = L"WendroClient";

std::string utf8(const std::wstring& w) {
  if (w.empty()) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                nullptr, nullptr);
  std::string s(static_cast<size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) {
    ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr,
                          nullptr);
  }
  return s;
}

std::wstring wide(std::string_view s) {
  if (s.empty()) return {};
  int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

Error winError(DWORD code) {
  wchar_t* buf = nullptr;
  DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                 FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string s = n > 0 ? utf8(std::wstring(buf, n)) : "error " + std::to_string(code);
  if (buf != nullptr) ::LocalFree(buf);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return Error::New(s, static_cast<int>(code));
}

Result<std::wstring> executablePath() {
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return Fail(winError(::GetLastError()));
    if (n < buf.size()) return std::wstring(buf.data(), n);
    if (buf.size() >= 32768) return Fail(winError(ERROR_INSUFFICIENT_BUFFER));
    buf.resize(buf.size() * 2);
  }
}

class Key {
 public:
  ~Key() {
    if (h_ != nullptr) ::RegCloseKey(h_);
  }
  LSTATUS Open(REGSAM access) { return ::RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, access, &h_); }
  HKEY get() const { return h_; }

 private:
  HKEY h_ = nullptr;
};

}  // namespace

bool IsEnabled() {
  Key k;
  if (k.Open(KEY_QUERY_VALUE) != ERROR_SUCCESS) return false;
  DWORD type = 0;
  DWORD size = 0;
  if (::RegQueryValueExW(k.get(), kValue, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) {
    return false;
  }
  return type == REG_SZ;
}

Error Enable() {
  auto exe = executablePath();
  if (!exe) return Wrap(exe.error(), "failed to get executable path");
  Key k;
  if (LSTATUS st = k.Open(KEY_SET_VALUE); st != ERROR_SUCCESS) {
    return Wrap(winError(static_cast<DWORD>(st)), "failed to open registry key");
  }
  std::wstring data = wide(RunValueData(utf8(*exe)));
  LSTATUS st = ::RegSetValueExW(k.get(), kValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                                static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
  if (st != ERROR_SUCCESS) return Wrap(winError(static_cast<DWORD>(st)), "failed to set registry value");
  return {};
}

Error Disable() {
  Key k;
  if (LSTATUS st = k.Open(KEY_SET_VALUE); st != ERROR_SUCCESS) {
    return Wrap(winError(static_cast<DWORD>(st)), "failed to open registry key");
  }
  LSTATUS st = ::RegDeleteValueW(k.get(), kValue);
  if (st != ERROR_SUCCESS && st != ERROR_FILE_NOT_FOUND) {
    return Wrap(winError(static_cast<DWORD>(st)), "failed to delete registry value");
  }
  return {};
}

}  // namespace zenu::autostart
