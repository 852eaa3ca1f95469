/*
 * Builds the heavy heartbeat's machine snapshot. CollectFrom asks the probe for memory, disk,
 * processor load, interfaces and local address in turn. Any figure whose call fails or returns
 * impossible values keeps its zero, "unknown" or empty default. Uptime comes from a steady clock
 * measured against a start read during static initialisation. Collect supplies the real probe,
 * clock and start, and WriteJSON emits the fields in a fixed order.
 */
#include "agent/sysinfo/sysinfo.h"

#include <chrono>
#include <cmath>
#include <mutex>

#include "base/format.h"
#include "base/json.h"

namespace zenu::sysinfo {

namespace {
const SteadyTime kProcessStart = Clock::Real().Steady();
}  // namespace

SteadyTime ProcessStart() { return kProcessStart; }

void Stats::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("cpuUsage", CpuUsage);
  w.Field("ramTotal", static_cast<unsigned long long>(RamTotal));
  w.Field("ramUsed", static_cast<unsigned long long>(RamUsed));
  w.Field("diskTotal", static_cast<unsigned long long>(DiskTotal));
  w.Field("diskUsed", static_cast<unsigned long long>(DiskUsed));
  w.Field("networkType", NetworkType);
  w.Field("localIP", LocalIP);
  w.Field("uptime", static_cast<long long>(Uptime));
  w.EndObject();
}

std::string NetworkType(const std::vector<platform::NetInterface>& interfaces) {
  auto contains = [](const std::string& s, std::initializer_list<std::string_view> words) {
    for (std::string_view w : words) {
      if (s.find(w) != std::string::npos) return true;
    }
    return false;
  };
  for (const auto& n : interfaces) {
    if (!n.up || n.loopback || !n.hasAddress) continue;
    std::string name = AsciiLower(n.name);
    // Wi-Fi words are tested before Ethernet words for the same name, so "wifi-eth-bridge" is
    // "wifi". The first qualifying interface that matches decides, and later interfaces are never
    // examined.
    if (contains(name, {"wi-fi", "wifi", "wlan", "wlp"})) return "wifi";
    if (contains(name, {"eth", "enp"})) return "ethernet";
  }
  return "unknown";
}

Stats CollectFrom(platform::SystemProbe& probe, Clock& clock, SteadyTime processStart) {
  Stats s;
  // A reading with available above total is dropped whole, leaving both figures 0 instead of
  // letting the unsigned subtraction wrap.
  if (auto m = probe.Memory(); m && m->available <= m->total) {
    s.RamTotal = m->total;
    s.RamUsed = m->total - m->available;
  }
  if (auto d = probe.Disk(); d && d->free <= d->total) {
    s.DiskTotal = d->total;
    s.DiskUsed = d->total - d->free;
  }
  // A NaN or infinite load stays 0, so WriteJSON cannot meet a non-finite number.
  if (auto c = probe.CPULoad(); c && std::isfinite(*c)) s.CpuUsage = *c;
  auto ifs = probe.Interfaces();
  s.NetworkType = ifs ? NetworkType(*ifs) : "unknown";
  if (auto ip = probe.LocalIP()) s.LocalIP = *ip;
  auto up = std::chrono::duration_cast<std::chrono::seconds>(clock.Steady() - processStart);
  // duration_cast truncates, so 2999 ms gives 2, and a negative difference clamps to 0.
  s.Uptime = up.count() > 0 ? up.count() : 0;
  return s;
}

Stats Collect() {
  // One probe for the process; the heavy heartbeat calls from one task.
  static std::mutex mu;
  static std::unique_ptr<platform::SystemProbe> probe;
  std::lock_guard lk(mu);
  // The probe is made on the first call and reused, and the lock serialises concurrent callers
  // around it.
  if (!probe) probe = platform::NewSystemProbe();
  return CollectFrom(*probe, Clock::Real(), kProcessStart);
}

}  // namespace zenu::sysinfo
