// A repeating timer on a Clock: fn runs every period until Stop. fn should
// only record the tick (set a flag, notify) so that late ticks fold into one.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "base/clock.h"

namespace zenu {

class Ticker {
 public:
  Ticker(Clock& clock, Duration period, std::function<void()> fn)
      : s_(std::make_shared<State>(clock, period, std::move(fn))) {
    arm(s_);
  }
  ~Ticker() { Stop(); }
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  // After Stop returns fn does not run again (and is not running, unless
  // Stop was called from fn itself).
  void Stop() {
    std::unique_ptr<Timer> t;
    {
      std::lock_guard lk(s_->mu);
      s_->stopped = true;
      t = std::move(s_->timer);
    }
    if (t) t->Stop();
  }

 private:
  struct State {
    State(Clock& c, Duration p, std::function<void()> f) : clock(c), period(p), fn(std::move(f)) {}
    Clock& clock;
    const Duration period;
    const std::function<void()> fn;
    std::mutex mu;
    bool stopped = false;
    std::unique_ptr<Timer> timer;
  };

  // The next tick is set from inside the current one, so a manual clock
  // that is advanced by several periods fires each of them.
  static void arm(const std::shared_ptr<State>& s) {
    std::lock_guard lk(s->mu);
    if (s->stopped) return;
    s->timer = s->clock.AfterFunc(s->period, [s] {
      s->fn();
      arm(s);
    });
  }

  std::shared_ptr<State> s_;
};

}  // namespace zenu
