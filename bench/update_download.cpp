// The update download against the fake cloud on loopback: 200 MB streamed
// into ZenuPrint-new.exe. The goal is memory, not speed: the process's peak
// resident memory may grow by less than 32 MB while the download runs
// (counter rss_growth_MiB; the kernel's peak mark is reset before each run).
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

#include "agent/config/config.h"
#include "agent/updater/updater.h"
#include "base/file.h"
#include "testing/fakecloud/fake_cloud.h"
#include "testing/tempdir.h"

namespace {

using namespace zenu;

constexpr uint64_t kUpdateBytes = 200'000'000;

// A value in kB from /proc/self/status ("VmRSS", "VmHWM").
long statusKB(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key + ":")) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

// Starts the peak resident mark again from the current size.
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Accepts the file once it is complete, then stops the update before any
// script is written: only the download is measured.
class SizeCheck : public platform::SignatureVerifier {
 public:
  Error Verify(const std::filesystem::path& file, const std::filesystem::path&) override {
    std::error_code ec;
    size = std::filesystem::file_size(file, ec);
    return Error::New("measured");
  }
  uint64_t size = 0;
};

void BM_UpdateDownload200MB(benchmark::State& state) {
  testing::TempDir home;
  if (Error e = config::InitAt(home.path() / ".zenuprint")) return state.SkipWithError(e.String().c_str());
  testing::FakeCloud cloud;
  testing::Reply body;
  body.streamBytes = kUpdateBytes;
  cloud.Always("GET", "/downloads/ZenuPrint.exe", body);
  cloud.SetVersion({"999.0.0", "", "/downloads/ZenuPrint.exe"});
  (void)config::Update([&](config::Config& c) { c.ServerURL = cloud.URL(); });
  const auto exe = home.path() / "ZenuPrint.exe";
  (void)fs::WriteFile(exe, "old program");
  auto check = std::make_shared<SizeCheck>();
  updater::Options o;
  o.executablePath = [exe]() -> Result<std::filesystem::path> { return exe; };
  o.verifier = check;
  o.launch = [](const std::vector<std::string>&, const std::filesystem::path&) { return Error::New("no launch"); };
  o.exit = [] {};
  auto u = updater::New(o);
  u->CheckNow();
  if (!u->HasUpdate()) return state.SkipWithError("no update offered");

  double worstMiB = 0;
  for (auto _ : state) {
    const long before = statusKB("VmRSS");
    resetPeak();
    Error err = u->ApplyUpdate();
    const long peak = statusKB("VmHWM");
    if (err.String() != "measured" || check->size != kUpdateBytes) {
      return state.SkipWithError(("download failed: " + err.String()).c_str());
    }
    worstMiB = std::max(worstMiB, static_cast<double>(peak - before) / 1024.0);
  }
  state.counters["rss_growth_MiB"] = worstMiB;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kUpdateBytes));
}
BENCHMARK(BM_UpdateDownload200MB)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
