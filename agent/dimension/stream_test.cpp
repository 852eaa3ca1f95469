// The Coordinator's live followers: subscribers and their frames, the size
// stream, the frame settings and the saves on demand.
#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/dimension/coordinator.h"
#include "testing/scene/scripted_session.h"
#include "testing/tempdir.h"

namespace zenu::dimension {

namespace {

using namespace std::chrono_literals;

// A Coordinator over the scripted camera on a manual clock, not connected.
struct Fixture {
  ManualClock clock;
  std::shared_ptr<testing::ScriptedSession> script;
  std::shared_ptr<Coordinator> c;

  Fixture() : script(std::make_shared<testing::ScriptedSession>(testing::Scene{})) {
    Coordinator::Options o;
    o.clock = &clock;
    o.library = script->Library();
    o.executableDir = "/nonexistent";
    c = NewCoordinator(std::move(o));
  }
  ~Fixture() { c->Shutdown(); }
};

nlohmann::json doc(const LiveFrame& f) { return nlohmann::json::parse(*f.JSON); }

// A frame now, bounded in real time.
[[maybe_unused]] std::optional<LiveFrame> next(LiveSub& s) { return s.Frames().RecvFor(Context::Background(), Clock::Real(), 5s); }

}  // namespace

TEST(LiveSubscribers, FirstFrameAtOnceThenNewestOnly) {
  Fixture f;
  auto sub = f.c->SubscribeLive();
  auto first = sub->Frames().TryRecv();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Version, f.c->Version());
  EXPECT_EQ(first->Seq, 0u);
  EXPECT_FALSE(first->Binary);
  EXPECT_EQ(doc(*first)["state"], "not_connected");

  // A reader that does not keep up holds only the newest frame.
  for (int k = 0; k < 5; ++k) f.c->SetSuspended(k % 2 == 0);
  EXPECT_EQ(sub->Frames().Len(), 1u);
  auto last = sub->Frames().TryRecv();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Version, f.c->Version());
  EXPECT_GT(last->Version, first->Version);
  sub->Close();
}

TEST(LiveSubscribers, CloseWakesABlockedReaderAndTwiceDoesNothing) {
  Fixture f;
  auto sub = f.c->SubscribeLive();
  ASSERT_TRUE(sub->Frames().TryRecv());
  auto reader = std::async(std::launch::async, [&] { return sub->Frames().Recv(Context::Background()); });
  while (sub->Frames().Waiting() == 0) std::this_thread::yield();
  sub->Close();
  ASSERT_EQ(reader.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(reader.get());
  sub->Close();
  // A closed subscriber gets nothing more.
  f.c->SetSuspended(true);
  EXPECT_FALSE(sub->Frames().TryRecv());
}

}  // namespace zenu::dimension
