// The simulated camera's frames as the program reads them: its own frames
// decode with the right metadata and assemble into cycles, a torn transfer is
// found torn, and frames of the shared raw-frame synthesiser pass through the
// library byte for byte, and the pipeline reads the simulated scene back where
// it stands.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "dorix/assembler.h"
#include "dorix/frames.h"
#include "dorix/pipeline.h"
#include "libdorix/include/dorix.h"
#include "libdorix/src/sim/raw_frames.h"
#include "libdorix/src/sim/sim_test_support.h"
#include "testing/camera/known_units.h"
#include "testing/camera/raw_frames.h"

namespace libdorix {
namespace {

constexpr uint32_t kWidth = 1280, kHeight = 960, kBytes = kWidth * 2 * kHeight;

class SimulatedFrames : public ::testing::Test {
 protected:
  void SetUp() override {
    scene_ = sim::InstallCamera([](sim::SimCameraConfig& c) { c.stream.manual = true; });
    ASSERT_EQ(dorix_open(0, &handle_), 0);
    ASSERT_EQ(dorix_start(handle_, kWidth, kHeight, 0), 0);
  }
  void TearDown() override { dorix_close(handle_); }

  void deliver(std::vector<sim::SimDelivery> deliveries) {
    for (auto& d : deliveries) scene_.camera().video().deliver(std::move(d));
    ASSERT_TRUE(scene_.camera().video().waitIdle());
  }

  std::vector<uint8_t> read(DorixFrameInfo& info) {
    std::vector<uint8_t> bytes(kBytes);
    EXPECT_EQ(dorix_read_frame(handle_, bytes.data(), kBytes, 0, &info), static_cast<int32_t>(kBytes));
    return bytes;
  }

  sim::InstalledScene scene_;
  DorixHandle handle_ = nullptr;
};

TEST_F(SimulatedFrames, DecodeAndAssembleIntoCyclesAndATornFrameIsFound) {
  dorix::Assembler assembler;
  deliver(std::vector<sim::SimDelivery>(8));
  for (uint64_t i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    DorixFrameInfo info{};
    auto bytes = read(info);
    EXPECT_LT(info.StaleSamples, 16u);
    auto frame = dorix::DecodeFrame(bytes, kWidth, kHeight);
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->Counter(), static_cast<int>(i));
    EXPECT_EQ(frame->Shuffled(), i % 2 == 1);
    EXPECT_EQ(frame->FrequencyMHz(), i % 4 < 2 ? 100 : 80);
    EXPECT_NEAR(dorix::SensorTemperature(*frame), 35.0, 0.5);
    assembler.Push(std::move(*frame), info.Sequence);
  }
  EXPECT_EQ(assembler.Stats().Cycles, 2);
  EXPECT_EQ(assembler.Stats().Torn, 0);

