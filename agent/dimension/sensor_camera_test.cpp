// The sensor end to end: the library copy the program carries, written out
// and loaded, over its simulated camera, on the real clock.
#include "agent/dimension/sensor_camera.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "agent/dimension/errors.h"
#include "testing/camera/known_units.h"
#include "testing/eventually.h"
#include "testing/scene/sim_camera.h"

namespace zenu::dimension {
namespace {

namespace cam = zenu::testing::camera;
using namespace std::chrono_literals;
using zenu::testing::Eventually;

using zenu::testing::SimCamera;

struct Lines {
  LogFunc func() {
    return [this](const std::string& s) {
      std::lock_guard lock(mu);
      lines.push_back(s);
    };
  }
  std::vector<std::string> get() {
    std::lock_guard lock(mu);
    return lines;
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

// The frame's cloud is a bare table at 800 mm: nearly every pixel has depth,
// and 99 % of those lie within 2 mm of it.
void expectTableAt800(Sensor& sensor, const CapturedFrame& f) {
  auto cloud = sensor.DepthToPointCloud(f);
  ASSERT_TRUE(cloud) << cloud.error();
  size_t points = 0, near800 = 0;
  for (const auto& p : *cloud) {
    if (p.Z == 0) continue;
    points++;
    near800 += std::abs(p.Z - 800) <= 2;
  }
  EXPECT_GT(points, size_t(640 * 480 * 9 / 10));
  EXPECT_GE(near800, points * 99 / 100) << "of " << points;
}

// The next fresh frame, waiting for the camera (bounded).
Result<CapturedFrame> nextFresh(Sensor& s) {
  Result<CapturedFrame> f = Fail(zenu::Error::New("no fresh frame in time"));
  Eventually(
      [&] {
        f = s.CaptureFresh();
        return f || !(f.error() == ErrNoNewFrame);
      },
      30s);
  return f;
}

TEST(SensorCamera, OpensMeasuresTheTableAndReconnects) {
  SimCamera sim;
  ASSERT_EQ(sim.written, "");
  Sensor sensor(sim.library(), SensorOptions{.ExecutableDir = sim.exe.path()});
  // Without the time filter, which would smooth the table's steps away.
  sensor.Filters = DefaultFilterConfig();
  sensor.Filters.time_enabled = false;
  Lines log;
  ASSERT_FALSE(sensor.Init(log.func())) << ::testing::PrintToString(log.get());

  const auto lines = log.get();
  ASSERT_EQ(lines.size(), 7u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "Initializing sensor (dorix)...");
  EXPECT_TRUE(lines[1].starts_with("libdorix ")) << lines[1];
  EXPECT_EQ(lines[2], "Camera CS20 2222:0002, calibration from camera EEPROM (serial " +
                          cam::KnownUnitCalibration(0, 640).SerialNumber + "), resolution 640x480");
  EXPECT_EQ(lines[3], "Filters: [Median(k=3,iter=1) Amplitude(t=6)]");
  EXPECT_EQ(lines[4], "Warming up (waiting for valid frames)...");
  EXPECT_TRUE(lines[5].starts_with("Warm-up complete (")) << lines[5];
  EXPECT_EQ(lines[6], "Sensor ready!");
  EXPECT_EQ(sensor.Width, 640);
  EXPECT_EQ(sensor.Height, 480);

  auto fresh = nextFresh(sensor);
  ASSERT_TRUE(fresh) << fresh.error();
  expectTableAt800(sensor, *fresh);
  // The attempt budget is paced for a camera at full rate, which the test's
  // reserved processors give the simulated one: one try.
  auto avg = sensor.CaptureAveraged(3);
  ASSERT_TRUE(avg) << avg.error();
  expectTableAt800(sensor, *avg);

  ASSERT_FALSE(sensor.SetIntegralTime(500));
  auto t = sensor.IntegralTime();
  ASSERT_TRUE(t) << t.error();
  EXPECT_NEAR(*t, 500, 5);

  // Unplugged: captures read as no camera.
  sim.control(R"({"op": "unplug"})");
  zenu::Error lost;
  ASSERT_TRUE(Eventually(
      [&] {
        auto f = sensor.CaptureFrame();
        if (!f) lost = f.error();
        return !f;
      },
      30s));
  EXPECT_TRUE(Is(lost, ErrNoCamera)) << lost;

  // Plugged in again: closing and opening works.
  sim.control(R"({"op": "replug"})");
  sensor.Close();
  Lines again;
  ASSERT_FALSE(sensor.Init(again.func())) << ::testing::PrintToString(again.get());
  EXPECT_TRUE(sensor.Running);
  auto after = nextFresh(sensor);
  ASSERT_TRUE(after) << after.error();
  expectTableAt800(sensor, *after);
  sensor.Close();
}

// The camera's own still scene, with every filter the sensor starts with (the
// time filter too): its noise makes every capture a new depth image, so fresh
// and averaged captures run back to back.
TEST(SensorCamera, StillSceneGivesFreshFrames) {
  SimCamera sim(R"({"table_mm": 800})");
  Sensor sensor(sim.library(), SensorOptions{.ExecutableDir = sim.exe.path()});
  sensor.Filters = DefaultFilterConfig();
  ASSERT_TRUE(sensor.Filters.time_enabled);
  Lines log;
  ASSERT_FALSE(sensor.Init(log.func())) << ::testing::PrintToString(log.get());
  for (int i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    auto f = nextFresh(sensor);
    ASSERT_TRUE(f) << f.error();
    expectTableAt800(sensor, *f);
  }
  auto avg = sensor.CaptureAveraged(5);
  ASSERT_TRUE(avg) << avg.error();
  sensor.Close();
}

}  // namespace
}  // namespace zenu::dimension
