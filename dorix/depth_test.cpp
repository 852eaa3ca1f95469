/*
 * Tests the per-pixel depth functions against worked values: combining the two frequencies'
 * distances, the phase and its arc tangent, the constants, padded wiggling tables and temperature
 * offsets. cycleOf turns a tap function into the four raw frames of one cycle, with metadata, in
 * the order 100N, 100S, 80N, 80S. newPipeline unwraps NewPipeline. The later tests feed such
 * cycles to Pipeline::Depth and IRImage. The row kernels are held bit for bit to DepthPixel, and a
 * round trip renders a scene into taps and expects Depth to read it back.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <string_view>

#include "dorix/depth_model.h"
#include "dorix/depth_rows.h"
#include "dorix/pipeline.h"
#include "testing/camera/calib_builder.h"
#include "testing/camera/depth_scene.h"
#include "testing/camera/known_units.h"
#include "testing/camera/raw_frames.h"

namespace dorix {
namespace {

namespace cam = zenu::testing::camera;

// The first value is the 80 MHz distance and the second the 100 MHz one; they wrap at 2π times
// kMMPerRad80 and kMMPerRad100, about 1875 mm and 1500 mm. For {125, 500}, 125 + 1875 = 2000 = 500
// + 1500, and for {1375, 1000}, 1375 + 3·1875 = 7000 = 1000 + 4·1500. For {1800, 1400} the
// candidates are 7425 and 7400, and 7412, their mean without the half, is expected. A zero
// distance gives 0, cos scales the result, the offset is added, and sums fall to 0 below zero and
// clamp to 65535 above.
TEST(Combine, Distances) {
  struct {
    float a, b, cos, offset;
    std::uint16_t want;
  } cases[] = {
      {125, 500, 1, 0, 2000},
      {1375, 1000, 1, 0, 7000},
      {1000, 1000, 1, 0, 1000},
      {1800, 1400, 1, 0, 7412},
      {1125, 900, 1, 0, 0},  // 225 mm apart; multiples rounded down would give 6825
      {0, 1000, 1, 0, 0},
      {1000, 0, 1, 0, 0},
      {1, 1, 1, 0, 1},
      {1000, 1000, 0.5f, 0, 500},
      {1000, 1000, 1, 25, 1025},
      {1000, 1000, 1, -999.5f, 0},
      {1000, 1000, 1, -1001, 0},      // negative sum
      {1000, 1000, 1, 70000, 65535},  // above the largest value
      {1000, 1040, 1, 0, 1020},
      {1874.9f, 375.3f, 1, 0, 1875},  // the 80 MHz distance just before its wrap
  };
  for (const auto& c : cases) {
    EXPECT_EQ(combine(c.a, c.b, c.cos, c.offset), c.want)
        << c.a << ", " << c.b << " cos " << c.cos << " offset " << c.offset;
  }
}

// phase takes its arguments in atan2 order and must hit these points exactly; a negative zero y
// with x = −1 still gives +π, not −π.
TEST(Phase, SpecialPoints) {
  const float pi = float(std::numbers::pi);
  struct {
    float y, x, want;
  } cases[] = {
      {0, 0, 0},      {0, -1, pi},           {1, 0, pi / 2},      {-1, 0, -pi / 2}, {0, 1, 0},
      {1, 1, pi / 4}, {-1, -1, -3 * pi / 4}, {1, -1, 3 * pi / 4}, {-0.0f, -1, pi},
  };
  for (const auto& c : cases) EXPECT_EQ(phase(c.y, c.x), c.want) << c.y << ", " << c.x;
}

// The arc tangent written out agrees with the C library's over the ranges of
// all three of its branches, and the phase with atan2.
TEST(Phase, PolynomialAgainstLibrary) {
  double worst = 0;
  // i·1e-4 runs from −20 to 20, so sinh spreads the arguments densely around 0 and out to very
  // large magnitudes; the error is relative, with the 1e-300 floor keeping the division defined
  // where atan is 0.
  for (int i = -200000; i <= 200000; i++) {
    const double v = std::sinh(i * 1e-4) * 3;  // dense near 0, up to about 3e8
    const double want = std::atan(v);
    const double err = std::fabs(dorix::atan(v) - want);
    worst = std::max(worst, err / std::max(std::fabs(want), 1e-300));
  }
  EXPECT_LT(worst, 4e-16);
  // The float phase is held to a double atan2 within 4e-7 on a grid of integer points covering all
  // four quadrants.
  for (int y = -1000; y <= 1000; y += 7) {
    for (int x = -1000; x <= 1000; x += 13) {
      const float want = float(std::atan2(double(y), double(x)));
      EXPECT_NEAR(phase(float(y), float(x)), want, 4e-7f) << y << ", " << x;
    }
  }
}

TEST(Model, Constants) {
  // Compared for exact equality, not nearness; times 2π they give the wrap lengths of about 1875
  // mm and 1500 mm.
  EXPECT_EQ(kMMPerRad80, 298.41553f);
  EXPECT_EQ(kMMPerRad100, 238.73242f);
}

// paddedLUT repeats a table's last entry up to the minimum length and leaves longer tables alone:
// the 31-entry 100 MHz table gains a 32nd entry equal to its last (−30), while 39 and 50 entries
// keep their lengths.
TEST(Model, WigglingTablesPadded) {
  std::vector<std::int32_t> w39(39), w31(31);
  for (int i = 0; i < 39; i++) w39[std::size_t(i)] = i - 20;
  for (int i = 0; i < 31; i++) w31[std::size_t(i)] = -i;
  std::vector<float> lut80 = paddedLUT(w39, kMinLUT80), lut100 = paddedLUT(w31, kMinLUT100);
  ASSERT_EQ(lut80.size(), 39u);
  EXPECT_EQ(lut80.back(), 18);
  ASSERT_EQ(lut100.size(), 32u);
  EXPECT_EQ(lut100[30], -30);
  EXPECT_EQ(lut100[31], -30);
  EXPECT_EQ(paddedLUT(std::vector<std::int32_t>(50, 2), kMinLUT100).size(), 50u);
}

TEST(Model, TemperatureOffsets) {
  // The expected offsets below are a cubic in the temperature (40, with 40² = 1600), scaled by the
  // mm per radian of each frequency.
  const std::vector<float> d80 = {3.58724e-8f, 1.46942e-5f, 0.00270372f, 0.0950557f};
  const std::vector<float> d100 = {-8.06871e-8f, 1.67766e-5f, 0.00550856f, -0.178587f};
  const TempOffsets want = TemperatureOffsets(d80, d100, 40);
  // At 40 °C the defaults move the 80 MHz distance by about +6 mm and the
  // 100 MHz one by about −9 mm.
  EXPECT_NEAR(want.t80, 298.41553 * ((3.58724e-8 * 40 + 1.46942e-5) * 1600 + 0.00270372 * 40 - 0.0950557), 1e-3);
  EXPECT_NEAR(want.t100, 238.73242 * ((1.67766e-5 - 8.06871e-8 * 40) * 1600 + 0.00550856 * 40 - 0.178587), 1e-3);
  // A zero first coefficient in either set means both sets are missing.
  std::vector<float> zero = {0, 1, 1, 1}, other = {1, 1, 1, 1};
  // With either set missing the result equals that of d80 and d100 at the same temperature, so
  // these two sets act as the defaults.
  EXPECT_EQ(TemperatureOffsets(zero, other, 40), want);
  EXPECT_EQ(TemperatureOffsets(other, zero, 40), want);
  // A second 100 MHz coefficient written 1e5 times too large is scaled back.
  std::vector<float> big = d100;
  // 1.67766 is 1e5 times d100[1]; the result must still match the unscaled set within 1e-3.
  big[1] = 1.67766f;
  EXPECT_NEAR(TemperatureOffsets(d80, big, 40).t100, want.t100, 1e-3);
}

// Frames of one cycle from per-kind taps and a temperature code.
Cycle cycleOf(int w, int h, const cam::TapFunc& taps, int tempHigh = 1, int tempLow = 40) {
  // Frame k gets kind k, which orders the cycle 100N, 100S, 80N, 80S. Each raw frame is 2w × 2h
  // samples, twice the depth size each way, with the metadata written in at a stride of 2w. The
  // default temperature code (1, 40) reads as 25 °C in Pipeline.Arguments.
  std::array<Frame, 4> f;
  for (int k = 0; k < 4; k++) {
    std::vector<std::uint16_t> s = cam::SamplesFromTaps(w, h, cam::Kind(k), taps);
    cam::Metadata m = cam::MetadataFor(cam::Kind(k), k);
    m.TempHigh = tempHigh;
    m.TempLow = tempLow;
    cam::WriteMetadata(s, 2 * w, m);
    f[std::size_t(k)] = Frame{2 * w, 2 * h, std::move(s), {}};
  }
  return Cycle::Of(std::move(f[0]), std::move(f[1]), std::move(f[2]), std::move(f[3]));
}

// Builds the cycle at the scene's own size and with its temperature code.
Cycle cycleOf(const cam::SceneTaps& s) { return cycleOf(s.Width, s.Height, s.Func(), s.TempHigh, s.TempLow); }

// Throws rather than asserting, because gtest's ASSERT macros only work in functions that return
// void; the exception still fails the calling test.
std::unique_ptr<Pipeline> newPipeline(const Calibration& c, int w, int h) {
  auto p = NewPipeline(c, w, h);
  if (!p) throw std::runtime_error(std::string(p.error().Message()));
  return std::move(*p);
}

TEST(Pipeline, Arguments) {
  // Among these, a swapped pair, an empty size and a doubled size are each refused, with the size
  // in the message; 320×240 and 640×480 are the sizes the round trip accepts.
  for (auto [w, h] : {std::pair{640, 240}, {320, 480}, {0, 0}, {1280, 960}}) {
    auto p = NewPipeline(cam::NeutralCalibration(320, 240), w, h);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().Message(), fmt::format("dorix: unsupported depth size {}x{}", w, h));
  }
  Calibration broken = cam::NeutralCalibration(320, 240);
  // A 100 MHz fitting table one entry short also makes construction fail.
  broken.Fitting100.pop_back();
  EXPECT_FALSE(NewPipeline(broken, 320, 240));

  auto p = newPipeline(cam::NeutralCalibration(320, 240), 320, 240);
  const cam::TapFunc flat = [](cam::Kind, int, int) { return cam::Taps{500, 500, 500, 500}; };
  std::vector<std::uint16_t> out(320 * 240);
  // cycleOf takes a depth size and makes raw frames twice as large, so 640×480 yields the 1280×960
  // frames named in the message.
  Cycle small = cycleOf(640, 480, flat);
  auto r = p->Depth(small, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "dorix: 1280x960 frames do not match a 320x240 pipeline");

  Cycle good = cycleOf(320, 240, flat);
  std::vector<std::uint16_t> short_(320 * 240 - 1);
  r = p->Depth(good, short_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "dorix: output has 76799 values, want 76800");

  // The two frames keep the metadata of their own kinds, so after the swap the cycle no longer
  // reads as 100N/100S/80N/80S.
  Cycle swapped = good;
  std::swap(swapped.Frames[0], swapped.Frames[1]);
  r = p->Depth(swapped, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "dorix: frames are not a 100N/100S/80N/80S cycle");

  // On success Depth returns the temperature, and the default code (1, 40) reads as 25 °C.
  r = p->Depth(good, out);
  ASSERT_TRUE(r) << r.error();
  EXPECT_FLOAT_EQ(*r, 25);
}

// Single pixels of a flat scene at 1000 mm with some taps replaced; a
// replaced normal tap moves its shuffled partner by as much, so the phase
// stays that of the scene and only the amplitude or the saturation changes.
TEST(Pipeline, SaturationAndAmplitudeGate) {
  const int w = 320, h = 240;
  const Calibration calib = cam::NeutralCalibration(w, h);
  const cam::SceneTaps scene = cam::TapsForScene(calib, w, h, 25, std::vector<float>(std::size_t(w * h), 1000));
  using K = cam::Kind;
  struct Change {
    K kind;
    cam::Taps taps;  // replaced taps of the kind
    bool keepPhase;  // move the partner frame's taps by the same amounts
  };
  auto weak = [](K k) { return Change{k, {501, 500, 501, 500}, true}; };  // (A−D, C−B) = (1, 1): amplitude 2.22
  auto tapAt = [](K k, int tap) {
    cam::Taps t{500, 500, 500, 500};
    std::uint16_t* taps[] = {&t.A, &t.B, &t.C, &t.D};
    *taps[tap] = kSaturated;
    return Change{k, t, false};
  };
  // want is a depth value, or −1 for the scene's depth within 2 mm, or −2 for any value but 1. It
  // is 0 where the gate clears a pixel and 1 where a saturated tap marks it.
  struct {
    const char* name;
    std::vector<Change> changes;
    float gate;
    int want;  // -1: the scene's depth
  } cases[] = {
      {"weak 100N, gate 3", {weak(K::F100N)}, 3, 0},
      {"weak 100N, gate 2", {weak(K::F100N)}, 2, -1},
      {"weak 100N, gate off", {weak(K::F100N)}, 0, -1},
      {"weak 80S, gate 3", {weak(K::F80S)}, 3, 0},
      {"weak 80N, gate 3", {weak(K::F80N)}, 3, -1},  // not a gated frame
      {"80N tap B saturated", {tapAt(K::F80N, 1)}, 0, 1},
      {"100N tap D saturated, weak 100N", {tapAt(K::F100N, 3)}, 3, 1},
      {"80N saturated beats the gate", {tapAt(K::F80N, 0), weak(K::F100N)}, 3, 1},
      {"shuffled taps do not saturate", {tapAt(K::F80S, 2), tapAt(K::F100S, 0)}, 0, -2},
  };
  auto p = newPipeline(calib, w, h);
  p->Workers = 1;
  const int px = 100, py = 50;
  for (const auto& c : cases) {
    const cam::TapFunc base = scene.Func();
    const std::vector<Change> changes = c.changes;
    cam::TapFunc f = [&](K k, int x, int y) {
      cam::Taps t = base(k, x, y);
      // Only pixel (px, py) is changed; after each case its right neighbour must still read the
      // scene, which shows the change stayed local.
      if (x != px || y != py) return t;
      for (const Change& ch : changes) {
        const K partner = K(int(ch.kind) ^ 1);  // normal <-> shuffled of one frequency
        if (k == ch.kind) return ch.taps;
        if (k == partner && ch.keepPhase) {
          const cam::Taps was = base(ch.kind, x, y);
          // The int delta is added and cast back to 16 bits, so a negative delta subtracts.
          auto moved = [](std::uint16_t s, int by) { return std::uint16_t(s + by); };
          return cam::Taps{moved(t.A, ch.taps.A - was.A), moved(t.B, ch.taps.B - was.B), moved(t.C, ch.taps.C - was.C),
                           moved(t.D, ch.taps.D - was.D)};
        }
      }
      return t;
    };
    // The gate is set per case on the same pipeline; 0 turns it off.
    p->Filters.AmplitudeThreshold = c.gate;
    std::vector<std::uint16_t> out(std::size_t(w * h));
    ASSERT_TRUE(p->Depth(cycleOf(w, h, f), out)) << c.name;
    const int got = out[std::size_t(py * w + px)];
    if (c.want == -1) {
      EXPECT_NEAR(got, 1000, 2) << c.name;
    } else if (c.want == -2) {
      EXPECT_NE(got, 1) << c.name;
    } else {
      EXPECT_EQ(got, c.want) << c.name;
    }
    EXPECT_NEAR(out[std::size_t(py * w + px + 1)], 1000, 2) << c.name << ": neighbour";
  }
}

// Only the 100N frame shows in the IR image, since the other frames' taps of 7 never appear. Each
// value is half the sum of the four taps, rounded down: (5 + 2 + 1 + 0) >> 1 = 4 at (5, 2), and
// 4·1023 >> 1 = 2046 in column 3.
TEST(IRImage, SumOfTapsHalved) {
  const cam::TapFunc f = [](cam::Kind k, int x, int y) {
    if (k != cam::Kind::F100N) return cam::Taps{7, 7, 7, 7};
    if (x == 3) return cam::Taps{1023, 1023, 1023, 1023};
    return cam::Taps{std::uint16_t(x), std::uint16_t(y), 1, 0};
  };
  const Cycle c = cycleOf(320, 240, f);
  // Filled with 9 so that the expected zeros in rows 0 and 1 show those rows are written, not left
  // as they were.
  std::vector<std::uint16_t> ir(320 * 240, 9);
  ASSERT_TRUE(IRImage(c, ir));
  EXPECT_EQ(ir[320 * 0 + 5], 0);
  EXPECT_EQ(ir[320 * 1 + 5], 0);
  EXPECT_EQ(ir[320 * 2 + 5], (5 + 2 + 1) >> 1);
  EXPECT_EQ(ir[320 * 100 + 200], (200 + 100 + 1) >> 1);
  EXPECT_EQ(ir[320 * 100 + 3], 2046);
  // An output sized for 640×480 is refused: 307200 values against 76800.
  std::vector<std::uint16_t> wrong(640 * 480);
  auto r = IRImage(c, wrong);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "dorix: output has 307200 values, want 76800");
}

// A table with a box on it and, behind the table's far edge, a wall: depths
// from about 600 mm to 5000 mm, through several wraps of both frequencies.
std::vector<float> tableScene(int w, int h) {
  std::vector<float> d(std::size_t(w) * std::size_t(h));
  // s is 2 at width 320 and 1 at 640, so the per-pixel slopes double at the smaller size and both
  // sizes span the same depths.
  const float s = 640.0f / float(w);
  for (int y = 0; y < h; y++) {
    for (int x = 0; x < w; x++) {
      float z = 1400 + 1.6f * s * float(y - h / 2) + 0.3f * s * float(x - w / 2);  // tilted table
      // The top sixth is a wall whose depth ramps from 600 mm at the left edge toward 5000 mm at
      // the right.
      if (y < h / 6) z = 600 + 4400 * float(x) / float(w);                         // wall, a ramp of depths
      // The middle third each way is a box 320 mm nearer than the table's centre, with a gentler
      // tilt.
      if (x > w / 3 && x < 2 * w / 3 && y > h / 3 && y < 2 * h / 3) z = 1400 - 320 + 0.2f * s * float(x - w / 2);
      d[std::size_t(y) * std::size_t(w) + std::size_t(x)] = z;
    }
  }
  return d;
}

Calibration realistic(int w) {
  Calibration c = cam::KnownUnitCalibration(1, w);
  c.DepthOffset = -17;
  c.WigglingError100.pop_back();  // 30 values: padded to 32
  return c;
}

// Every row kernel this processor runs gives, bit for bit, the pixels of the
// per-pixel model: random taps with saturated and weak pixels, and corrections
// from ordinary to absurd (a bad calibration must still give the same value).
TEST(RowKernel, MatchesPerPixelModel) {
  constexpr float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  // off80 and off100 are the per-frequency offsets, depthOffset the added offset, gate the
  // amplitude gate, and fppnScale and lutScale set the range of the random per-pixel and wiggling
  // values. The infinite and NaN cases push those values through every stage, where the kernels
  // must still give DepthPixel's bits.
  struct {
    const char* name;
    float off80, off100, depthOffset, gate, fppnScale, lutScale;
    int lut80Len, lut100Len;
    // 640 is ten chunks of kDepthChunk; the last case's 150 is two chunks plus 22 pixels left for
    // the one-by-one path.
    int width = 640;
  } cases[] = {
      {"ordinary", 12, -31, 0, 0, 20, 8, 39, 32},
      {"gated", 12, -31, -5, 6, 20, 8, 39, 32},
      {"long tables", 0, 0, 3, 3, 0, 30, 150, 150},
      {"one-entry tables", -900, 700, 60000, 0, 500, 40, 1, 1},
      {"offsets past the range", 1e4f, -1e4f, -70000, 0, 3000, 200, 39, 32},
      {"huge corrections", 3e9f, -3e9f, 1e9f, 0, 1e12f, 1e9f, 39, 32},
      {"infinite offset", inf, -inf, 0, 0, 20, 8, 39, 32},
      {"not a number", nan, 0, nan, nan, 20, 8, 39, 32},
      {"width past whole chunks", 12, -31, 0, 3, 20, 8, 39, 32, 150},
  };
  // Raw frames are 2W × 2H samples, so H = 6 gives output rows 2 to 5, the rows DepthRow accepts.
  constexpr int H = 6;
  std::mt19937 rng(11);
  for (const auto& tc : cases) {
    const int W = tc.width;
    std::array<std::vector<std::uint16_t>, 4> frames;
    for (auto& f : frames) {
      f.resize(std::size_t(4 * W * H));
      for (auto& v : f) {
        // Out of every 1000 samples, 5 are saturated, 295 fall anywhere in 0..1023 and 700 within
        // 500..506.
        const std::uint32_t r = rng() % 1000;
        // Mostly a narrow band around mid-scale, so that gates and near-equal
        // taps (zero phase components) occur; some full-range and saturated.
        v = std::uint16_t(r < 5 ? kSaturated : (r < 300 ? rng() % 1024 : 500 + rng() % 7));
      }
    }
    std::uniform_real_distribution<float> unit(-1, 1), cosines(0.5f, 1);
    std::vector<float> fppn80(std::size_t(W * H)), fppn100(fppn80.size()), cos(fppn80.size());
    for (std::size_t i = 0; i < fppn80.size(); i++) {
      fppn80[i] = std::trunc(unit(rng) * tc.fppnScale);
      fppn100[i] = std::trunc(unit(rng) * tc.fppnScale);
      cos[i] = cosines(rng);
    }
    std::vector<float> lut80(std::size_t(tc.lut80Len)), lut100(std::size_t(tc.lut100Len));
    for (float& v : lut80) v = std::trunc(unit(rng) * tc.lutScale);
    for (float& v : lut100) v = std::trunc(unit(rng) * tc.lutScale);

    const DepthRowArgs a{.n100 = frames[0].data(), .s100 = frames[1].data(), .n80 = frames[2].data(),
                         .s80 = frames[3].data(), .width = W, .fppn80 = fppn80.data(), .fppn100 = fppn100.data(),
                         .cos = cos.data(), .lut80 = lut80.data(), .lut100 = lut100.data(),
                         .lut80Len = tc.lut80Len, .lut100Len = tc.lut100Len, .off80 = tc.off80,
                         .off100 = tc.off100, .depthOffset = tc.depthOffset, .gate = tc.gate};

    // want is recomputed for each row from DepthPixel before the kernel writes got. Only the first
    // five differences are reported, but diffs counts them all.
    std::vector<std::uint16_t> want(std::size_t(W), 0);
    for (RowKernel k : {RowKernel::Portable, RowKernel::SSE42, RowKernel::AVX2}) {
      if (!RowKernelAvailable(k)) continue;
      std::vector<std::uint16_t> got(std::size_t(W), 0);
      int diffs = 0, computed = 0;
      for (int y = 2; y < H; y++) {
        for (int x = 0; x < W; x++) want[std::size_t(x)] = DepthPixel(a, y, x);
        DepthRow(k, a, y, got.data());
        for (int x = 0; x < W; x++) {
          // Values above 1 are real depths, since 0 and 1 mark cleared and saturated pixels. The
          // ordinary case must give more than a row's worth of them, or the comparison would
          // mostly be between markers.
          computed += want[std::size_t(x)] > 1;
          if (got[std::size_t(x)] != want[std::size_t(x)] && diffs++ < 5) {
            ADD_FAILURE() << tc.name << ", kernel " << int(k) << ", pixel (" << x << ", " << y
                          << "): " << got[std::size_t(x)] << ", want " << want[std::size_t(x)];
          }
        }
      }
      EXPECT_EQ(diffs, 0) << tc.name;
      if (std::string_view(tc.name) == "ordinary") {
        EXPECT_GT(computed, W) << "too few depths to compare";
      }
    }
  }
  // BestRowKernel must name a kernel this processor can run.
  EXPECT_TRUE(RowKernelAvailable(BestRowKernel()));
}

struct RoundTripCase {
  const char* name;
  int w, h;
  bool realistic;
  float celsius;
};

class RoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

// Scene → taps (the inverse model) → raw frames → depth reads the scene back.
TEST_P(RoundTrip, ReadsSceneBack) {
  const RoundTripCase& tc = GetParam();
  const int w = tc.w, h = tc.h;
  const Calibration calib = tc.realistic ? realistic(w) : cam::NeutralCalibration(w, h);
  if (tc.realistic) {
    ASSERT_LT(*std::min_element(calib.WigglingError80.begin(), calib.WigglingError80.end()), 0);
  }
  std::vector<float> scene = tableScene(w, h);
  // One saturated pixel sits near the left edge of the middle row, the other in the last column
  // three rows from the bottom.
  const std::size_t sat1 = std::size_t(h / 2) * std::size_t(w) + 7,
                    sat2 = std::size_t(h - 3) * std::size_t(w) + std::size_t(w - 1);
  scene[sat1] = cam::kSaturate;
  scene[sat2] = cam::kSaturate;
  const cam::SceneTaps taps = cam::TapsForScene(calib, w, h, tc.celsius, scene);
  Cycle c = cycleOf(taps);
  // A repaired tear in the 80 MHz shuffled frame: raw rows 100 to 103 and the
  // first half of raw row 104.
  auto torn = std::make_shared<Frame>(c[3]);
  // Gap counts raw samples, 2w to a raw row: it runs from the start of raw row 100 to w samples
  // into raw row 104. The checks below expect this as depth rows 50 and 51 and the left half of
  // row 52 reading 0.
  torn->Gap = {100 * 2 * w, 104 * 2 * w + w};
  c.Frames[3] = torn;

  auto p = newPipeline(calib, w, h);
  // The mode's default gate: 3 at width 320, 6 at 640.
  p->Filters.AmplitudeThreshold = SDKFilters(w).AmplitudeThreshold;
  // The same cycle must give identical images with 1 worker, with 8 workers, and with the portable
  // kernel when another kernel was chosen.
  std::vector<std::uint16_t> one(std::size_t(w) * std::size_t(h)), eight(one.size());
  p->Workers = 1;
  auto t = p->Depth(c, one);
  ASSERT_TRUE(t) << t.error();
  // Depth returns the temperature read from the code that cycleOf wrote into the frames, which is
  // the one the scene was rendered at.
  EXPECT_NEAR(*t, tc.celsius, 0.1);
  p->Workers = 8;
  ASSERT_TRUE(p->Depth(c, eight));
  EXPECT_TRUE(one == eight) << "1 and 8 workers disagree";
  if (p->Kernel != RowKernel::Portable) {
    std::vector<std::uint16_t> portable(one.size());
    p->Kernel = RowKernel::Portable;
    ASSERT_TRUE(p->Depth(c, portable));
    EXPECT_TRUE(one == portable) << "the portable row kernel disagrees";
  }

  int bad = 0, unreachable = 0;
  double worst = 0;
  for (int y = 0; y < h; y++) {
    for (int x = 0; x < w; x++) {
      const std::size_t i = std::size_t(y) * std::size_t(w) + std::size_t(x);
      const bool gap = y == 50 || y == 51 || (y == 52 && x < w / 2);
      std::uint16_t want;
      // Rows 0 and 1 and the torn rows read 0, and saturated pixels read 1. Everywhere else the
      // depth must be within 2 mm plus the pixel's Miss.
      if (y < 2 || gap) {
        want = 0;
      } else if (scene[i] == cam::kSaturate) {
        want = 1;
      } else {
        // Where the calibration cannot reach the scene's depth, the camera
        // reads the nearest depth it can.
        const double err = double(one[i]) - double(scene[i]), slack = taps.Miss[i];
        // Miss is the extra error allowed where the calibration cannot reach the scene. More than
        // half a millimetre counts the pixel as unreachable, and such pixels must stay under 1% of
        // the image.
        if (slack > 0.5) unreachable++;
        // worst is the largest error beyond that allowance, recorded as a test property rather
        // than checked.
        worst = std::max(worst, std::fabs(err) - slack);
        if (std::fabs(err) > 2 + slack && bad++ < 10)
          ADD_FAILURE() << "pixel (" << x << ", " << y << "): " << one[i] << ", scene " << scene[i];
        continue;
      }
      if (one[i] != want && bad++ < 10)
        ADD_FAILURE() << "pixel (" << x << ", " << y << "): " << one[i] << ", want " << want;
    }
  }
  EXPECT_EQ(bad, 0);
  EXPECT_LT(unreachable, w * h / 100);
  RecordProperty("worst_mm", std::to_string(worst));
  RecordProperty("unreachable", unreachable);
}

// Both depth modes with the neutral calibration, and the realistic calibration at 40 °C in both
// modes and at 5 °C.
INSTANTIATE_TEST_SUITE_P(Modes, RoundTrip,
                         ::testing::Values(RoundTripCase{"Neutral320", 320, 240, false, 25},
                                           RoundTripCase{"Neutral640", 640, 480, false, 25},
                                           RoundTripCase{"Realistic320At40C", 320, 240, true, 40},
                                           RoundTripCase{"Realistic640At40C", 640, 480, true, 40},
                                           RoundTripCase{"Realistic320At5C", 320, 240, true, 5}),
                         [](const auto& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace dorix