  sim::SimDelivery torn;
  torn.torn = true;
  deliver({torn});
  DorixFrameInfo info{};
  auto bytes = read(info);
  EXPECT_EQ(info.StaleSamples, 16384u) << "the last third is the previous frame's";
  auto frame = dorix::DecodeFrame(bytes, kWidth, kHeight);
  ASSERT_TRUE(frame.has_value());
  assembler.Push(std::move(*frame), info.Sequence);
  EXPECT_EQ(assembler.Stats().Torn, 1);
}

// The return follows the integration register as the program writes it: the
// infrared picture of the box top grows in proportion until the taps clip,
// where the pipeline reads the top as saturated, and the depth varies less
// from frame to frame the stronger the return.
TEST_F(SimulatedFrames, ReturnFollowsTheIntegrationTime) {
  const auto calib = zenu::testing::camera::KnownUnitCalibration(0, 640);
  auto pipeline = dorix::NewPipeline(calib, 640, 480);
  ASSERT_TRUE(pipeline.has_value());
  (*pipeline)->Workers = 1;
  // The default box's top: the middle of the picture.
  const auto onTop = [](std::size_t i) {
    const std::size_t x = i % 640, y = i / 640;
    return x >= 250 && x < 390 && y >= 200 && y < 280;
  };
  struct Seen {
    double ir = 0, spread = 0;  // the top's mean infrared and depth spread over cycles, mm
    std::size_t saturated = 0;  // top pixels read saturated in the last cycle
  };
  const auto look = [&](uint16_t integration) {
    SCOPED_TRACE(integration);
    Seen seen;
    EXPECT_EQ(dorix_set_integration(handle_, integration), 0);
    dorix::Assembler assembler;
    std::vector<std::vector<uint16_t>> depths;
    for (int k = 0; k < 5 * 4; ++k) {
      deliver({sim::SimDelivery{}});
      DorixFrameInfo info{};
      auto frame = dorix::DecodeFrame(read(info), kWidth, kHeight);
      EXPECT_TRUE(frame.has_value());
      if (!frame) return seen;
      auto cycle = assembler.Push(std::move(*frame), info.Sequence);
      if (!cycle) continue;
      std::vector<uint16_t> depth(640 * 480), ir(640 * 480);
      EXPECT_TRUE((*pipeline)->Depth(*cycle, depth).has_value());
      EXPECT_TRUE(dorix::IRImage(*cycle, ir).has_value());
      double sum = 0;
      std::size_t n = 0;
      seen.saturated = 0;
      for (std::size_t i = 0; i < ir.size(); ++i) {
        if (!onTop(i)) continue;
        sum += ir[i];
        ++n;
        seen.saturated += depth[i] == 1;
      }
      seen.ir = sum / static_cast<double>(n);
      depths.push_back(std::move(depth));
    }
    // The mean over the top of each pixel's largest less smallest depth.
    double spread = 0;
    std::size_t n = 0;
    for (std::size_t i = 0; i < 640 * 480; ++i) {
      if (!onTop(i) || depths.front()[i] <= 1) continue;
      uint16_t lo = 65535, hi = 0;
      for (const auto& d : depths) lo = std::min(lo, d[i]), hi = std::max(hi, d[i]);
      spread += hi - lo;
      ++n;
    }
    seen.spread = n == 0 ? 0 : spread / static_cast<double>(n);
    return seen;
  };
  const Seen at12 = look(12), at3 = look(3), at6 = look(6), at28 = look(28);
  EXPECT_GT(at12.ir, 700);
  EXPECT_LT(at12.ir, 1000) << "the default scene starts bright but below where auto exposure steps down";
  EXPECT_NEAR(at6.ir / at12.ir, 0.5, 0.02);
  EXPECT_NEAR(at3.ir / at12.ir, 0.25, 0.02);
  EXPECT_EQ(at3.saturated + at6.saturated + at12.saturated, 0u);
  EXPECT_GT(at28.saturated, 140u * 80u * 9 / 10) << "the top's taps clip at the longest integration time";
  EXPECT_GT(at3.spread, at6.spread);
  EXPECT_GT(at6.spread, at12.spread);
}

TEST_F(SimulatedFrames, SharedSynthesiserFramesPassThroughByteForByte) {
  namespace camera = zenu::testing::camera;
  auto samples = camera::TexturedSamples(kWidth, kHeight, 7);
  camera::WriteMetadata(samples, kWidth, camera::MetadataFor(camera::Kind::F80S, 3));
  sim::SimDelivery padded;
  padded.bytes = camera::EncodeSamples(samples, 7);
  padded.pitch = kWidth * 2 + 64;
  deliver({padded});
  DorixFrameInfo info{};
  auto bytes = read(info);
  EXPECT_EQ(bytes, padded.bytes);
  auto frame = dorix::DecodeFrame(bytes, kWidth, kHeight);
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->Counter(), 3);
  EXPECT_EQ(frame->FrequencyMHz(), 80);
  EXPECT_TRUE(frame->Shuffled());
}

