#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/channel.h"
#include "base/log.h"
#include "base/task_group.h"

namespace zenu {
namespace {

using namespace std::chrono_literals;

TEST(ManualClock, FiresInDeadlineOrderAndStops) {
  ManualClock clock;
  std::vector<int> fired;
  auto t1 = clock.AfterFunc(2s, [&] { fired.push_back(2); });
  auto t2 = clock.AfterFunc(1s, [&] { fired.push_back(1); });
  auto t3 = clock.AfterFunc(3s, [&] { fired.push_back(3); });
  EXPECT_TRUE(t3->Stop());
  SysTime start = clock.Now();
  clock.Advance(5s);
  EXPECT_EQ(fired, (std::vector<int>{1, 2}));
  EXPECT_EQ(clock.Now() - start, 5s);
  EXPECT_FALSE(t1->Stop());
}

TEST(Context, CancelPropagatesToChildrenNotParents) {
  auto [parent, cancelParent] = WithCancel(Context::Background());
  auto [child, cancelChild] = WithCancel(parent);
  cancelChild();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(parent.Done());
  auto [child2, cancel2] = WithCancel(parent);
  cancelParent();
  EXPECT_TRUE(child2.Done());
  EXPECT_TRUE(Is(child2.Err(), ErrCanceled));
  auto [late, cancelLate] = WithCancel(parent);  // made from a done parent
  EXPECT_TRUE(late.Done());
}

TEST(Context, TimeoutOnManualClockAndSleep) {
  ManualClock clock;
  auto [ctx, cancel] = WithTimeout(Context::Background(), clock, 30s);
  std::atomic<bool> slept{false};
  std::thread sleeper([&, c = ctx] { slept = Context::Background().Sleep(clock, 10s); (void)c; });
  ASSERT_TRUE(clock.BlockUntil(2));
  clock.Advance(10s);
  sleeper.join();
  EXPECT_TRUE(slept);
  EXPECT_FALSE(ctx.Done());
  clock.Advance(20s);
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded));
  EXPECT_FALSE(ctx.Sleep(clock, 1h));  // already done: returns at once
}

TEST(Channel, BoundedClosableAndCancellable) {
  Channel<int> ch(2);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  EXPECT_FALSE(ch.TrySend(3));
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread blocked([&, c = ctx] { EXPECT_FALSE(ch.Send(c, 3)); });
  std::this_thread::sleep_for(10ms);
  cancel();
  blocked.join();
  ch.Close();
  EXPECT_FALSE(ch.TrySend(4));
  EXPECT_EQ(ch.Recv(Context::Background()), 1);
  EXPECT_EQ(ch.Recv(Context::Background()), 2);
  EXPECT_EQ(ch.Recv(Context::Background()), std::nullopt);

  // A close wakes a waiting receiver.
  Channel<int> empty(1);
  std::thread rx([&] { EXPECT_EQ(empty.Recv(Context::Background()), std::nullopt); });
  std::this_thread::sleep_for(10ms);
  empty.Close();
  rx.join();
}

TEST(Signal, CoalescesAndTimesOut) {
  ManualClock clock;
  Signal s;
  s.Notify();
  s.Notify();
  EXPECT_EQ(s.Wait(Context::Background(), clock, 0s), WaitResult::Ready);
  EXPECT_EQ(s.Wait(Context::Background(), clock, 0s), WaitResult::Timeout);
  WaitResult r{};
  std::thread w([&] { r = s.Wait(Context::Background(), clock, 5s); });
  ASSERT_TRUE(clock.BlockUntil(1));
  clock.Advance(5s);
  w.join();
  EXPECT_EQ(r, WaitResult::Timeout);
}

TEST(TaskGroup, GuardsPanicsAndJoins) {
  log::Capture cap;
  std::atomic<int> ran{0};
  {
    TaskGroup g;
    for (int i = 0; i < 20; ++i) g.Go("worker", [&] { ran++; });
    g.Go("bad task", [] { throw std::runtime_error("kaboom"); });
  }
  EXPECT_EQ(ran, 20);
  EXPECT_TRUE(cap.Contains("PANIC in bad task recovered: kaboom"));
}

}  // namespace
}  // namespace zenu
