#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/channel.h"
#include "base/log.h"
#include "base/task_group.h"
#include "testing/eventually.h"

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

// Runs fn on a thread of its own. Ended waits a bounded time for it to finish;
// a thread still blocked then is left behind (fn must own what it uses), so a
// broken wake-up fails the test instead of hanging the suite.
class Waiter {
 public:
  explicit Waiter(std::function<void()> fn) : done_(std::make_shared<std::atomic<bool>>(false)) {
    t_ = std::thread([fn = std::move(fn), done = done_] {
      fn();
      *done = true;
    });
  }
  ~Waiter() {
    if (*done_) {
      t_.join();
    } else {
      t_.detach();
    }
  }
  bool Ended() { return testing::Eventually([&] { return done_->load(); }); }

 private:
  std::shared_ptr<std::atomic<bool>> done_;
  std::thread t_;
};

TEST(Channel, BoundedClosableAndCancellable) {
  auto ch = std::make_shared<Channel<int>>(2);
  EXPECT_TRUE(ch->TrySend(1));
  EXPECT_TRUE(ch->TrySend(2));
  EXPECT_FALSE(ch->TrySend(3));
  EXPECT_EQ(ch->Waiting(), 0u);

  // A cancel wakes a Send that waits for room.
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto sent = std::make_shared<std::atomic<int>>(-1);
  {
    Waiter blocked([ch, c = ctx, sent] { *sent = ch->Send(c, 3) ? 1 : 0; });
    ASSERT_TRUE(testing::Eventually([&] { return ch->Waiting() == 1; }));
    cancel();
    ASSERT_TRUE(blocked.Ended());
  }
  EXPECT_EQ(sent->load(), 0);
  EXPECT_EQ(ch->Waiting(), 0u);
  ch->Close();
  EXPECT_FALSE(ch->TrySend(4));
  EXPECT_EQ(ch->Recv(Context::Background()), 1);
  EXPECT_EQ(ch->Recv(Context::Background()), 2);
  EXPECT_EQ(ch->Recv(Context::Background()), std::nullopt);

  // A close wakes a waiting receiver.
  auto empty = std::make_shared<Channel<int>>(1);
  auto got = std::make_shared<std::atomic<int>>(-1);
  {
    Waiter rx([empty, got] { *got = empty->Recv(Context::Background()).value_or(0); });
    ASSERT_TRUE(testing::Eventually([&] { return empty->Waiting() == 1; }));
    empty->Close();
    ASSERT_TRUE(rx.Ended());
  }
  EXPECT_EQ(got->load(), 0);
}

// The real clock, except that a timer's Stop waits until the test opens the
// gate: it holds a woken waiter between its wake-up and retaking its lock.
class GatedClock final : public Clock {
 public:
  SysTime Now() const override { return Clock::Real().Now(); }
  SteadyTime Steady() const override { return Clock::Real().Steady(); }
  std::unique_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) override {
    made++;
    return std::make_unique<Gated>(this, Clock::Real().AfterFunc(d, std::move(fn)));
  }
  void Open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  std::atomic<int> made{0};
  std::atomic<int> stopping{0};

 private:
  class Gated final : public Timer {
   public:
    Gated(GatedClock* c, std::unique_ptr<Timer> t) : c_(c), t_(std::move(t)) {}
    bool Stop() override {
      c_->stopping++;
      std::unique_lock lk(c_->mu_);
      c_->cv_.wait(lk, [&] { return c_->open_; });
      return t_->Stop();
    }

   private:
    GatedClock* c_;
    std::unique_ptr<Timer> t_;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// A receiver woken for a value that another thread takes before the receiver
// has its lock back waits on for the next one; it does not report the channel
// closed (a preview loop fed newest-replaces-older ended that way).
TEST(Channel, ReceiverWaitsOnWhenItsValueIsTakenAsItWakes) {
  auto ch = std::make_shared<Channel<int>>(1);
  auto clock = std::make_shared<GatedClock>();
  auto got = std::make_shared<std::atomic<int>>(-1);
  Waiter rx([ch, clock, got] { *got = ch->RecvFor(Context::Background(), *clock, 1h).value_or(0); });
  ASSERT_TRUE(testing::Eventually([&] { return ch->Waiting() == 1; }));
  ASSERT_TRUE(ch->TrySend(1));
  ASSERT_TRUE(testing::Eventually([&] { return clock->stopping == 1; }));
  EXPECT_EQ(ch->TryRecv(), 1);
  clock->Open();
  ASSERT_TRUE(testing::Eventually([&] { return clock->made == 2 || *got != -1; }));
  EXPECT_EQ(got->load(), -1) << "the receiver gave up";
  ASSERT_TRUE(ch->TrySend(2));
  ASSERT_TRUE(rx.Ended());
  EXPECT_EQ(got->load(), 2);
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

// A thread that cannot start is an error for the caller: the task never
// runs, is not counted, and the group still joins what it did start.
TEST(TaskGroup, FailedStartIsAnErrorAndLeavesNoTask) {
  TaskGroup g;
  std::atomic<int> ran{0};
  ASSERT_FALSE(g.Go("first", [&] { ran++; }));
  g.SetThreadStarter([](std::function<void()>) -> std::thread {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  });
  Error e = g.Go("second", [&] { ran += 10; });
  ASSERT_TRUE(e);
  EXPECT_TRUE(e.Message().starts_with("start task second: ")) << e.Message();
  g.Wait();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(g.Running(), 0u);
  g.SetThreadStarter(nullptr);
  EXPECT_FALSE(g.Go("third", [&] { ran += 100; }));
  g.Wait();
  EXPECT_EQ(ran, 101);
}

}  // namespace
}  // namespace zenu
