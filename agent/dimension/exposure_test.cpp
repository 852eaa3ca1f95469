#include "agent/dimension/exposure.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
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
      const size_t i = static_cast<size_t>(y) * f.Width + x;
      f.IR[i] = ir;
      f.Depth[i] = depth;
    }
  }
}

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
    CapturedFrame f = flat(c.width, c.width * 3 / 4, c.ir);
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
    CapturedFrame f = flat(width, 8, 0);
    const PixelRect whole{0, 0, width, 8};
    for (double gain : {0.05, 0.2, 0.5, 1.0, 2.0, 4.0, 10.0}) {  // IR per µs of the brightest pixel
      for (int start : {150, 200, 400, 580, 1000, 1800}) {
        SCOPED_TRACE(testing::Message() << "width " << width << " gain " << gain << " start " << start);
        int e = start;
        int changes = 0;
        int lastChange = -1;
        for (int step = 0; step < 12; ++step) {
          for (size_t i = 0; i < f.IR.size(); ++i) {
            // Reflectivity from 20 % to 100 % across the picture.
            const double refl = 0.2 + 0.8 * static_cast<double>(i) / static_cast<double>(f.IR.size() - 1);
            f.IR[i] = static_cast<uint16_t>(std::min(65535.0, std::floor(gain * refl * e)));
          }
          const int next = nextExposure(e, &f, whole);
          if (next != e) {
            ++changes;
            lastChange = step;
          }
          e = next;
        }
        EXPECT_LE(changes, 3) << "ended at " << e;
        EXPECT_LT(lastChange, 3) << "still changing at step " << lastChange;
      }
    }
  }
}

}  // namespace
}  // namespace zenu::dimension
