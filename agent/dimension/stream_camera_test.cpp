// The live followers end to end: the library copy the program carries over
// its simulated camera on the real clock, a live subscriber, and the size
// stream through a real local WebSocket server wired as the shell wires it.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/dimension/coordinator.h"
#include "agent/wsserver/wsserver.h"
#include "testing/eventually.h"
#include "testing/scene/sim_coordinator.h"
#include "testing/wstest/wsclient.h"

namespace zenu::dimension {
namespace {

using namespace std::chrono_literals;
using zenu::testing::SimCamera;

int16_t le16(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<int16_t>(static_cast<uint16_t>(b[at] | (b[at + 1] << 8)));
}

TEST(LiveCamera, SteadyFramesAndTheSizeStreamOverALocalServer) {
  SimCamera sim(R"({"table_mm": 800})");
  auto c = zenu::testing::SimCoordinator(sim);
  auto cal = zenu::testing::ConnectAndCalibrate(*c);
  ASSERT_TRUE(cal && *cal && (*cal)->Status != "error") << ::testing::PrintToString(c->GetLogs());
  sim.control(R"({"op": "place_box", "x": 0.5, "y": 0.5, "width": 0.3, "length": 0.4, "height_mm": 150})");

  // A live subscriber sees the box settle; its top pixels carry class 3.
  auto steady = zenu::testing::WaitSteady(*c);
  ASSERT_TRUE(steady) << steady.error() << ::testing::PrintToString(c->GetLogs());
  const LiveFrame frame = *steady;
  const nlohmann::json doc = nlohmann::json::parse(*frame.JSON);
  ASSERT_TRUE(frame.Binary);
  const std::vector<uint8_t>& bin = *frame.Binary;
  const size_t n = static_cast<size_t>(doc["w"].get<int>()) * doc["h"].get<int>();
  ASSERT_GE(bin.size(), kLiveHeader + 7 * n);
  const double topZ = 800 - doc["height_mm"].get<double>();
  size_t atTop = 0, topClass = 0, classThree = 0;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t cls = bin[kLiveHeader + 6 * n + i];
    classThree += cls == 3;
    if (cls == 0) continue;
    const int z = le16(bin, kLiveHeader + 4 * n + 2 * i);
    if (std::abs(z - topZ) < 10) {
      ++atTop;
      topClass += cls == 3;
    }
  }
  EXPECT_EQ(classThree, doc["diag"]["top_points"].get<size_t>());
  ASSERT_GT(atTop, 1000u);
  EXPECT_GT(double(topClass) / double(atTop), 0.8) << topClass << " of " << atTop;
  EXPECT_NEAR(doc["height_mm"].get<double>(), 150, 5);

  // The local WebSocket server, wired by hand.
  auto srv = wsserver::Server::New(0);
  srv->SetBoxLiveSubChangeCallback([c](int count) { c->SetStreamSubscribers(count); });
  c->SetStreamCallback([w = std::weak_ptr<wsserver::Server>(srv)](const DimensionJSON& d) {
    auto s = w.lock();
    if (!s) return;
    if (auto body = d.Marshal()) s->BroadcastBoxLive("boxmeasure_live", "", *body);
  });
  std::thread serving([&] { (void)srv->Start(); });
  struct stopping {
    wsserver::Server& srv;
    std::thread& serving;
    ~stopping() {
      (void)srv.Stop();
      if (serving.joinable()) serving.join();
    }
  } stopper{*srv, serving};
  ASSERT_TRUE(zenu::testing::Eventually([&] { return srv->BoundPort() != 0; }, 60s));
  auto client = zenu::testing::WsClient::Dial(srv->BoundPort());
  ASSERT_TRUE(client) << client.error();
  ASSERT_FALSE((*client)->Send(R"({"type":"subscribe_boxmeasure_live"})"));
  int payloads = 0;
  bool stable = false;
  // Against a hang only: the box has stood still since it was seen steady.
  const auto end = std::chrono::steady_clock::now() + 120s;
  while (!stable) {
    ASSERT_LT(std::chrono::steady_clock::now(), end);
    auto m = (*client)->ReadUntil(
        [](const std::string& s) { return nlohmann::json::parse(s).value("type", "") == "boxmeasure_live"; },
        30s);
    ASSERT_TRUE(m) << m.error() << ::testing::PrintToString(c->GetLogs());
    const auto msg = nlohmann::json::parse(*m);
    const auto& p = msg["payload"];
    EXPECT_EQ(p["type"], "dimension");
    // A lost camera is a fault here, never connected again behind the test's back.
    ASSERT_NE(p.value("error_code", ""), "no_camera") << *m << ::testing::PrintToString(c->GetLogs());
    stable = p["stable"].get<bool>();
    if (stable) {
      EXPECT_EQ(p["status"], "ok");
    }
    ++payloads;
  }
  EXPECT_GE(payloads, 2);  // the first one has nothing to compare with
  c->SetStreamCallback(nullptr);
  (void)(*client)->Close(1000);
  c->Shutdown();
}

}  // namespace
}  // namespace zenu::dimension
