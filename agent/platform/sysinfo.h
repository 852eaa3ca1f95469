// Machine figures for the heavy heartbeat's statistics: kernel32 and WMIC on
// Windows; /proc, statvfs and getifaddrs elsewhere. Each reading fails on its
// own; the caller turns a failure into zero or an empty text.
#pragma once

#include <charconv>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/format.h"

namespace zenu::platform {

struct MemoryStatus {
  uint64_t total = 0;      // physical memory, bytes
  uint64_t available = 0;  // bytes still available
};

struct DiskSpace {
  uint64_t total = 0;  // bytes
  uint64_t free = 0;   // bytes free (for everyone, not only the caller)
};

// One network interface as the system lists it.
struct NetInterface {
  std::string name;
  bool up = false;
  bool loopback = false;
  bool hasAddress = false;  // at least one IPv4 or IPv6 address
};

class SystemProbe {
 public:
  virtual ~SystemProbe() = default;
  virtual Result<MemoryStatus> Memory() = 0;
  // The system drive: C:\ on Windows, the root file system elsewhere.
  virtual Result<DiskSpace> Disk() = 0;
  // Processor load in percent.
  virtual Result<double> CPULoad() = 0;
  // In the order the system lists them.
  virtual Result<std::vector<NetInterface>> Interfaces() = 0;
  // The local address of a UDP socket connected toward a public address
  // (nothing is sent), as text.
  virtual Result<std::string> LocalIP() = 0;
};

std::unique_ptr<SystemProbe> NewSystemProbe();

// The load in the output of `wmic cpu get loadpercentage /format:value`: the
// first trimmed line longer than "LoadPercentage=" that starts with it and
// whose rest reads as a number (one line per processor; the first counts).
inline std::optional<double> ParseLoadPercentage(std::string_view output) {
  constexpr std::string_view kPrefix = "LoadPercentage=";
  while (!output.empty()) {
    size_t nl = output.find('\n');
    std::string_view line = TrimSpace(output.substr(0, nl));
    output = nl == std::string_view::npos ? std::string_view() : output.substr(nl + 1);
    if (line.size() <= kPrefix.size() || !line.starts_with(kPrefix)) continue;
    std::string_view rest = line.substr(kPrefix.size());
    double v = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), v);
    if (ec == std::errc() && end == rest.data() + rest.size() && std::isfinite(v)) return v;
  }
  return std::nullopt;
}

}  // namespace zenu::platform
