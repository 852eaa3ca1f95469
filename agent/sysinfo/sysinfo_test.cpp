/*
 * Checks interface-name classification, parsing of load-percentage text and CollectFrom.
 * CollectFrom runs against an always-failing probe and a fixed one under a manual clock, and each
 * whole JSON record is compared so field order is pinned as well. The last test reads the real
 * machine through the platform probe and checks only ranges and shapes.
 */
#include "agent/sysinfo/sysinfo.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "base/json.h"

namespace zenu::sysinfo {
namespace {

using platform::NetInterface;

NetInterface active(std::string name) { return NetInterface{std::move(name), true, false, true}; }

TEST(NetworkType, ClassifiesTheFirstActiveNamedInterface) {
  // Each of these three breaks exactly one of NetworkType's skip conditions, so the "down,
  // loopback, no address skipped" case proves all three are enforced. "ethloop" would otherwise
  // match "eth".
  NetInterface down = active("Wi-Fi");
  down.up = false;
  NetInterface noAddr = active("wlan0");
  noAddr.hasAddress = false;
  NetInterface loop = active("ethloop");
  loop.loopback = true;
  struct {
    const char* name;
    std::vector<NetInterface> ifs;
    const char* want;
  } cases[] = {
      {"ethernet adapter", {active("Ethernet 2")}, "ethernet"},
      {"wi-fi adapter", {active("Wi-Fi")}, "wifi"},
      {"only an unnamed kind", {active("Local Area Connection")}, "unknown"},
      {"linux names", {active("lo"), active("wlp3s0")}, "wifi"},
      {"linux wired", {active("enp0s31f6")}, "ethernet"},
      {"WLAN upper case", {active("WLAN")}, "wifi"},
      {"wifi spelled together", {active("MyWiFi")}, "wifi"},
      {"unmatched passed over", {active("docker0"), active("eth0")}, "ethernet"},
      {"first match wins", {active("eth0"), active("wlan0")}, "ethernet"},
      {"down, loopback, no address skipped", {down, noAddr, loop}, "unknown"},
      {"skipped then match", {down, active("eth1")}, "ethernet"},
      {"wifi word before eth word", {active("wifi-eth-bridge")}, "wifi"},
      {"nothing", {}, "unknown"},
  };
  // The case name is streamed into the failure message so a failing row can be identified.
  for (const auto& tc : cases) EXPECT_EQ(NetworkType(tc.ifs), tc.want) << tc.name;
}

// The cases require several things: the key is case-sensitive, lines with an empty or non-numeric
// value are passed over, and surrounding blanks and CR endings are tolerated. The first usable
// line wins, fractions are kept, a value like "7%" or "nan" gives no result, and so does text with
// no such line.
TEST(ParseLoadPercentage, WMICOutput) {
  struct {
    const char* name;
    const char* out;
    std::optional<double> want;
  } cases[] = {
      {"one processor", "\r\r\n\r\r\nLoadPercentage=12\r\r\n\r\r\n\r\r\n", 12},
      {"two processors, first counts", "\r\nLoadPercentage=3\r\nLoadPercentage=97\r\n", 3},
      {"empty value skipped", "LoadPercentage=\r\nLoadPercentage=40\r\n", 40},
      {"not a number skipped", "LoadPercentage=high\nLoadPercentage=5\n", 5},
      {"blanks around", "   LoadPercentage=7   \n", 7},
      {"fraction", "LoadPercentage=7.5\n", 7.5},
      {"trailing junk", "LoadPercentage=7%\n", std::nullopt},
      {"other case", "loadpercentage=5\n", std::nullopt},
      {"error text", "No Instance(s) Available.\n", std::nullopt},
      {"nan refused", "LoadPercentage=nan\n", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& tc : cases) EXPECT_EQ(platform::ParseLoadPercentage(tc.out), tc.want) << tc.name;
}

// Every source fails, so each field must come out at its default, as the first Collect test
// expects.
class FailingProbe final : public platform::SystemProbe {
 public:
  Result<platform::MemoryStatus> Memory() override { return Fail(Error::New("no memory")); }
  Result<platform::DiskSpace> Disk() override { return Fail(Error::New("no disk")); }
  Result<double> CPULoad() override { return Fail(Error::New("wmic missing")); }
  Result<std::vector<NetInterface>> Interfaces() override { return Fail(Error::New("no list")); }
  Result<std::string> LocalIP() override { return Fail(Error::New("no route")); }
};

// Memory {8000, 3000} yields ramUsed 8000 − 3000 = 5000, and disk {500, 120} yields diskUsed 500 −
// 120 = 380, matching the expected records below.
class FixedProbe : public platform::SystemProbe {
 public:
  Result<platform::MemoryStatus> Memory() override { return platform::MemoryStatus{8000, 3000}; }
  Result<platform::DiskSpace> Disk() override { return platform::DiskSpace{500, 120}; }
  Result<double> CPULoad() override { return 12.5; }
  Result<std::vector<NetInterface>> Interfaces() override { return std::vector{active("Wi-Fi")}; }
  Result<std::string> LocalIP() override { return std::string("192.168.1.20"); }
};

std::string toJSON(const Stats& s) {
  json::Writer w;
  s.WriteJSON(w);
  auto out = w.Finish();
  // If Finish fails, the error text in angle brackets becomes the compared string, so a mismatch
  // shows the writer's error.
  return out ? *out : "<" + out.error().String() + ">";
}

TEST(Collect, EverySourceFailingGivesZerosUnknownAndEmpty) {
  FailingProbe probe;
  ManualClock clock;
  // The start equals the clock's current reading, so uptime is 0.
  Stats s = CollectFrom(probe, clock, clock.Steady());
  EXPECT_EQ(toJSON(s),
            R"({"cpuUsage":0,"ramTotal":0,"ramUsed":0,"diskTotal":0,"diskUsed":0,)"
            R"("networkType":"unknown","localIP":"","uptime":0})");
}

TEST(Collect, FiguresAndRecordOrder) {
  FixedProbe probe;
  ManualClock clock;
  SteadyTime start = clock.Steady();
  // Advancing 90 s between start and collection gives "uptime":90.
  clock.Advance(std::chrono::seconds(90));
  Stats s = CollectFrom(probe, clock, start);
  EXPECT_EQ(toJSON(s),
            R"({"cpuUsage":12.5,"ramTotal":8000,"ramUsed":5000,"diskTotal":500,"diskUsed":380,)"
            R"("networkType":"wifi","localIP":"192.168.1.20","uptime":90})");
}

TEST(Collect, MissingWMICLeavesOnlyTheLoadAtZero) {
  struct NoWMIC final : FixedProbe {
    // Only the load fails here, and every other field still carries FixedProbe's value, showing
    // the sources are read independently.
    Result<double> CPULoad() override { return Fail(Error::New("exec: \"wmic\": executable file not found")); }
  } probe;
  ManualClock clock;
  Stats s = CollectFrom(probe, clock, clock.Steady());
  EXPECT_EQ(toJSON(s),
            R"({"cpuUsage":0,"ramTotal":8000,"ramUsed":5000,"diskTotal":500,"diskUsed":380,)"
            R"("networkType":"wifi","localIP":"192.168.1.20","uptime":0})");
}

TEST(Collect, UptimeCountsWholeSeconds) {
  FailingProbe probe;
  ManualClock clock;
  SteadyTime start = clock.Steady();
  // Setting the machine's clock (wallStep, before the reading) neither
  // freezes nor jumps the uptime.
  struct {
    std::chrono::milliseconds after;
    int64_t want;
    Duration wallStep = Duration(0);
  } cases[] = {{std::chrono::milliseconds(0), 0},
               {std::chrono::milliseconds(999), 0},
               {std::chrono::milliseconds(1000), 1},
               {std::chrono::milliseconds(2999), 2},
               {std::chrono::milliseconds(5000), 5, -std::chrono::hours(1)},
               {std::chrono::milliseconds(7000), 7, std::chrono::hours(3)},
               {std::chrono::milliseconds(3600500), 3600}};
  std::chrono::milliseconds at{0};
  for (const auto& tc : cases) {
    // The wall step lands before the steady advance. Uptime still equals the steady offset, so an
    // hour back or three forward changes nothing.
    clock.StepWall(tc.wallStep);
    // The clock keeps its time across iterations, so only the gap from the previous case is added.
    // The last case's 3600500 ms truncates to 3600.
    clock.Advance(tc.after - at);
    at = tc.after;
    EXPECT_EQ(CollectFrom(probe, clock, start).Uptime, tc.want) << tc.after.count() << " ms";
  }
}

// The stand-in reads this machine for real.
TEST(SystemProbe, ReadsThisMachine) {
  auto probe = platform::NewSystemProbe();
  auto mem = probe->Memory();
  ASSERT_TRUE(mem) << mem.error().Message();
  EXPECT_GT(mem->total, 0u);
  EXPECT_LE(mem->available, mem->total);
  auto disk = probe->Disk();
  ASSERT_TRUE(disk) << disk.error().Message();
  EXPECT_GT(disk->total, 0u);
  EXPECT_LE(disk->free, disk->total);
  auto cpu = probe->CPULoad();
  ASSERT_TRUE(cpu) << cpu.error().Message();
  EXPECT_GE(*cpu, 0.0);
  EXPECT_LE(*cpu, 100.0);
  auto ifs = probe->Interfaces();
  ASSERT_TRUE(ifs) << ifs.error().Message();
  bool sawLoopback = false;
  // Expects at least one loopback interface that is up and has an address.
  for (const auto& n : *ifs) sawLoopback = sawLoopback || (n.loopback && n.up && n.hasAddress);
  EXPECT_TRUE(sawLoopback);
  // Without a route the address is an error; with one it is an IPv4 text.
  if (auto ip = probe->LocalIP()) {
    in_addr a{};
    // inet_pton returning 1 confirms the text is a dotted IPv4 address.
    EXPECT_EQ(inet_pton(AF_INET, ip->c_str(), &a), 1) << *ip;
  }
}

}  // namespace
}  // namespace zenu::sysinfo
