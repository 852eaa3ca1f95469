// Start-on-login through the current user's Run key. Each call opens and
// closes its own key handle, so the tray and the console may switch it at once.
#include <windows.h>

#include <string>
#include <vector>

#include "agent/autostart/autostart.h"
#include "agent/platform/win/text.h"
#include "base/executable.h"

namespace zenu::autostart {

namespace {

// Values under this key of HKEY_CURRENT_USER are what the system runs at the user's logon.
constexpr wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr wchar_t kValue[] = L"WendroClient";

// Keeps the Windows code as the error's number beside its system message.
Error winError(DWORD code) { return Error::New(win::SystemMessage(code), static_cast<int>(code)); }

// Owns one opened registry handle and closes it when it goes out of scope, so every early return
// releases it.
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

// Any failure to open or query reads as disabled. Only an existing value of type REG_SZ counts, so
// a value of another type gives false. The query passes no buffer and asks only for type and size.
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
  auto exe = fs::ExecutablePath();
  if (!exe) return Wrap(exe.error(), "failed to get executable path");
  Key k;
  if (LSTATUS st = k.Open(KEY_SET_VALUE); st != ERROR_SUCCESS) {
    return Wrap(winError(static_cast<DWORD>(st)), "failed to open registry key");
  }
  std::wstring data = win::Wide(RunValueData(win::Utf8(exe->wstring())));
  // The size is in bytes and includes the terminating null: a 40-character command gives (40 + 1)
  // * 2 = 82 bytes.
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
  // A value that is already absent counts as success, so Disable may run twice.
  if (st != ERROR_SUCCESS && st != ERROR_FILE_NOT_FOUND) {
    return Wrap(winError(static_cast<DWORD>(st)), "failed to delete registry value");
  }
  return {};
}

}  // namespace zenu::autostart
