// The live session over replay folders written from rendered scenes, on a
// manual clock.
#include "dorix/live/session.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <mutex>
#include <future>
#include <thread>

#include "base/file.h"
#include "dorix/calibration.h"
#include "testing/camera/calib_builder.h"
#include "testing/camera/depth_scene.h"
#include "testing/camera/known_units.h"
#include "testing/camera/replay_folder.h"
#include "testing/scene/scene.h"
#include "testing/tempdir.h"

namespace dorix::live {
namespace {

namespace cam = zenu::testing::camera;
using zenu::testing::TempDir;

// A table at 800 mm with a 150 mm box on it, as the depths the camera reads.
std::vector<float> tableWithBox(int width) {
  zenu::testing::Scene s;
  s.camera = zenu::testing::Camera::Mode(width);
  s.tableDistance = 800;
  s.boxes.push_back({.length = 200, .width = 150, .height = 150});
  auto f = zenu::testing::SceneRenderer(s).Render(0);
  return std::vector<float>(f.depth.begin(), f.depth.end());
}

// The frames of a scene over known unit 0's calibration, made once per mode.
struct Recording {
  int width = 0;
  std::vector<float> depth;
  cam::SceneTaps taps;
  std::unique_ptr<cam::RawStream> stream;
};

const Recording& recording(int width) {
  static std::map<int, Recording> made;
  static std::mutex mu;
  std::lock_guard lock(mu);
  Recording& r = made[width];
  if (!r.stream) {
    r.width = width;
    r.depth = tableWithBox(width);
    r.taps = cam::TapsForScene(cam::KnownUnitCalibration(0, width), width, width * 3 / 4, 25, r.depth);
    r.stream = std::make_unique<cam::RawStream>(
        cam::StreamOptions{.Width = width, .Height = width * 3 / 4, .Taps = r.taps.Func(),
                           .TempHigh = r.taps.TempHigh, .TempLow = r.taps.TempLow});
  }
  return r;
}

std::vector<std::uint8_t> goodBlock(int unit, int width) {
  return cam::BuildEEPROMBlock(cam::KnownUnitPayload(unit, width));
}

void writeFile(const std::filesystem::path& p, std::span<const std::uint8_t> b) {
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

// Pixels whose depth differs from the scene by more than 2 mm, among those the
// inverse model reaches.
int depthMisses(const Recording& r, std::span<const std::uint16_t> depth) {
  const int w = r.width, h = w * 3 / 4;
  int bad = 0, checked = 0;
  for (int y = 2; y < h; y++) {
    for (int x = 0; x < w; x++) {
      const std::size_t i = std::size_t(y) * std::size_t(w) + std::size_t(x);
      if (r.taps.Miss[i] > 0.5f || r.depth[i] <= 0) continue;
      checked++;
      if (std::abs(float(depth[i]) - r.depth[i]) > 2) bad++;
    }
  }
  EXPECT_GT(checked, w * h * 3 / 4);
  return bad;
}

TEST(SessionOpen, Refusals) {
  const Recording& r = recording(320);
  TempDir seven, wrongSize, ok;
  ASSERT_EQ(cam::WriteReplayFolder(seven.path(), *r.stream, 7), "");
  ASSERT_EQ(cam::WriteReplayFolder(wrongSize.path(), *r.stream, 8), "");
  ASSERT_EQ(cam::WriteReplayFolder(ok.path(), *r.stream, 8), "");
  // Files that do not match the pattern are left alone.
  writeFile(ok.path() / "frame_0000.raw", std::vector<std::uint8_t>(10));
  writeFile(ok.path() / "notes.yuyv", std::vector<std::uint8_t>(10));

  struct Case {
    const char* name;
    int mode;
    std::filesystem::path dir;
    std::string error;
  };
  const Case cases[] = {
      {"mode 400, before anything else", 400, "/nonexistent/replay", "mode must be 320 or 640, not 400"},
      {"seven files", 320, seven.path(), seven.path().string() + ": need at least 8 frame_*.yuyv files"},
      {"a 320 recording read in the 640 mode", 640, wrongSize.path(),
       (wrongSize.path() / "frame_0000.yuyv").string() + " holds 614400 bytes, not a 1280x960 raw frame (wrong mode?)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Open(c.mode, false, false, "", "", c.dir, {.ExecutableDir = ok.path()});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), c.error);
  }
  auto s = Open(320, false, false, "", "", ok.path(), {.ExecutableDir = ok.path()});
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ((*s)->Source, "replay of " + ok.path().filename().string());
  auto it = (*s)->IntegrationTime();
  ASSERT_FALSE(it);
  EXPECT_EQ(it.error().Message(), "no camera: a replay has no integration time");
  EXPECT_EQ((*s)->SetIntegrationTime(100).Message(), "no camera: a replay has no integration time");
}

// The calibration a replay chooses: its block, else the calibration file, else
// the first built-in one; a damaged block is matched by its digest.
TEST(SessionOpen, ReplayCalibration) {
  const Recording& r = recording(320);
  const Bytes unit0 = cam::KnownUnitPayload(0, 320), unit1 = cam::KnownUnitPayload(1, 320);
  Bytes damagedDigest = goodBlock(1, 320);
  damagedDigest[1] = damagedDigest[4] = damagedDigest[9] = 0xFF;
  damagedDigest[40] ^= 0x01;  // the payload no longer matches
  Bytes shortBlock(10, 0xFF);

  struct Case {
    const char* name;
    Bytes block;        // empty: no block file
    bool exeFile;       // calib_320x240.pb (unit 1) beside the executable
    bool givenFile;     // a calibration path (unit 1) given
    std::string source; // "$exe" / "$given" stand for the files' paths
    std::string error;
    float fx;           // the chosen record's Fx
  };
  const float fx0 = cam::KnownUnitCalibration(0, 320).Fx, fx1 = cam::KnownUnitCalibration(1, 320).Fx;
  const Case cases[] = {
      {"good block beats a file", goodBlock(1, 320), true, true, "camera EEPROM", "", fx1},
      {"no block: the file beside the executable", {}, true, false, "$exe", "", fx1},
      {"no block: the given file", {}, true, true, "$given", "", fx1},
      {"no block, no file: the first built-in", {}, false, false,
       "built-in repaired calibration CS20A24031700417_320x240.pb", "", fx0},
      {"damaged digest matched by the file", damagedDigest, true, false, "$exe (matches the camera's checksum)", "",
       fx1},
      {"block too short for a digest", shortBlock, true, false, "",
       "calibration: the camera's copy is damaged (MD5 ffffffffffffffffffff) and could not be repaired: no camera to "
       "read the calibration from",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir, exe, given, cache;
    ASSERT_EQ(cam::WriteReplayFolder(dir.path(), *r.stream, 8, c.block), "");
    if (c.exeFile) writeFile(exe.path() / "calib_320x240.pb", unit1);
    if (c.givenFile) writeFile(given.path() / "mine.pb", unit1);
    const auto givenPath = c.givenFile ? given.path() / "mine.pb" : std::filesystem::path();
    auto s = Open(320, true, false, givenPath, "", dir.path(), {.ExecutableDir = exe.path(), .CacheDir = cache.path()});
    if (!c.error.empty()) {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(s) << s.error();
    std::string want = c.source;
    if (auto p = want.find("$exe"); p != std::string::npos) want.replace(p, 4, (exe.path() / "calib_320x240.pb").string());
    if (auto p = want.find("$given"); p != std::string::npos) want.replace(p, 6, givenPath.string());
    EXPECT_EQ((*s)->CalibSource, want);
    EXPECT_EQ((*s)->Calib.Fx, c.fx);
  }
}

// Drives a replay run: the first raw frame is due at the start, each further
// one after a period of the manual clock.
class ReplayDriver {
 public:
  ReplayDriver(Session& s, zenu::ManualClock& clock) : s_(s), clock_(clock) {}

  // Steps of the wall clock alone, by the raw frame they follow.
  std::map<int, zenu::Duration> wallSteps;

  // Runs until `raw` raw frames have been read, then sends the stop signal.
  zenu::Error Run(int raw, const FrameFunc& cb) {
    auto [ctx, cancel] = zenu::WithCancel(zenu::Context::Background());
    auto done = std::async(std::launch::async, [&, ctx = ctx] { return s_.Run(ctx, cb); });
    for (int i = 1; i < raw; i++) {
      if (!clock_.BlockUntil(1)) {
        cancel();
        done.wait();
        return zenu::Error::New("the run never waited for its next frame");
      }
      if (auto step = wallSteps.find(i); step != wallSteps.end()) clock_.StepWall(step->second);
      clock_.Advance(replayPeriod(s_.Width));
    }
    // The last frame is read once the run waits for the one after it.
    if (!clock_.BlockUntil(1)) return zenu::Error::New("the run never waited after its last frame");
    cancel();
    if (done.wait_for(std::chrono::seconds(30)) != std::future_status::ready) std::abort();
    return done.get();
  }

 private:
  Session& s_;
  zenu::ManualClock& clock_;
};

TEST(SessionReplay, EightFilesOverThreePasses) {
  const Recording& r = recording(320);
  TempDir dir;
  ASSERT_EQ(cam::WriteReplayFolder(dir.path(), *r.stream, 8, goodBlock(0, 320)), "");
  zenu::ManualClock clock;
  auto s = Open(320, false, false, "", "", dir.path(), {.Clock = &clock});
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ((*s)->CalibSource, "camera EEPROM");

  std::vector<Frame> seen;  // what each callback saw, without the images
  int worst = 0;
  auto cb = [&](const Frame& f) {
    Frame copy = f;
    copy.Depth.clear();
    copy.IR.clear();
    seen.push_back(copy);
    worst = std::max(worst, depthMisses(r, f.Depth));
    EXPECT_EQ(f.Width, 320);
    EXPECT_EQ(f.Height, 240);
    EXPECT_NEAR(f.TemperatureC, 25, 0.2);
  };
  ReplayDriver drive(**s, clock);
  ASSERT_FALSE(drive.Run(24, cb));

  // Per pass: a sequence break at its first file, then two whole cycles; no
  // frame reads as torn although each pass repeats the one before.
  ASSERT_EQ(seen.size(), 6u);
  for (std::size_t i = 0; i < seen.size(); i++) {
    EXPECT_EQ(seen[i].Index, i + 1);
    EXPECT_EQ(seen[i].Stats.Breaks, i / 2);
    EXPECT_EQ(seen[i].Stats.Frames, 4 * (i + 1));
    EXPECT_EQ(seen[i].Stats.Cycles, i + 1);
    EXPECT_EQ(seen[i].Stats.Torn, 0u);
    EXPECT_EQ(seen[i].Dropped, 0u);
  }
  EXPECT_EQ(worst, 0) << "pixels more than 2 mm off the scene";
  // 24 frames at 45 per second: the first rate point falls at frame 47.
  EXPECT_EQ(seen.back().FrameFPS, 0);

  // A second run starts over with its own counters.
  seen.clear();
  ASSERT_FALSE(drive.Run(50, cb));
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front().Index, 1u);
  EXPECT_EQ(seen.front().Stats.Frames, 4u);
  // Frames 0 to 46 came in 46 periods, with a cycle ending at frames 3, 7, ..., 43.
  const double x = 46 * 22'222'222e-9;
  EXPECT_NEAR(seen.back().FrameFPS, 47 / x, 1e-6);
  EXPECT_NEAR(seen.back().DepthFPS, 11 / x, 1e-6);
}

// Setting the machine's clock back or forward during a replay neither stalls
// the pacing for the size of the step nor moves the rates.
TEST(SessionReplay, PacingAndRatesIgnoreWallClockSteps) {
  const Recording& r = recording(320);
  TempDir dir;
  ASSERT_EQ(cam::WriteReplayFolder(dir.path(), *r.stream, 8, goodBlock(0, 320)), "");
  zenu::ManualClock clock;
  auto s = Open(320, false, false, "", "", dir.path(), {.Clock = &clock});
  ASSERT_TRUE(s) << s.error();
  std::vector<Frame> seen;
  auto cb = [&](const Frame& f) {
    Frame copy = f;
    copy.Depth.clear();
    copy.IR.clear();
    seen.push_back(copy);
  };
  ReplayDriver drive(**s, clock);
  drive.wallSteps = {{10, -std::chrono::hours(1)}, {30, std::chrono::hours(2)}};
  ASSERT_FALSE(drive.Run(50, cb));
  // As without steps: 50 raw frames make 12 cycles, and the first rate point
  // falls at frame 47.
  ASSERT_EQ(seen.size(), 12u);
  const double x = 46 * 22'222'222e-9;
  EXPECT_NEAR(seen.back().FrameFPS, 47 / x, 1e-6);
  EXPECT_NEAR(seen.back().DepthFPS, 11 / x, 1e-6);
}

TEST(SessionReplay, StopBeforeTheFirstDeadlineAndFilters) {
  const Recording& r = recording(320);
  TempDir dir;
  ASSERT_EQ(cam::WriteReplayFolder(dir.path(), *r.stream, 8, goodBlock(0, 320)), "");
  zenu::ManualClock clock;
  auto s = Open(320, true, true, "", "", dir.path(), {.Clock = &clock});
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ((*s)->Filters(), std::make_pair(true, true));
  (*s)->SetFilters(false, true);
  EXPECT_EQ((*s)->Filters(), std::make_pair(false, true));
  FilterConfig only;
  only.Median = true;
  (*s)->SetFilterConfig(only);
  EXPECT_EQ((*s)->Filters(), std::make_pair(true, false));
  (*s)->SetFilters(true, false);
  FilterConfig sdk = SDKFilters(320);
  sdk.Undistort = false;

  // A stop signal given before the run ends it at once without a frame.
  auto [ctx, cancel] = zenu::WithCancel(zenu::Context::Background());
  cancel();
  int frames = 0;
  EXPECT_FALSE((*s)->Run(ctx, [&](const Frame&) { frames++; }));
  EXPECT_EQ(frames, 0);

  // The filters set are the pipeline's from the next cycle on.
  ReplayDriver drive(**s, clock);
  ASSERT_FALSE(drive.Run(4, [&](const Frame&) { EXPECT_EQ((*s)->Pipeline().Filters, sdk); }));

  // The pinhole rays come from the intrinsics alone.
  auto [rx, ry] = (*s)->Rays(true);
  const Calibration& c = (*s)->Calib;
  EXPECT_FLOAT_EQ(rx[5], (5 - c.Cx) / c.Fx);
  EXPECT_FLOAT_EQ(ry[std::size_t(7 * 320)], (7 - c.Cy) / c.Fy);
  EXPECT_EQ((*s)->Rays(false).first.data(), (*s)->Pipeline().Rays().first.data());
}

}  // namespace
}  // namespace dorix::live
