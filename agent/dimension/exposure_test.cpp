/*
 * Tests the exposure rule on built frames with known percentiles, its refusal of unusable frames,
 * and its convergence on scenes whose brightness follows the integration time. It also tests
 * autoExpose's settling, first read, set, read-back and logging against a fake camera driven by a
 * script.
 */
#include "agent/dimension/exposure.h"

#include <gtest/gtest.h>

#include "agent/dimension/errors.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <string>
#include <vector>

namespace zenu::dimension {
namespace {

// A frame of one infrared value and a depth of 800 mm everywhere.
CapturedFrame flat(int w, int h, uint16_t ir) {
  CapturedFrame f;
  f.Width = w;
  f.Height = h;
  f.IR.assign(static_cast<size_t>(w) * h, ir);
  f.Depth.assign(static_cast<size_t>(w) * h, 800);
  return f;
}

// Sets the first count pixels of the rectangle's top row(s), left to right.
void paint(CapturedFrame& f, PixelRect r, int count, uint16_t ir, uint16_t depth) {
  for (int y = r.y0; y < r.y1 && count > 0; ++y) {
    for (int x = r.x0; x < r.x1 && count > 0; ++x, --count) {
      // Row-major indexing, the same layout nextExposure reads.
      const size_t i = static_cast<size_t>(y) * f.Width + x;
      f.IR[i] = ir;
      f.Depth[i] = depth;
    }
  }
}

// Traces: 400 at 500 µs gives 680 × 500 / 280 = 1214. 700 gives 586, which is below the 600 a 20 %
// step needs. 6 bright pixels of 1000 leave only 994 at bin 400, so the percentile becomes 1500
// and 680 × 500 / 1380 = 246.
TEST(NextExposure, Rule) {
  struct Case {
    const char* name;
    int width;
    uint16_t ir;                // everywhere
    int saturated;              // pixels of r with depth 1
    int brightCount = 0;        // pixels of r with IR bright
    uint16_t bright = 0;
    int e;
    int want;
    // The default rectangle lies wholly inside a 640 × 480 frame; everything outside it is turned
    // to glare by the loop below.
    PixelRect rect = {20, 30, 120, 40};  // 100 × 10 = 1000 pixels
  } cases[] = {
      {"0.3 % saturated drops to 60 %", 640, 300, 3, 0, 0, 1000, 600},
      {"0.2 % saturated is not yet too many", 640, 400, 2, 0, 0, 500, 1214},
      {"percentile 400 at 500 rises to 680 × 500 / 280, truncated", 640, 400, 0, 0, 0, 500, 1214},
      {"percentile 700 at 500: 586 is below a 20 % step", 640, 700, 0, 0, 0, 500, 500},
      {"a drop never goes below 150", 640, 300, 50, 0, 0, 200, 150},
      {"percentile at the offset jumps to the ceiling", 640, 120, 0, 0, 0, 500, 1800},
      {"dark picture at 320 wide jumps to 580", 320, 0, 0, 0, 0, 300, 580, {0, 0, 320, 240}},
      {"percentile above 1000 drops to 680 × E / d", 640, 1500, 0, 0, 0, 1000, 492},
      {"samples above 4095 count as 4095; drop floored at 150", 640, 60000, 0, 0, 0, 200, 150},
      {"at the ceiling it does not rise", 640, 400, 0, 0, 0, 1800, 1800},
      {"above the narrow ceiling it stays", 320, 400, 0, 0, 0, 1000, 1000, {0, 0, 320, 240}},
      {"a rise is capped at 580 when 320 wide", 320, 200, 0, 0, 0, 400, 580, {0, 0, 320, 240}},
      {"capped rise below 20 % is not taken", 320, 200, 0, 0, 0, 500, 500, {0, 0, 320, 240}},
      {"a rise is capped at 1800 when 640 wide", 640, 200, 0, 0, 0, 400, 1800},
      {"exactly 20 % up is taken", 640, 686, 0, 0, 0, 600, 720},
      {"just under 20 % up is not", 640, 687, 0, 0, 0, 600, 600},
      {"99.5 % reached with 5 bright pixels of 1000", 640, 400, 0, 5, 4000, 500, 1214},
      {"6 bright pixels of 1000 set the percentile", 640, 400, 0, 6, 1500, 500, 246},
      {"only the rectangle counts", 640, 400, 0, 0, 0, 500, 1214, {20, 30, 120, 40}},
      {"a rectangle past the picture counts its inside", 640, 400, 0, 0, 0, 500, 1214, {600, 470, 700, 500}},
      {"empty rectangle", 640, 400, 0, 0, 0, 500, 500, {50, 30, 50, 40}},
      {"rectangle wholly outside", 640, 400, 0, 0, 0, 500, 500, {700, 0, 800, 10}},
      {"zero exposure", 640, 400, 0, 0, 0, 0, 0},
      {"negative exposure", 640, 400, 0, 0, 0, -5, -5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The height is three quarters of the width, giving 640 × 480 or 320 × 240, so the ceiling
    // follows the width case.
    CapturedFrame f = flat(c.width, c.width * 3 / 4, c.ir);
    // Saturated pixels keep the scene's infrared value, so only their depth of 1 marks them.
    paint(f, c.rect, c.saturated, c.ir, 1);
    if (c.brightCount > 0) {
      // The bright pixels go at the rectangle's far end so they never overlap saturated ones.
      const PixelRect last{c.rect.x0, c.rect.y1 - 1, c.rect.x1, c.rect.y1};
      paint(f, last, c.brightCount, c.bright, 800);
    }
    // Pixels outside the rectangle are saturated and glaring: they must not count.
    for (size_t i = 0; i < f.IR.size(); ++i) {
      const int x = static_cast<int>(i % f.Width), y = static_cast<int>(i / f.Width);
      if (x < c.rect.x0 || x >= c.rect.x1 || y < c.rect.y0 || y >= c.rect.y1) {
        f.IR[i] = 5000;
        f.Depth[i] = 1;
      }
    }
    EXPECT_EQ(nextExposure(c.e, &f, c.rect), c.want);
  }
}

// Each frame breaks one size check: IR or depth does not hold width × height samples, or the width
// and height are zero.
TEST(NextExposure, UnusableFramesKeepTheExposure) {
  const PixelRect whole{0, 0, 640, 480};
  CapturedFrame shortIR = flat(640, 480, 400);
  shortIR.IR.pop_back();
  CapturedFrame shortDepth = flat(640, 480, 400);
  shortDepth.Depth.resize(10);
  CapturedFrame noIR = flat(640, 480, 400);
  noIR.IR.clear();
  CapturedFrame empty;
  struct Case {
    const char* name;
    const CapturedFrame* f;
  } cases[] = {
      {"no frame", nullptr},
      {"IR one short", &shortIR},
      {"depth short", &shortDepth},
      {"no IR", &noIR},
      {"zero-sized frame", &empty},
  };
  for (const auto& c : cases) EXPECT_EQ(nextExposure(500, c.f, whole), 500) << c.name;
}

// Scenes whose infrared brightness is proportional to the integration time
// settle after at most three changes from any start, then stay put.
TEST(NextExposure, ProportionalScenesSettleWithoutOscillating) {
  // 320-wide and 640-wide pictures (the ceiling follows the width), few rows.
  for (int width : {320, 640}) {
    // Eight rows keep the twelve steps per case cheap while still giving 99.5 % percentiles over
    // many pixels.
    CapturedFrame f = flat(width, 8, 0);
    const PixelRect whole{0, 0, width, 8};
    for (double gain : {0.05, 0.2, 0.5, 1.0, 2.0, 4.0, 10.0}) {  // IR per µs of the brightest pixel
      for (int start : {150, 200, 400, 580, 1000, 1800}) {
        SCOPED_TRACE(testing::Message() << "width " << width << " gain " << gain << " start " << start);
        int e = start;
        int changes = 0;
        int lastChange = -1;
        // Each step re-renders the picture from the current time, so brightness follows the
        // exposure just chosen.
        for (int step = 0; step < 12; ++step) {
          for (size_t i = 0; i < f.IR.size(); ++i) {
            // Reflectivity from 20 % to 100 % across the picture.
            const double refl = 0.2 + 0.8 * static_cast<double>(i) / static_cast<double>(f.IR.size() - 1);
            // Capped at the largest 16-bit value, so high gains also exercise the bin for 4095.
            f.IR[i] = static_cast<uint16_t>(std::min(65535.0, std::floor(gain * refl * e)));
          }
          const int next = nextExposure(e, &f, whole);
          if (next != e) {
            ++changes;
            lastChange = step;
          }
          e = next;
        }
        // At most three changes, none from step 3 on: the rule settles and does not swing between
        // two values.
        EXPECT_LE(changes, 3) << "ended at " << e;
        EXPECT_LT(lastChange, 3) << "still changing at step " << lastChange;
      }
    }
  }
}

// A frame source with integration-time calls that answer from a script.
class fakeCamera : public frameSource, public exposureControl {
 public:
  // autoExpose never captures; frames are handed to it directly, so capture just fails.
  Result<CapturedFrame> CaptureFresh() override { return Fail(ErrNoNewFrame); }
  Result<std::vector<dorix::DXPointCloudData>> DepthToPointCloud(const CapturedFrame&) override { return {}; }
  // Counts every read, the first one and the read-back alike; readErr makes both fail.
  Result<int> IntegralTime() override {
    reads++;
    if (readErr) return Fail(readErr);
    return value;
  }
  // Records every requested value, including refused ones.
  zenu::Error SetIntegralTime(int micros) override {
    sets.push_back(micros);
    if (setErr) return setErr;
    // The camera keeps the nearest value its register can hold.
    value = micros / quantum * quantum;
    return {};
  }
  int value = 500;
  // 1 keeps the exact value; 50 turns a request of 1214 into 1200.
  int quantum = 1;
  int reads = 0;
  std::vector<int> sets;
  zenu::Error readErr, setErr;
};

// A source that cannot change the integration time.
class plainSource : public frameSource {
 public:
  // Lacks exposureControl, so autoExpose's cast fails and it returns false.
  Result<CapturedFrame> CaptureFresh() override { return Fail(ErrNoNewFrame); }
  Result<std::vector<dorix::DXPointCloudData>> DepthToPointCloud(const CapturedFrame&) override { return {}; }
};

struct ExposeRig {
  std::mutex mu;
  ExposureRecord rec;
  ROI roi;  // the whole picture
  std::vector<std::string> logs;
  // A picture whose 99.5th percentile sits at bin 400: at 500 µs the rule asks for 1214 µs.
  CapturedFrame frame = flat(640, 8, 400);
  // A non-zero base time, so step times never equal the zero time that means no change.
  const zenu::SysTime t0 = zenu::FromUnixNanos(1767323045LL * 1000000000LL);

  // Each step happens sinceStart after t0 and collects autoExpose's log lines.
  bool step(frameSource* src, zenu::Duration sinceStart, const CapturedFrame* f) {
    return autoExpose(mu, rec, roi, src, f, t0 + sinceStart, [this](const std::string& s) { logs.push_back(s); });
  }
  bool step(frameSource* src, zenu::Duration sinceStart) { return step(src, sinceStart, &frame); }
};

// The change at t0 blocks the step at 2490 ms. At 2500 ms the strict less-than ends the settling
// time, and the only read is the read-back, because Micros is already known. At 4000 ms only 1500
// ms have passed since the change at 2500 ms.
TEST(AutoExpose, SettlesBetweenChanges) {
  using namespace std::chrono_literals;
  ExposeRig r;
  fakeCamera cam;
  r.rec = {500, r.t0};
  EXPECT_FALSE(r.step(&cam, 2490ms)) << "still settling";
  EXPECT_TRUE(cam.sets.empty());
  EXPECT_TRUE(exposureSettling(r.rec, r.t0 + 2499ms));
  EXPECT_FALSE(exposureSettling(r.rec, r.t0 + 2500ms));
  EXPECT_TRUE(r.step(&cam, 2500ms));
  EXPECT_EQ(cam.sets, std::vector<int>{1214});
  EXPECT_EQ(r.rec.Micros, 1214);
  EXPECT_EQ(r.rec.Changed, r.t0 + 2500ms);
  EXPECT_EQ(r.logs, std::vector<std::string>{"Exposure 500 → 1214 µs"});
  EXPECT_EQ(cam.reads, 1) << "read back after the set";
  // The change starts a new settling time.
  EXPECT_FALSE(r.step(&cam, 4000ms));
  EXPECT_EQ(cam.sets.size(), 1u);
  EXPECT_FALSE(exposureSettling(ExposureRecord{}, r.t0)) << "no change yet counts as long ago";
}

// Each case gets a fresh rig and camera and runs one step 10 s after t0. In the "no change" case
// the camera reports 1800, which is at the ceiling, so the value is stored but not stamped.
TEST(AutoExpose, Steps) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    ExposureRecord start;
    std::function<void(fakeCamera&)> script;
    bool changed;
    int wantMicros;
    bool stamped;  // the change time is set to the step's time
    std::vector<int> sets;
    std::vector<std::string> logs;
  };
  // The zero time, as a record holds it before any change.
  const zenu::SysTime never{};
  const auto at = 10s;
  const Case cases[] = {
      {"value unknown: read first", {0, never}, [](fakeCamera& c) { c.value = 500; }, true, 1214, true, {1214},
       {"Exposure 500 → 1214 µs"}},
      {"value unknown and the read fails: skipped",
       {0, never},
       [](fakeCamera& c) { c.readErr = zenu::Error::New("no answer"); },
       false,
       0,
       false,
       {},
       {}},
      {"value unknown and read as 0: skipped", {0, never}, [](fakeCamera& c) { c.value = 0; }, false, 0, false, {},
       {}},
      {"the value read back replaces the one set", {500, never}, [](fakeCamera& c) { c.quantum = 50; }, true,
       1200, true, {1214}, {"Exposure 500 → 1200 µs"}},
      {"a failed read-back keeps the value set",
       {500, never},
       [](fakeCamera& c) { c.readErr = zenu::Error::New("no answer"); },
       true,
       1214,
       true,
       {1214},
       {"Exposure 500 → 1214 µs"}},
      {"a refused set is logged and settles again",
       {500, never},
       [](fakeCamera& c) { c.setErr = zenu::Error::New("refused"); },
       false,
       500,
       true,
       {1214},
       {"Exposure 500 → 1214 µs failed: refused"}},
      {"no change: the value is kept, the change time stays",
       {0, never},
       [](fakeCamera& c) { c.value = 1800; },
       false,
       1800,
       false,
       {},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExposeRig r;
    fakeCamera cam;
    c.script(cam);
    r.rec = c.start;
    EXPECT_EQ(r.step(&cam, at), c.changed);
    EXPECT_EQ(r.rec.Micros, c.wantMicros);
    // Stamped cases must carry exactly the step's time; all others keep the zero time.
    EXPECT_EQ(r.rec.Changed, c.stamped ? r.t0 + at : never);
    EXPECT_EQ(cam.sets, c.sets);
    EXPECT_EQ(r.logs, c.logs);
  }
}

// None of the three reaches the camera: no source with exposure control, a null source, or no
// frame.
TEST(AutoExpose, NeedsExposureControlAndAFrame) {
  ExposeRig r;
  plainSource plain;
  fakeCamera cam;
  EXPECT_FALSE(r.step(&plain, std::chrono::seconds(10)));
  EXPECT_FALSE(r.step(nullptr, std::chrono::seconds(10)));
  EXPECT_FALSE(r.step(&cam, std::chrono::seconds(10), nullptr));
  EXPECT_EQ(cam.reads, 0);
  EXPECT_TRUE(cam.sets.empty());
}

// The measuring frame chooses the pixels: bright outside it changes nothing.
TEST(AutoExpose, MeasuringFrameSelectsThePixels) {
  ExposeRig r;
  fakeCamera cam;
  r.rec = {500, {}};
  r.roi = ROI{0.25, 0.25, 0.75, 0.75};
  // The same ROI conversion autoExpose applies to the frame's size, so the painted inside matches
  // the pixels it counts.
  const PixelRect inside = r.roi.pixels(640, 8);
  for (int y = 0; y < 8; y++) {
    for (int x = 0; x < 640; x++) {
      const bool in = x >= inside.x0 && x < inside.x1 && y >= inside.y0 && y < inside.y1;
      // Inside, 700 gives 680 × 500 / 580 = 586, below the 600 a rise needs; the 4000 glare
      // outside would have forced a drop had it counted.
      r.frame.IR[size_t(y) * 640 + size_t(x)] = in ? 700 : 4000;
    }
  }
  EXPECT_FALSE(r.step(&cam, std::chrono::seconds(10))) << "inside: 586 is below a 20 % rise";
  EXPECT_TRUE(cam.sets.empty());
}

}  // namespace
}  // namespace zenu::dimension
