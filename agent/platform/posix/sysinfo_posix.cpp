// The stand-in for kernel32 and WMIC: /proc/meminfo, statvfs("/"), two
// samples of /proc/stat, if_nameindex + getifaddrs, and a connected UDP socket.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <sstream>
#include <thread>

#include "agent/platform/sysinfo.h"
#include "base/file.h"

namespace zenu::platform {

namespace {

// Time between the two /proc/stat samples the load is taken from.
constexpr auto kCPUSampleGap = std::chrono::milliseconds(200);
// Any routable address: connecting a UDP socket only picks the route.
constexpr const char* kPublicAddress = "8.8.8.8";

// Two cumulative counters from the aggregate cpu line of /proc/stat; only their differences
// between two samples carry meaning.
struct CPUTimes {
  uint64_t idle = 0;
  uint64_t total = 0;
};

// Reads only the first line of /proc/stat, labelled "cpu", which sums all processors, and takes
// its first eight counters. Idle is idle plus iowait, and total is the sum of all eight. A line
// with fewer than eight numbers fails rather than giving a partial total.
Result<CPUTimes> readCPUTimes() {
  auto text = fs::ReadFile("/proc/stat");
  if (!text) return Fail(text.error());
  std::istringstream in(text->substr(0, text->find('\n')));
  std::string label;
  in >> label;
  if (label != "cpu") return Fail(Error::New("/proc/stat: no cpu line"));
  // user nice system idle iowait irq softirq steal (guest time is in user).
  uint64_t v[8] = {};
  for (uint64_t& x : v) {
    if (!(in >> x)) return Fail(Error::New("/proc/stat: short cpu line"));
  }
  CPUTimes t;
  t.idle = v[3] + v[4];
  for (uint64_t x : v) t.total += x;
  return t;
}

class PosixProbe final : public SystemProbe {
 public:
  // Each /proc/meminfo line reads as a key, a number and a unit; getline swallows the unit and the
  // newline. Parsing stops at the first line that does not fit that shape. Values are in kB, so
  // MemTotal 8000000 gives 8192000000 bytes.
  Result<MemoryStatus> Memory() override {
    auto text = fs::ReadFile("/proc/meminfo");
    if (!text) return Fail(text.error());
    std::istringstream in(*text);
    std::string key, unit;
    uint64_t kb = 0;
    std::map<std::string, uint64_t> values;
    while (in >> key >> kb) {
      values[key] = kb;
      std::getline(in, unit);
    }
    if (!values.contains("MemTotal:") || !values.contains("MemAvailable:")) {
      return Fail(Error::New("/proc/meminfo: MemTotal or MemAvailable missing"));
    }
    return MemoryStatus{values["MemTotal:"] * 1024, values["MemAvailable:"] * 1024};
  }

  // f_bfree counts free blocks including those reserved for the superuser, which matches
  // DiskSpace's "free for everyone". Both sizes are scaled by the fragment size f_frsize.
  Result<DiskSpace> Disk() override {
    struct statvfs st {};
    if (::statvfs("/", &st) != 0) return Fail(fs::PathError("statvfs", "/", errno));
    return DiskSpace{static_cast<uint64_t>(st.f_blocks) * st.f_frsize,
                     static_cast<uint64_t>(st.f_bfree) * st.f_frsize};
  }

  // Blocks the caller for kCPUSampleGap. Example: first sample total 1000 idle 700, second total
  // 1200 idle 850. Busy is 200 - 150 = 50, so the load is 100 * 50 / 200 = 25.
  Result<double> CPULoad() override {
    auto a = readCPUTimes();
    if (!a) return Fail(a.error());
    std::this_thread::sleep_for(kCPUSampleGap);
    auto b = readCPUTimes();
    if (!b) return Fail(b.error());
    // Counters that did not advance give 0 rather than a division by zero.
    if (b->total <= a->total) return 0.0;
    double busy = static_cast<double>((b->total - a->total) - (b->idle - a->idle));
    return 100.0 * busy / static_cast<double>(b->total - a->total);
  }

  // getifaddrs yields one entry per address, so a name can repeat. Entries are merged by name, and
  // the up and loopback flags are ORed across them.
  Result<std::vector<NetInterface>> Interfaces() override {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return Fail(Errorf("getifaddrs: {}", std::strerror(errno)));
    std::map<std::string, NetInterface> byName;
    for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
      NetInterface& n = byName[a->ifa_name];
      n.name = a->ifa_name;
      n.up = n.up || (a->ifa_flags & IFF_UP) != 0;
      n.loopback = n.loopback || (a->ifa_flags & IFF_LOOPBACK) != 0;
      if (a->ifa_addr != nullptr && (a->ifa_addr->sa_family == AF_INET || a->ifa_addr->sa_family == AF_INET6)) {
        n.hasAddress = true;
      }
    }
    ::freeifaddrs(list);
    // The system's order is the interface index order.
    std::vector<NetInterface> out;
    // Names that if_nameindex lists come first, in index order. Any names left over follow in name
    // order, as the map sorts them; when if_nameindex fails, that is every name.
    if (struct if_nameindex* idx = ::if_nameindex(); idx != nullptr) {
      for (struct if_nameindex* p = idx; p->if_index != 0 && p->if_name != nullptr; ++p) {
        auto it = byName.find(p->if_name);
        if (it == byName.end()) continue;
        out.push_back(std::move(it->second));
        byName.erase(it);
      }
      ::if_freenameindex(idx);
    }
    for (auto& [name, n] : byName) out.push_back(std::move(n));
    return out;
  }

  // Connecting a UDP socket sends no packet. It only makes the kernel choose a route and a source
  // address, which getsockname then reads. It fails when there is no IPv4 route toward
  // kPublicAddress.
  Result<std::string> LocalIP() override {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Fail(Errorf("socket: {}", std::strerror(errno)));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(80);
    ::inet_pton(AF_INET, kPublicAddress, &to.sin_addr);
    sockaddr_in local{};
    socklen_t len = sizeof local;
    Error err;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      err = Errorf("dial udp {}:80: {}", kPublicAddress, std::strerror(errno));
    } else if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
      err = Errorf("getsockname: {}", std::strerror(errno));
    }
    ::close(fd);
    // The socket is already closed here, so the error path and the success path both release it.
    if (err) return Fail(err);
    char text[INET_ADDRSTRLEN] = {0};
    ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
    return std::string(text);
  }
};

}  // namespace

std::unique_ptr<SystemProbe> NewSystemProbe() { return std::make_unique<PosixProbe>(); }

}  // namespace zenu::platform
