// Cancellation: a tree of cancellable values that
// tasks check, sleep on and register wake-ups with.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/clock.h"
#include "base/error.h"

namespace zenu {

extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"

namespace detail {
struct CtxState;
}

// Unregisters a wake-up callback when destroyed; waits for it when it is running
// on another thread, so nothing it captured by reference can be used afterwards.
class Registration {
 public:
  Registration() = default;
  Registration(std::weak_ptr<detail::CtxState> s, uint64_t id) : s_(std::move(s)), id_(id) {}
  Registration(Registration&& o) noexcept : s_(std::move(o.s_)), id_(std::exchange(o.id_, 0)) {}
  Registration& operator=(Registration&& o) noexcept;
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration() { Reset(); }
  void Reset();

 private:
  std::weak_ptr<detail::CtxState> s_;
  uint64_t id_ = 0;
};

class Context {
 public:
  // A context that is never cancelled.
  static Context Background();

  bool Done() const;
  // nil while not done; ErrCanceled or ErrDeadlineExceeded after.
  Error Err() const;
  // Calls fn once when the context is done (at once, on this thread, when it
  // already is). fn must be short and must not block.
  [[nodiscard]] Registration OnDone(std::function<void()> fn) const;
  // Blocks until the context is done.
  void Wait() const;
  // Sleeps d on clock; true when the whole time passed, false when cancelled first.
  bool Sleep(Clock& clock, Duration d) const;

  explicit Context(std::shared_ptr<detail::CtxState> s) : s_(std::move(s)) {}
  const std::shared_ptr<detail::CtxState>& state() const { return s_; }

 private:
  std::shared_ptr<detail::CtxState> s_;
};

// Cancels its context (idempotent, safe from any thread). Copyable.
class CancelFunc {
 public:
  CancelFunc() = default;
  explicit CancelFunc(std::shared_ptr<detail::CtxState> s) : s_(std::move(s)) {}
  void operator()() const;

 private:
  std::shared_ptr<detail::CtxState> s_;
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// Done after d on clock, or when parent is, or when cancelled.
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock& clock, Duration d);

enum class WaitResult { Ready, Timeout, Cancelled };

// Waits on cv (with lk held) until ready() is true, ctx is done, or `timeout`
// passes on clock (no timeout when absent). ready() is checked first, so a
// ready condition wins over cancellation and time-out.
template <class Pred>
WaitResult WaitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv,
                     const Context& ctx, Clock& clock, std::optional<Duration> timeout, Pred ready) {
  if (ready()) return WaitResult::Ready;
  if (ctx.Done()) return WaitResult::Cancelled;
  if (timeout && timeout->count() <= 0) return WaitResult::Timeout;
  const std::optional<SteadyTime> deadline =
      timeout ? std::optional<SteadyTime>(clock.Steady() + *timeout) : std::nullopt;
  for (;;) {
    // The wake-ups only set a flag under the same lock and notify; they are
    // unregistered (and waited for) with the lock released.
    auto flags = std::make_shared<std::pair<bool, bool>>(false, false);  // cancelled, timed out
    std::mutex* m = lk.mutex();
    auto wake = [m, &cv, flags](bool cancel) {
      std::lock_guard g(*m);
      (cancel ? flags->first : flags->second) = true;
      cv.notify_all();
    };
    lk.unlock();
    Registration reg = ctx.OnDone([wake] { wake(true); });
    std::unique_ptr<Timer> timer;
    if (deadline) {
      timer = clock.AfterFunc(std::chrono::duration_cast<Duration>(*deadline - clock.Steady()), [wake] { wake(false); });
    }
    lk.lock();
    WaitResult r;
    for (;;) {
      if (ready()) { r = WaitResult::Ready; break; }
      if (flags->first) { r = WaitResult::Cancelled; break; }
      if (flags->second) { r = WaitResult::Timeout; break; }
      cv.wait(lk);
    }
    lk.unlock();
    if (timer) timer->Stop();
    reg.Reset();
    lk.lock();
    // Another thread may have taken what made ready() true while the lock was
    // released: Ready is reported only while it still holds, so a caller never
    // finds its queue empty (or full) after a Ready. Otherwise wait on.
    if (r != WaitResult::Ready || ready()) return r;
    if (ctx.Done()) return WaitResult::Cancelled;
    if (deadline && clock.Steady() >= *deadline) return WaitResult::Timeout;
  }
}

}  // namespace zenu
