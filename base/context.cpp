/*
 * Implements cancellation. Context, CancelFunc and Registration share one CtxState that holds the
 * done flag, its error and the wake-up callbacks. cancel marks the state done once, runs the
 * callbacks with the lock released, then drops the link to the parent and stops the deadline
 * timer. A parent reaches each child only through a weak pointer inside a callback registered on
 * it, so it keeps no child alive.
 */
#include "base/context.h"

#include <map>
#include <thread>

namespace zenu {

const Error ErrCanceled = Error::New("context canceled");
const Error ErrDeadlineExceeded = Error::New("context deadline exceeded");

namespace detail {

struct CtxState {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Error err;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t nextId = 1;
  uint64_t running = 0;
  std::thread::id runningThread;
  // Links that must go when this context ends: its registration with its parent
  // and its own timer.
  Registration parentReg;
  std::unique_ptr<Timer> timer;

  // Callbacks registered while this runs see done and run at once in OnDone, so the loop drains
  // only earlier ones, in id order. The parent link and the timer are released after unlocking,
  // because each may wait for a callback in flight that calls cancel here and needs mu.
  void cancel(const Error& e) {
    std::unique_lock lk(mu);
    if (done) return;
    done = true;
    err = e;
    cv.notify_all();
    while (!callbacks.empty()) {
      auto it = callbacks.begin();
      uint64_t id = it->first;
      auto fn = std::move(it->second);
      callbacks.erase(it);
      running = id;
      runningThread = std::this_thread::get_id();
      lk.unlock();
      fn();
      lk.lock();
      running = 0;
      cv.notify_all();
    }
    auto reg = std::move(parentReg);
    auto t = std::move(timer);
    lk.unlock();
    reg.Reset();
    if (t) t->Stop();
  }

  void remove(uint64_t id) {
    std::unique_lock lk(mu);
    if (callbacks.erase(id) > 0) return;
    // Waits so nothing the callback captured is used after removal; from the callback's own thread
    // it returns at once.
    if (running == id && runningThread != std::this_thread::get_id()) {
      cv.wait(lk, [&] { return running != id; });
    }
  }
};

}  // namespace detail

Registration& Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    Reset();
    s_ = std::move(o.s_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

void Registration::Reset() {
  if (id_ == 0) return;
  if (auto s = s_.lock()) s->remove(id_);
  s_.reset();
  id_ = 0;
}

Context Context::Background() {
  static auto* bg = new std::shared_ptr<detail::CtxState>(std::make_shared<detail::CtxState>());
  return Context(*bg);
}

bool Context::Done() const {
  std::lock_guard lk(s_->mu);
  return s_->done;
}

Error Context::Err() const {
  std::lock_guard lk(s_->mu);
  return s_->err;
}

Registration Context::OnDone(std::function<void()> fn) const {
  {
    std::lock_guard lk(s_->mu);
    if (!s_->done) {
      uint64_t id = s_->nextId++;
      s_->callbacks.emplace(id, std::move(fn));
      return Registration(s_, id);
    }
  }
  // The context is already done, so fn runs here, outside the lock, and the empty Registration
  // removes nothing.
  fn();
  return {};
}

void Context::Wait() const {
  std::unique_lock lk(s_->mu);
  s_->cv.wait(lk, [&] { return s_->done; });
}

bool Context::Sleep(Clock& clock, Duration d) const {
  std::mutex m;
  std::condition_variable cv;
  std::unique_lock lk(m);
  // The predicate is never true. The result is Timeout only when d passes, or at once when d is
  // zero or less, and Cancelled when ctx is or becomes done first.
  return WaitUntil(lk, cv, *this, clock, d, [] { return false; }) == WaitResult::Timeout;
}

void CancelFunc::operator()() const {
  if (s_) s_->cancel(ErrCanceled);
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto child = std::make_shared<detail::CtxState>();
  std::weak_ptr<detail::CtxState> weak = child;
  auto parentState = parent.state();
  Registration reg = parent.OnDone([weak, parentState] {
    if (auto c = weak.lock()) c->cancel(parentState->err);
  });
  {
    std::lock_guard lk(child->mu);
    // If the parent was already done, OnDone cancelled the child before this point, and reg is
    // empty.
    if (!child->done) child->parentReg = std::move(reg);
  }
  return {Context(child), CancelFunc(child)};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock& clock, Duration d) {
  auto [ctx, cancel] = WithCancel(parent);
  std::weak_ptr<detail::CtxState> weak = ctx.state();
  auto timer = clock.AfterFunc(d, [weak] {
    if (auto c = weak.lock()) c->cancel(ErrDeadlineExceeded);
  });
  {
    std::unique_lock lk(ctx.state()->mu);
    // A child that is already done stops the timer at once. It does so outside the lock, because
    // Stop may wait for the timer's callback, which locks this mu.
    if (!ctx.state()->done) {
      ctx.state()->timer = std::move(timer);
    } else {
      lk.unlock();
      timer->Stop();
    }
  }
  return {ctx, cancel};
}

}  // namespace zenu
