// The coordinator end to end: the library copy the program carries, written
// out and loaded, over its simulated camera, on the real clock.
#include <gtest/gtest.h>

#include "agent/dimension/coordinator.h"
#include "testing/scene/sim_camera.h"

namespace zenu::dimension {
namespace {

using zenu::testing::SimCamera;

// The camera's own still scene of a bare table at 800 mm: its frame-to-frame
// noise gives the calibration its fresh frames.
TEST(CoordinatorCamera, ConnectsCalibratesAndReconnectsAfterAnUnplug) {
  SimCamera sim(R"({"table_mm": 800})");
  Coordinator::Options o;
  o.library = sim.library();
  o.executableDir = sim.exe.path();
  auto c = NewCoordinator(std::move(o));
  FilterConfig filters = DefaultFilterConfig();
  filters.time_enabled = false;
  c->SetFilters(filters);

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

}  // namespace
}  // namespace zenu::dimension
