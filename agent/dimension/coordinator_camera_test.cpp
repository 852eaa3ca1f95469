// The coordinator end to end: the library copy the program carries, written
// out and loaded, over its simulated camera, on the real clock.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <regex>

#include "agent/dimension/coordinator.h"
#include "base/file.h"
#include "base/json_value.h"
#include "testing/camera/known_units.h"
#include "testing/eventually.h"
#include "testing/scene/sim_coordinator.h"
#include "testing/tempdir.h"
#include "testing/webhook_receiver.h"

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

  const Result<MeasurementPtr> r = zenu::testing::MeasurePlaced(*c);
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

// Delivery end to end: an order measured over the simulated camera leaves
// its payload and point cloud in the save folder and reaches the webhook with
// the cloud embedded.
TEST(CoordinatorCamera, DeliveredOrderIsSavedAndPostedWithItsPointCloud) {
  SimCamera sim(R"({"table_mm": 800})");
  auto c = zenu::testing::SimCoordinator(sim);
  zenu::testing::TempDir saves;
  zenu::testing::WebhookReceiver hook(200);
  auto cal = zenu::testing::ConnectAndCalibrate(*c);
  ASSERT_TRUE(cal && *cal && (*cal)->Status != "error") << ::testing::PrintToString(c->GetLogs());
  sim.control(R"({"op": "place_box", "x": 0.5, "y": 0.5, "width": 0.3, "length": 0.25, "height_mm": 150})");
  const auto seen = zenu::testing::MeasurePlaced(*c);
  ASSERT_TRUE(seen && (*seen)->Status == "ok") << (seen ? (*seen)->Message : seen.error().String());
  // Saved and posted from here on: only the order's measurement.
  ASSERT_FALSE(c->SetSaveSettings(saves.path().string(), true));
  c->SetWebhook(true, hook.URL());
  c->SetPcdSettings(true, false);

  // The box stays where it was measured steady: the order's one request is answered.
  zenu::testing::SteadyLive live(*c);
  ASSERT_TRUE(live.Wait());
  const OrderReply reply = c->MeasureForOrder("A-17", 0);
  ASSERT_TRUE(reply.Res) << reply.Res.error();
  const MeasurementResult& m = **reply.Res;
  ASSERT_EQ(m.Status, "ok") << m.ErrorCode << ": " << m.Message;

  // "<day>/<14 digits>_A-17.json" and ".pcd", the day and stamp in GMT+7.
  std::filesystem::path json, pcd;
  ASSERT_TRUE(zenu::testing::Eventually([&] {
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(saves.path(), ec)) {
      if (e.path().extension() == ".json") json = e.path();
      if (e.path().extension() == ".pcd") pcd = e.path();
    }
    return !json.empty() && !pcd.empty() && !hook.bodies().empty();
  }, std::chrono::seconds(30)));
  EXPECT_TRUE(std::regex_match(json.parent_path().filename().string(), std::regex(R"(\d{4}-\d{2}-\d{2})")));
  EXPECT_TRUE(std::regex_match(json.filename().string(), std::regex(R"(\d{14}_A-17\.json)"))) << json;
  EXPECT_EQ(pcd.stem(), json.stem());
  auto text = fs::ReadFile(json);
  ASSERT_TRUE(text);
  auto saved = json::Parse(*text);
  ASSERT_TRUE(saved) << *text;
  auto round1 = [](double v) { return std::round(v * 10) / 10; };
  EXPECT_DOUBLE_EQ((*saved)["measured_width_mm"].get<double>(), round1(m.WidthMM));
  EXPECT_DOUBLE_EQ((*saved)["measured_length_mm"].get<double>(), round1(m.LengthMM));
  EXPECT_DOUBLE_EQ((*saved)["measured_height_mm"].get<double>(), round1(m.HeightMM));
  EXPECT_EQ((*saved)["order_number"], "A-17");

  // The point cloud as a reader sees it: the header's shape, then exactly
  // that many points of three little-endian floats.
  auto cloud = fs::ReadFile(pcd);
  ASSERT_TRUE(cloud);
  const size_t body = cloud->find("DATA binary\n");
  ASSERT_NE(body, std::string::npos);
  const std::string header = cloud->substr(0, body);
  EXPECT_NE(header.find("\nWIDTH 640\n"), std::string::npos) << header;
  EXPECT_NE(header.find("\nHEIGHT 480\n"), std::string::npos) << header;
  EXPECT_NE(header.find("\nPOINTS 307200\n"), std::string::npos) << header;
  EXPECT_EQ(cloud->size() - (body + std::string_view("DATA binary\n").size()), 307200u * 12);

  // The webhook got the same payload with the cloud embedded.
  auto posted = json::Parse(hook.bodies()[0]);
  ASSERT_TRUE(posted);
  EXPECT_EQ((*posted)["order_number"], "A-17");
  EXPECT_EQ((*posted)["measured_height_mm"], (*saved)["measured_height_mm"]);
  // The embedded cloud holds the measuring frame's valid points only.
  const int64_t embedded = (*posted)["pcd"]["points"].get<int64_t>();
  EXPECT_GT(embedded, 0);
  EXPECT_LE(embedded, 307200);
  EXPECT_FALSE((*posted)["pcd"]["data"].get<std::string>().empty());
  c->Shutdown();
}

}  // namespace
}  // namespace zenu::dimension
