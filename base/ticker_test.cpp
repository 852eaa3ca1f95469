#include "base/ticker.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace zenu {
namespace {

using namespace std::chrono_literals;

TEST(ManualClock, WallStepsMoveNeitherTheSteadyClockNorTimers) {
  ManualClock clock;
  const SysTime wall0 = clock.Now();
  const SteadyTime steady0 = clock.Steady();
  std::vector<std::pair<SysTime, SteadyTime>> fired;
  auto t = clock.AfterFunc(10s, [&] { fired.emplace_back(clock.Now(), clock.Steady()); });
  clock.StepWall(-1h);
  EXPECT_EQ(clock.Now() - wall0, -1h);
  EXPECT_EQ(clock.Steady(), steady0);
  clock.StepWall(2h);
  EXPECT_TRUE(fired.empty()) << "a wall step fired a timer";
  clock.Advance(15s);
  ASSERT_EQ(fired.size(), 1u);
  // At its deadline the wall clock keeps the offset the steps gave it.
  EXPECT_EQ(fired[0].second - steady0, 10s);
  EXPECT_EQ(fired[0].first - wall0, 1h + 10s);
  EXPECT_EQ(clock.Now() - wall0, 1h + 15s);
  EXPECT_EQ(clock.Steady() - steady0, 15s);
}

// A clock that provides only the wall reading moves durations with it.
TEST(Clock, SteadyFollowsNowWhereAClockGivesOnlyNow) {
  struct WallOnly final : Clock {
    SysTime now{};
    SysTime Now() const override { return now; }
    std::unique_ptr<Timer> AfterFunc(Duration, std::function<void()>) override { return nullptr; }
  } c;
  const SteadyTime before = c.Steady();
  c.now += 3s;
  EXPECT_EQ(c.Steady() - before, 3s);
}

TEST(Ticker, FiresEveryPeriodUntilStopped) {
  ManualClock clock;
  std::vector<SysTime> ticks;
  SysTime start = clock.Now();
  Ticker t(clock, 30s, [&] { ticks.push_back(clock.Now()); });
  clock.Advance(29s);
  EXPECT_TRUE(ticks.empty());
  clock.Advance(61s);  // one advance over several periods fires each of them
  ASSERT_EQ(ticks.size(), 3u);
  EXPECT_EQ(ticks[0] - start, 30s);
  EXPECT_EQ(ticks[2] - start, 90s);
  t.Stop();
  EXPECT_EQ(clock.Pending(), 0u);
  clock.Advance(60s);
  EXPECT_EQ(ticks.size(), 3u);
}

TEST(ManualClock, DueListsTheTimeLeftOnEachWaitingCallbackSoonestFirst) {
  ManualClock clock;
  EXPECT_TRUE(clock.Due().empty());
  Ticker t(clock, 25s, [] {});
  auto late = clock.AfterFunc(60s, [] {});
  auto early = clock.AfterFunc(10s, [] {});
  EXPECT_EQ(clock.Due(), (std::vector<Duration>{10s, 25s, 60s}));
  clock.Advance(12s);  // the early one fired
  EXPECT_EQ(clock.Due(), (std::vector<Duration>{13s, 48s}));
  clock.Advance(13s);  // the ticker re-armed for a whole period
  EXPECT_EQ(clock.Due(), (std::vector<Duration>{25s, 35s}));
  late->Stop();
  EXPECT_EQ(clock.Due(), (std::vector<Duration>{25s}));
  EXPECT_EQ(clock.Armed(), 4u);  // the two, and the ticker's first and second
}

TEST(Ticker, StopFromInsideATickEndsIt) {
  ManualClock clock;
  int ticks = 0;
  std::unique_ptr<Ticker> t;
  t = std::make_unique<Ticker>(clock, 1s, [&] {
    if (++ticks == 2) t->Stop();
  });
  clock.Advance(10s);
  EXPECT_EQ(ticks, 2);
  EXPECT_EQ(clock.Pending(), 0u);
}

}  // namespace
}  // namespace zenu
