/*
 * Runs a wsManager against real WebSocket servers on loopback and checks status, restarts,
 * suspension and a failed listen. The fixture's factory builds servers on a manual clock with a
 * printer that always succeeds. Its configuration function returns cfg under mu, so tests can
 * change the configuration between calls. Every console notification is recorded as whether it
 * carried a server.
 */
#include "agent/ws_manager.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/log.h"
#include "testing/wstest/wsclient.h"

namespace zenu {
namespace {

using namespace std::chrono_literals;

class WSManagerTest : public ::testing::Test {
 protected:
  WSManagerTest() {
    cfg.WSEnabled = true;
    cfg.WSPort = 8181;
    // told records one entry per console notification: true for a new server, false for a cleared
    // one.
    mgr = std::make_unique<wsManager>(
        [this](std::shared_ptr<wsserver::Server> s) {
          std::lock_guard lk(mu);
          told.push_back(s != nullptr);
        },
        [this](int port, TaskGroup& tasks) {
          wsserver::Options o;
          o.clock = &clock;
          o.Print = [](const printer::PrintJob&) { return std::pair<bool, std::string>{true, ""}; };
          o.ListPrinters = [] { return Result<std::vector<printer::Printer>>{}; };
          o.tasks = &tasks;
          o.workers = 2;
          return wsserver::Server::New(port, o);
        },
        [this] {
          std::lock_guard lk(mu);
          return cfg;
        });
  }

  // The current server, once it listens.
  std::shared_ptr<wsserver::Server> Listening() {
    auto s = mgr->Server();
    if (!s) return nullptr;
    // Servers bind inside their Start task, so this polls for up to about five seconds for a bound
    // port, and returns null if none appears.
    for (int i = 0; i < 5000 && s->BoundPort() == 0; i++) std::this_thread::sleep_for(1ms);
    return s->BoundPort() != 0 ? s : nullptr;
  }

  std::unique_ptr<testing::WsClient> Subscribe(uint16_t port) {
    auto c = testing::WsClient::Dial(port);
    EXPECT_TRUE(c.has_value()) << c.error().String();
    if (!c) return nullptr;
    // Subscribing to the scale is what makes the server report a subscriber count to the scale
    // callback.
    EXPECT_FALSE((*c)->Send(R"({"type":"subscribe_scale"})"));
    EXPECT_EQ(*(*c)->Read(), R"({"type":"subscribe_scale_ok"})");
    return std::move(*c);
  }

  log::Capture logs;
  ManualClock clock;
  std::mutex mu;
  config::Config cfg;
  std::vector<bool> told;
  std::unique_ptr<wsManager> mgr;
};

TEST_F(WSManagerTest, StatusWithoutServerIsEmpty) {
  auto st = mgr->WSStatus();
  EXPECT_FALSE(st.running);
  EXPECT_FALSE(st.healthy);
  EXPECT_EQ(st.port, 0);
  EXPECT_EQ(st.connections, 0);
  EXPECT_EQ(mgr->Server(), nullptr);
}

TEST_F(WSManagerTest, CallbacksReachEveryServerAndRestartsReplace) {
  std::vector<int> counts;
  std::mutex cmu;
  // Port 0 lets the system pick a free port, while WSStatus still reports the configured 8181.
  mgr->Start(0);
  auto first = Listening();
  ASSERT_TRUE(first);
  auto st = mgr->WSStatus();
  EXPECT_TRUE(st.running);
  EXPECT_EQ(st.port, 8181);  // as configured
  // Set while the server runs: used at once.
  mgr->SetScaleSubChangeCallback([&](int n) {
    std::lock_guard lk(cmu);
    counts.push_back(n);
  });
  uint16_t port = first->BoundPort();
  auto held = testing::WsClient::Dial(port);
  ASSERT_TRUE(held.has_value());
  auto sub1 = Subscribe(port);

  // The same port again: a new server, and the old one's clients are dropped.
  mgr->Start(port);
  auto second = Listening();
  ASSERT_TRUE(second);
  EXPECT_NE(first, second);
  EXPECT_FALSE(first->IsRunning());
  EXPECT_TRUE((*held)->WaitEnd().has_value());
  auto sub2 = Subscribe(second->BoundPort());
  {
    std::lock_guard lk(cmu);
    // Each subscription reports a count of 1, and stopping the first server adds no report of 0
    // for its dropped subscriber.
    EXPECT_EQ(counts, (std::vector<int>{1, 1}));  // a stop does not report the scale set
  }
  mgr->Stop();
  EXPECT_EQ(mgr->Server(), nullptr);
  EXPECT_FALSE(second->IsRunning());
  std::lock_guard lk(mu);
  // Two starts and one stop: the restart did not send a null between the two servers.
  EXPECT_EQ(told, (std::vector<bool>{true, true, false}));
}

TEST_F(WSManagerTest, SuspendKeepsTheServerOff) {
  mgr->Start(0);
  ASSERT_TRUE(Listening());
  mgr->Suspend();
  EXPECT_EQ(mgr->Server(), nullptr);
  // While suspended, Start only logs that the server stays off.
  mgr->Start(0);
  EXPECT_EQ(mgr->Server(), nullptr);
  EXPECT_TRUE(logs.Contains("[INFO]  WebSocket server stays off: company disabled\n"));

  // Resume starts the server only when the configuration enables it.
  {
    std::lock_guard lk(mu);
    cfg.WSEnabled = false;
  }
  mgr->Resume();
  EXPECT_EQ(mgr->Server(), nullptr);
  mgr->Suspend();
  {
    std::lock_guard lk(mu);
    cfg.WSEnabled = true;
    cfg.WSPort = 0;
  }
  mgr->Resume();
  EXPECT_TRUE(Listening());
  EXPECT_TRUE(logs.Contains("[INFO]  Starting WebSocket server on port 0\n"));
  // A Resume that is not a resumption changes nothing.
  auto s = mgr->Server();
  // Not suspended, so Resume returns at once and the same server stays current.
  mgr->Resume();
  EXPECT_EQ(mgr->Server(), s);
}

TEST_F(WSManagerTest, PortHeldElsewhereIsLoggedAndReported) {
  mgr->Start(0);
  auto first = Listening();
  ASSERT_TRUE(first);
  // A second manager's server on the same port cannot listen.
  wsManager other(nullptr,
                  [this](int port, TaskGroup& tasks) {
                    wsserver::Options o;
                    o.clock = &clock;
                    o.tasks = &tasks;
                    o.ListPrinters = [] { return Result<std::vector<printer::Printer>>{}; };
                    return wsserver::Server::New(port, o);
                  },
                  [this] { return cfg; });
  other.Start(first->BoundPort());
  // The bind failure happens in the server's Start task, so the test polls the log for up to about
  // five seconds.
  for (int i = 0; i < 5000 && !logs.Contains("WebSocket server error: "); i++) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(logs.Contains("[ERROR] WebSocket server error: listen tcp 127.0.0.1:"));
  // A failed Start leaves the server current, and status reports it as neither running nor
  // healthy.
  ASSERT_NE(other.Server(), nullptr);  // kept as the current one
  EXPECT_FALSE(other.WSStatus().running);
  EXPECT_FALSE(other.WSStatus().healthy);
}

}  // namespace
}  // namespace zenu
