// Machine figures on Windows: kernel32 for memory and drive C:, WMIC for the
// processor load, the adapter list for interface names, winsock for the
// local address.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>

#include <chrono>
#include <mutex>
#include <vector>

#include "agent/platform/sysinfo.h"
#include "base/process.h"

namespace zenu::platform {

namespace {

// WMIC normally answers within a second or two; a hung child must not hold
// the heartbeat forever.
constexpr auto kWMICTimeLimit = std::chrono::seconds(30);
// Any routable address: connecting a UDP socket only picks the route.
constexpr const char* kPublicAddress = "8.8.8.8";

// The first call measures the string including its terminator, so n - 1 bytes are kept. n <= 1
// means failure or an empty result. The second call writes all n bytes, and the last one lands on
// the string's own terminating null.
std::string toUTF8(const wchar_t* w) {
  if (w == nullptr || *w == L'\0') return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string s(static_cast<size_t>(n - 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  return s;
}

class WindowsProbe final : public SystemProbe {
 public:
  Result<MemoryStatus> Memory() override {
    MEMORYSTATUSEX st{};
    st.dwLength = sizeof st;  // 64
    if (!GlobalMemoryStatusEx(&st)) return Fail(Errorf("GlobalMemoryStatusEx failed ({})", GetLastError()));
    return MemoryStatus{st.ullTotalPhys, st.ullAvailPhys};
  }

  // Reports the whole drive's total and free bytes. The caller's quota in freeToCaller is read but
  // not returned.
  Result<DiskSpace> Disk() override {
    ULARGE_INTEGER freeToCaller{}, total{}, totalFree{};
    if (!GetDiskFreeSpaceExW(L"C:\\", &freeToCaller, &total, &totalFree)) {
      return Fail(Errorf("GetDiskFreeSpaceExW failed ({})", GetLastError()));
    }
    return DiskSpace{total.QuadPart, totalFree.QuadPart};
  }

  // Failures are told in order: not started, time limit, nonzero exit, and only then output that
  // cannot be parsed.
  Result<double> CPULoad() override {
    proc::Options opts;
    opts.output = proc::Output::StdoutOnly;
    opts.timeLimit = kWMICTimeLimit;
    opts.hidden = true;
    proc::Outcome out = proc::Run({"wmic", "cpu", "get", "loadpercentage", "/format:value"}, opts);
    if (!out.started) return Fail(out.err ? out.err : Error::New("wmic: not started"));
    if (out.timedOut) return Fail(Error::New("wmic: time limit reached"));
    if (out.exitCode != 0) return Fail(Errorf("wmic: exit status {}", out.exitCode));
    auto load = ParseLoadPercentage(out.output);
    if (!load) return Fail(Error::New("wmic: no LoadPercentage line"));
    return *load;
  }

  Result<std::vector<NetInterface>> Interfaces() override {
    // On ERROR_BUFFER_OVERFLOW the call writes the needed size into size, so the next attempt
    // resizes to it. After three attempts the overflow code is returned as a failure.
    ULONG size = 15 * 1024;
    std::vector<unsigned char> buf;
    ULONG rc = ERROR_BUFFER_OVERFLOW;
    for (int attempt = 0; attempt < 3 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
      buf.resize(size);
      rc = GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER, nullptr,
                                reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
    }
    // No adapters at all is an empty list, not an error.
    if (rc == ERROR_NO_DATA) return std::vector<NetInterface>{};
    if (rc != NO_ERROR) return Fail(Errorf("GetAdaptersAddresses failed ({})", rc));
    std::vector<NetInterface> out;
    // Every adapter gives one entry, including down and loopback ones. hasAddress only tells
    // whether any unicast address exists.
    for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a != nullptr; a = a->Next) {
      NetInterface n;
      n.name = toUTF8(a->FriendlyName);
      n.up = a->OperStatus == IfOperStatusUp;
      n.loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
      n.hasAddress = a->FirstUnicastAddress != nullptr;
      out.push_back(std::move(n));
    }
    return out;
  }

  Result<std::string> LocalIP() override {
    static std::once_flag once;
    static int startup = -1;
    // Winsock starts once per process. The result stays in startup, so a failed start makes every
    // later call fail the same way.
    std::call_once(once, [] {
      WSADATA data;
      startup = WSAStartup(MAKEWORD(2, 2), &data);
    });
    if (startup != 0) return Fail(Errorf("WSAStartup failed ({})", startup));
    SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s == INVALID_SOCKET) return Fail(Errorf("socket failed ({})", WSAGetLastError()));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(80);
    inet_pton(AF_INET, kPublicAddress, &to.sin_addr);
    sockaddr_in local{};
    int len = sizeof local;
    Error err;
    // Connecting a UDP socket sends nothing; getsockname then returns the source address the route
    // chose. The socket is closed on every path below.
    if (connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      err = Errorf("dial udp {}:80 failed ({})", kPublicAddress, WSAGetLastError());
    } else if (getsockname(s, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
      err = Errorf("getsockname failed ({})", WSAGetLastError());
    }
    closesocket(s);
    if (err) return Fail(err);
    // Zero-filled, so a failed inet_ntop yields an empty string.
    char text[INET_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
    return std::string(text);
  }
};

}  // namespace

std::unique_ptr<SystemProbe> NewSystemProbe() { return std::make_unique<WindowsProbe>(); }

}  // namespace zenu::platform