// A wide flat target whose corners lie near the picture's edges, where the
// lens bends the rays most, is read back where the simulator placed it: the
// pipeline places each depth on the lens's undistorted ray, so the scene has
// to be drawn along the same rays for its sides to come back in place.
TEST(SimulatedScene, WideFlatTargetReadsBackAtThePicturesEdges) {
  struct Case {
    double length, width, a, b, yaw_deg;
  };
  constexpr double kTable = 800, kThick = 50, kTop = kTable - kThick;
  const Case cases[] = {
      {900, 640, 0, 0, 0},     // corners about 0.6 and 0.43 off axis across and down
      {860, 560, 0, 0, 10},    // turned: its corners at other heights of the picture
      {700, 500, -60, 40, 0},  // off centre, towards the top left corner
  };
  const auto calib = zenu::testing::camera::KnownUnitCalibration(0, 640);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.length << " x " << c.width << " at " << c.a << ", " << c.b << " turned "
                                    << c.yaw_deg);
    sim::FrameScene scene;
    scene.table_mm = kTable;
    scene.box.reset();
    scene.placed = sim::TableBox{.length = c.length, .width = c.width, .height = kThick, .a = c.a, .b = c.b,
                                 .yaw_deg = c.yaw_deg};
    scene.temporal_noise = false;
    dorix::Assembler assembler;
    std::optional<dorix::Cycle> cycle;
    for (uint64_t i = 0; i < 4; ++i) {
      std::vector<uint8_t> bytes(size_t{kWidth} * 2 * kHeight);
      sim::SynthesizeRawFrame(kWidth, kHeight, i, scene, bytes);
      auto frame = dorix::DecodeFrame(bytes, kWidth, kHeight);
      ASSERT_TRUE(frame.has_value());
      cycle = assembler.Push(std::move(*frame), i);
    }
    ASSERT_TRUE(cycle.has_value());
    auto pipeline = dorix::NewPipeline(calib, 640, 480);
    ASSERT_TRUE(pipeline.has_value());
    (*pipeline)->Workers = 1;
    std::vector<uint16_t> depth(640 * 480);
    auto read = (*pipeline)->Depth(*cycle, depth);
    ASSERT_TRUE(read.has_value()) << read.error().Message();
    std::vector<dorix::DXPointCloudData> cloud(depth.size());
    ASSERT_TRUE((*pipeline)->PointCloud(depth, cloud, false).has_value());

    // The target's top in its own axes: s along its length, t across.
    const double yaw = c.yaw_deg * std::numbers::pi / 180;
    const auto own = [&](double x, double y) {
      const double dx = x - c.a, dy = y - c.b;
      return std::pair{dx * std::cos(yaw) + dy * std::sin(yaw), -dx * std::sin(yaw) + dy * std::cos(yaw)};
    };
    double nearest[4] = {1e9, 1e9, 1e9, 1e9};
    int onTop = 0;
    for (const auto& p : cloud) {
      if (p.Z == 0 || std::abs(p.Z - kTop) > 2) continue;
      ++onTop;
      const auto [s, t] = own(p.X, p.Y);
      ASSERT_LE(std::abs(s), c.length / 2 + 1) << "a point of the top at " << p.X << ", " << p.Y;
      ASSERT_LE(std::abs(t), c.width / 2 + 1) << "a point of the top at " << p.X << ", " << p.Y;
      int k = 0;
      for (const double cs : {-1.0, 1.0}) {
        for (const double ct : {-1.0, 1.0}) {
          nearest[k] = std::min(nearest[k], std::hypot(s - cs * c.length / 2, t - ct * c.width / 2));
          ++k;
        }
      }
    }
    EXPECT_GT(onTop, 1000);
    // Points lie about 2 mm apart there: the top's own points reach each
    // corner to within a point's spacing.
    for (const double d : nearest) EXPECT_LT(d, 3.0);
  }
}

}  // namespace
}  // namespace libdorix
