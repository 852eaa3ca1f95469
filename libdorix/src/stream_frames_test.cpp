// The simulated camera's frames as the program reads them: its own frames
// decode with the right metadata and assemble into cycles, a torn transfer is
// found torn, and frames of the shared raw-frame synthesiser pass through the
// library byte for byte.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "dorix/assembler.h"
#include "dorix/frames.h"
#include "libdorix/include/dorix.h"
#include "libdorix/src/sim/sim_test_support.h"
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

}  // namespace
}  // namespace libdorix
