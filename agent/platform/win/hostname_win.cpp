/*
 * Returns the machine's physical DNS host name as UTF-8, read with GetComputerNameExW and
 * converted with WideCharToMultiByte.
 */
#include <windows.h>

#include <vector>

#include "agent/platform/hostname.h"

namespace zenu::platform {

Result<std::string> Hostname() {
  DWORD n = 0;
  // This sizing call fails by design and sets n to the buffer length needed, counting the
  // terminating null. The second call sets n to the characters copied without the null, so the
  // conversion leaves the null out.
  GetComputerNameExW(ComputerNamePhysicalDnsHostname, nullptr, &n);
  if (n == 0) return Fail(Errorf("GetComputerNameEx failed ({})", GetLastError()));
  std::vector<wchar_t> w(n + 1);
  if (!GetComputerNameExW(ComputerNamePhysicalDnsHostname, w.data(), &n)) {
    return Fail(Errorf("GetComputerNameEx failed ({})", GetLastError()));
  }
  int len = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(n), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(len), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(n), out.data(), len, nullptr, nullptr);
  return out;
}

}  // namespace zenu::platform
