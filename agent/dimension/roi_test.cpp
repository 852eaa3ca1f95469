/*
 * Checks the measuring frame with a table of frames at 640 × 480. Each frame has its expected
 * whole flag, validity and pixel rectangle. The error and description texts and a JSON round trip
 * are then checked.
 */
#include "agent/dimension/roi.h"

#include <limits>

#include <gtest/gtest.h>

#include "base/json_value.h"

namespace zenu::dimension {
namespace {

// A corner that is not a number must fail Check(), since every comparison with it is false.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(ROI, WholeValidityAndPixels) {
  struct Case {
    const char* name;
    ROI roi;
    bool whole;
    bool valid;
    // Every invalid case expects the full 640 × 480 rectangle, which is the fallback of pixels().
    PixelRect px;  // at 640 x 480
  } cases[] = {
      {"zero frame", {}, true, true, {0, 0, 640, 480}},
      {"whole frame", {0, 0, 1, 1}, true, true, {0, 0, 640, 480}},
      {"middle", {0.25, 0.25, 0.75, 0.75}, false, true, {160, 120, 480, 360}},
      {"narrower than 5 %", {0.2, 0.2, 0.24, 0.8}, false, false, {0, 0, 640, 480}},
      {"exactly 5 % wide", {0.2, 0.2, 0.25, 0.8}, false, true, {128, 96, 160, 384}},
      {"exactly 5 % high", {0.1, 0.7, 0.9, 0.75}, false, true, {64, 336, 576, 360}},
      {"left of the picture", {-0.1, 0, 0.5, 0.5}, false, false, {0, 0, 640, 480}},
      {"below the picture", {0.1, 0.1, 0.5, 1.01}, false, false, {0, 0, 640, 480}},
      {"corners swapped", {0.75, 0.75, 0.25, 0.25}, false, false, {0, 0, 640, 480}},
      {"not a number", {kNaN, 0.1, 0.5, 0.5}, false, false, {0, 0, 640, 480}},
      {"full width band", {0, 0.4, 1, 0.6}, false, true, {0, 192, 640, 288}},
      // 0.0015 * 640 = 0.96 rounds to 1; 0.50078125 * 640 = 320.5 rounds away from zero.
      {"rounding", {0.0015, 0.1, 0.50078125, 0.5}, false, true, {1, 48, 321, 240}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.roi.Whole(), c.whole) << c.name;
    // IsNil() is true only for a valid frame.
    EXPECT_EQ(c.roi.Check().IsNil(), c.valid) << c.name;
    EXPECT_EQ(c.roi.pixels(640, 480), c.px) << c.name;
  }
  // Slightly more than the slack below 5 % is still refused.
  EXPECT_TRUE((ROI{0.2, 0.2, 0.2 + 0.05 - 1e-8, 0.8}).Check());
  // A smaller picture: half away from zero at 320 x 240 (0.25 * 238 style halves).
  EXPECT_EQ((ROI{0.25, 0.25, 0.75, 0.75}).pixels(320, 240), (PixelRect{80, 60, 240, 180}));
}

TEST(ROI, Texts) {
  // The corners print with three decimals and the minimum side as a whole percentage.
  EXPECT_EQ((ROI{-0.1, 0, 0.5, 0.5}).Check().Message(),
            "measuring frame (-0.100, 0.000)–(0.500, 0.500) is outside the picture or narrower "
            "than 5% of it");
  const ROI mid{0.25, 0.25, 0.75, 0.75};
  EXPECT_EQ(mid.String(), "x 25–75%, y 25–75% of the picture");
  // The right and bottom edges are inclusive: 0.75 × 640 = 480 prints as 479.
  EXPECT_EQ(mid.describe(640, 480), "x 160–479, y 120–359 of 640×480 px");
  EXPECT_EQ(ROI{}.String(), "whole picture");
  EXPECT_EQ((ROI{0, 0, 1, 1}).describe(640, 480), "whole picture");
  // An edge at 0.305 is expected to print as 30 with no decimals.
  EXPECT_EQ((ROI{0.1, 0.2, 0.305, 0.9}).String(), "x 10–30%, y 20–90% of the picture");
}

TEST(ROI, JSON) {
  json::Writer w;
  (ROI{0.25, 0.1, 0.75, 0.9}).WriteJSON(w);
  EXPECT_EQ(*w.Finish(), R"({"x0":0.25,"y0":0.1,"x1":0.75,"y1":0.9})");

  ROI r;
  // Keys in any order decode, and an unknown key is ignored.
  ASSERT_FALSE(r.DecodeJSON(*json::Parse(R"({"y1":0.8,"x0":0.2,"x1":1,"y0":0,"extra":true})")));
  EXPECT_EQ(r, (ROI{0.2, 0, 1, 0.8}));
  // A number given as a string fails to decode.
  EXPECT_TRUE(r.DecodeJSON(*json::Parse(R"({"x0":"0.1"})")));
}

}  // namespace
}  // namespace zenu::dimension
