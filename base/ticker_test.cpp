#include "base/ticker.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace zenu {
namespace {

using namespace std::chrono_literals;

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
