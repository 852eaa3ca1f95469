// A small snapshot of the machine for the heavy heartbeat. Collecting never
// fails: a figure that cannot be read is zero, "unknown" or empty.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "agent/platform/sysinfo.h"
#include "base/clock.h"

namespace zenu::json {
class Writer;
}

namespace zenu::sysinfo {

struct Stats {
  double CpuUsage = 0;         // cpuUsage: percent
  uint64_t RamTotal = 0;       // ramTotal: bytes
  uint64_t RamUsed = 0;        // ramUsed: total − available
  uint64_t DiskTotal = 0;      // diskTotal: system drive, bytes
  uint64_t DiskUsed = 0;       // diskUsed: total − free
  std::string NetworkType;     // networkType: "wifi", "ethernet" or "unknown"
  std::string LocalIP;         // localIP: empty when it cannot be learned
  int64_t Uptime = 0;          // uptime: whole seconds since the process started

  // The record in field order (fails only on a non-finite load).
  void WriteJSON(json::Writer& w) const;
};

// Gathers memory, disk, processor load, network type, local address and
// uptime, in that order, from the platform. Takes as long as the processor
// load reading needs.
Stats Collect();
// The same from a given probe, clock and process start (tests).
Stats CollectFrom(platform::SystemProbe& probe, Clock& clock, SteadyTime processStart);

// "wifi" or "ethernet" for the first interface that is up, not loopback, has
// an address and whose lower-case name names one of them; else "unknown".
std::string NetworkType(const std::vector<platform::NetInterface>& interfaces);

// When the package was initialised, taken as the process start; a steady
// reading, so that setting the machine's clock does not move the uptime.
SteadyTime ProcessStart();

}  // namespace zenu::sysinfo
