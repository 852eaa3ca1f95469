// The coordinator end to end: the library copy the program carries, written
// out and loaded, over its simulated camera, on the real clock.
#include <gtest/gtest.h>

#include "agent/dimension/coordinator.h"
#include "testing/camera/known_units.h"
#include "testing/eventually.h"
#include "testing/scene/sim_coordinator.h"

namespace zenu::dimension {
namespace {

using zenu::testing::SimCamera;

// The camera's own still scene of a bare table at 800 mm: its frame-to-frame
// noise gives the calibration its fresh frames.
TEST(CoordinatorCamera, ConnectsCalibratesAndReconnectsAfterAnUnplug) {
  SimCamera sim(R"({"table_mm": 800})");
  auto c = zenu::testing::SimCoordinator(sim);

  ASSERT_FALSE(c->Connect()) << ::testing::PrintToString(c->GetLogs());
  Status st = c->GetStatus();
  EXPECT_TRUE(st.Connected);
  EXPECT_EQ(st.ErrorCode, "");
  const auto logs = c->GetLogs();
  ASSERT_GE(logs.size(), 2u);
  EXPECT_EQ(logs.back().substr(11), "Sensor connected successfully");

  auto cal = c->Calibrate();
  ASSERT_TRUE(cal) << cal.error() << ::testing::PrintToString(c->GetLogs());
  ASSERT_NE(*cal, nullptr);
  EXPECT_NE((*cal)->Status, "error") << (*cal)->Message;
  EXPECT_NEAR((*cal)->TableDistanceMM, 800, 2);
  st = c->GetStatus();
  EXPECT_TRUE(st.Calibrated);
  EXPECT_EQ(st.Calibration, *cal);

  // Unplugged and disconnected, then plugged in again: the connection comes back.
  sim.control(R"({"op": "unplug"})");
  c->Disconnect();
  st = c->GetStatus();
  EXPECT_FALSE(st.Connected);
  EXPECT_FALSE(st.Calibrated);
  sim.control(R"({"op": "replug"})");
  ASSERT_FALSE(c->Connect()) << ::testing::PrintToString(c->GetLogs());
  st = c->GetStatus();
  EXPECT_TRUE(st.Connected);
  EXPECT_EQ(st.ErrorCode, "");
  c->Shutdown();
  EXPECT_FALSE(c->IsConnected());
}

// The live loop end to end: a box placed on the calibrated table is measured
// steady at the size the simulator draws; an unplugged camera ends the loop.
TEST(CoordinatorCamera, MeasuresAPlacedBoxAndLosesTheCameraWhenUnplugged) {
  SimCamera sim(R"({"table_mm": 800})");
  auto c = zenu::testing::SimCoordinator(sim);
  auto cal = zenu::testing::ConnectAndCalibrate(*c);
  ASSERT_TRUE(cal && *cal && (*cal)->Status != "error") << ::testing::PrintToString(c->GetLogs());

  // The simulator's box: its top covers the pixels whose centres fall in the
  // middle 30 % of the columns and 25 % of the rows, 150 mm above the table.
  sim.control(R"({"op": "place_box", "x": 0.5, "y": 0.5, "width": 0.3, "length": 0.25, "height_mm": 150})");
  const auto k = zenu::testing::camera::KnownUnitCalibration(0, 640);
  const double top = 800 - 150;
  const double across = 0.3 * 640 / k.Fx * top;
  const double along = 0.25 * 480 / k.Fy * top;
  const double longer = std::max(across, along), shorter = std::min(across, along);

  // The brighter box makes auto exposure step down a few times, and each step
  // starts the frames afresh; on a loaded machine the simulator may also fall
  // behind. A not_stable answer is asked again.
  Result<MeasurementPtr> r;
  for (int attempt = 0; attempt < 8; ++attempt) {
    r = c->Measure();
    if ((r ? (*r)->ErrorCode : ErrorCode(r.error())) != "not_stable") break;
  }
  ASSERT_TRUE(r) << r.error() << ::testing::PrintToString(c->GetLogs());
  const MeasurementResult& m = **r;
  ASSERT_EQ(m.Status, "ok") << m.ErrorCode << ": " << m.Message;
  EXPECT_NEAR(m.LengthMM, longer, 5);
  EXPECT_NEAR(m.WidthMM, shorter, 5);
  EXPECT_NEAR(m.HeightMM, 150, 5);
  EXPECT_GT(c->LiveFPS(), 0);

  // Unplugged: the loop gives up by itself after its failed captures.
  sim.control(R"({"op": "unplug"})");
  ASSERT_TRUE(zenu::testing::Eventually([&] { return c->GetStatus().ErrorCode == "no_camera"; }, std::chrono::seconds(30)))
      << ::testing::PrintToString(c->GetLogs());
  const Status st = c->GetStatus();
  EXPECT_FALSE(st.Connected);
  EXPECT_TRUE(st.Calibrated);
  EXPECT_EQ(st.Calibration, *cal);
  EXPECT_EQ(ErrorCode(c->Measure().error()), "no_camera");
  c->Shutdown();
}

}  // namespace
}  // namespace zenu::dimension
