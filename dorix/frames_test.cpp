/*
 * Checks byte-pair decoding, rejection of wrong sizes, a round trip through a synthesised camera
 * stream, and the temperature fallbacks, each over a table of cases.
 */
#include "dorix/frames.h"

#include <gtest/gtest.h>

#include "testing/camera/raw_frames.h"

namespace dorix {
namespace {

namespace cam = zenu::testing::camera;

TEST(DecodeFrame, BytePairsToSamples) {
  struct {
    std::uint8_t b0, b1;
    std::uint16_t want;
  } cases[] = {
      {0xFF, 0x03, 1023}, {0x80, 0xFE, 514}, {0x00, 0x01, 1}, {0x00, 0xFC, 0}, {0x01, 0x00, 4}, {0xFF, 0xFF, 1023},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> bytes(2 * 4 * 2, 0);
    // With two bytes per sample, bytes 10 and 11 form sample 5 of the 4x2 grid.
    bytes[10] = c.b0;  // sample 5
    bytes[11] = c.b1;
    auto f = DecodeFrame(bytes, 4, 2);
    ASSERT_TRUE(f) << f.error().Message();
    EXPECT_EQ(f->Samples[5], c.want) << int(c.b0) << "," << int(c.b1);
    EXPECT_EQ(f->Samples.size(), 8u);
    EXPECT_EQ(f->Gap, SampleRange{});
  }
}

// Non-positive sizes fail even when the byte count matches: -1x-1 wants 2 bytes, gets 2, and is
// still rejected.
TEST(DecodeFrame, WrongSize) {
  struct {
    std::size_t bytes;
    int w, h;
    const char* want;
  } cases[] = {
      {614399, 640, 480, "dorix: frame has 614399 bytes, want 614400 for 640x480"},
      {614400, 1280, 960, "dorix: frame has 614400 bytes, want 2457600 for 1280x960"},
      {0, 0, 0, "dorix: frame has 0 bytes, want 0 for 0x0"},
      {2, -1, -1, "dorix: frame has 2 bytes, want 2 for -1x-1"},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> bytes(c.bytes);
    auto f = DecodeFrame(bytes, c.w, c.h);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().Message(), c.want);
  }
}

// A synthesised frame decodes to its samples and metadata, whatever noise sits
// in the unused bits.
TEST(DecodeFrame, SynthesisedFrameRoundTrip) {
  cam::StreamOptions o;
  o.Taps = [](cam::Kind k, int x, int y) {
    // The third tap is always 1023, the saturated value checked at the end of each case.
    return cam::Taps{std::uint16_t((x + y) % 1000), std::uint16_t(int(k) * 100 + 3), 1023, std::uint16_t(y % 7)};
  };
  o.StartPhase = 2;
  cam::RawStream s(o);
  struct {
    std::uint64_t i;
    int mhz;
    bool shuffled;
  } cases[] = {{0, 80, false}, {1, 80, true}, {2, 100, false}, {3, 100, true}, {260, 80, false}};
  for (const auto& c : cases) {
    auto f = DecodeFrame(s.Bytes(c.i), 640, 480);
    ASSERT_TRUE(f) << f.error().Message();
    EXPECT_EQ(f->Samples, s.Samples(c.i));
    // The counter keeps only 8 bits, so frame 260 reads 4.
    EXPECT_EQ(f->Counter(), int(c.i & 0xFF));
    EXPECT_EQ(f->FrequencyMHz(), c.mhz);
    EXPECT_EQ(f->Shuffled(), c.shuffled);
    EXPECT_EQ(SensorTemperature(*f), 25.0f);
    EXPECT_EQ(f->Samples[3 * 640 + 2], 1023);  // saturated C tap of pixel (1, 1)
  }
}

TEST(Frame, SensorTemperature) {
  struct {
    int high, low, whole, fraction;
    float want;
  } cases[] = {
      {1, 40, 0, 0, 25.0f},
      {1, 67, 0, 0, float(25.0 + 27 * 5.0 / 27)},  // code 323: 30 °C
      {0, 0, 41, 128, 41.5f},                      // about −29.8: the fallback
      {0, 0, 90, 0, 30.0f},                        // fallback out of range too
      {255, 255, 20, 64, 20.25f},                  // far above 80
      {0, 242, 0, 0, float(25.0 + (242 - 296) * 5.0 / 27)},  // exactly −10 is usable
  };
  for (const auto& c : cases) {
    // One 640-wide row of samples holds every metadata index up to 190; the other rows stay zero.
    std::vector<std::uint16_t> s(640 * 4, 0);
    cam::Metadata m;
    m.TempHigh = c.high;
    m.TempLow = c.low;
    m.TempWhole = c.whole;
    m.TempFraction = c.fraction;
    cam::WriteMetadata(s, 640, m);
    Frame f{640, 4, s, {}};
    // Code 1*256+40 = 296 gives 25 °C; code 242 gives exactly -10, the lowest usable value; codes
    // 0 and 65535 fall outside the range and use the whole/fraction fallback.
    EXPECT_FLOAT_EQ(SensorTemperature(f), c.want) << c.high << "," << c.low;
  }
}

}  // namespace
}  // namespace dorix
