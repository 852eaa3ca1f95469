// Bounded, closable queues and one-slot signals, with waits that end on
// cancellation or on a clock time-out.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "base/context.h"

namespace zenu {

// A bounded queue: Send blocks while full, Recv while empty; Close wakes
// every waiter, later Sends fail, Recv drains what is left and then reports closed.
template <class T>
class Channel {
 public:
  explicit Channel(size_t capacity) : cap_(capacity == 0 ? 1 : capacity) {}

  // False when closed (the value is dropped) or ctx was cancelled first.
  bool Send(const Context& ctx, T v) {
    std::unique_lock lk(mu_);
    ++waiting_;
    auto r = WaitUntil(lk, cv_, ctx, Clock::Real(), std::nullopt,
                       [&] { return closed_ || q_.size() < cap_; });
    --waiting_;
    if (r != WaitResult::Ready || closed_) return false;
    q_.push_back(std::move(v));
    cv_.notify_all();
    return true;
  }
  // Never blocks: false when full or closed.
  bool TrySend(T v) {
    std::lock_guard lk(mu_);
    if (closed_ || q_.size() >= cap_) return false;
    q_.push_back(std::move(v));
    cv_.notify_all();
    return true;
  }
  // The next value; none when closed and drained, or when ctx is done first.
  std::optional<T> Recv(const Context& ctx) { return RecvFor(ctx, Clock::Real(), std::nullopt); }
  // As Recv, but gives up after timeout on clock.
  std::optional<T> RecvFor(const Context& ctx, Clock& clock, std::optional<Duration> timeout,
                           WaitResult* why = nullptr) {
    std::unique_lock lk(mu_);
    ++waiting_;
    auto r = WaitUntil(lk, cv_, ctx, clock, timeout, [&] { return closed_ || !q_.empty(); });
    --waiting_;
    if (why) *why = r;
    if (r != WaitResult::Ready || q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    cv_.notify_all();
    return v;
  }
  std::optional<T> TryRecv() {
    std::lock_guard lk(mu_);
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    cv_.notify_all();
    return v;
  }
  void Close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  bool Closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }
  size_t Len() const {
    std::lock_guard lk(mu_);
    return q_.size();
  }
  size_t Cap() const { return cap_; }
  // Send and Recv calls blocked now. A call that need not wait holds the lock
  // throughout, so it is never seen here: a test waits on this to know that a
  // thread blocks before it wakes it.
  size_t Waiting() const {
    std::lock_guard lk(mu_);
    return waiting_;
  }

 private:
  const size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> q_;
  bool closed_ = false;
  size_t waiting_ = 0;
};

// A one-slot wake-up: any number of Notify calls before a Wait count as one.
class Signal {
 public:
  void Notify() {
    std::lock_guard lk(mu_);
    set_ = true;
    cv_.notify_all();
  }
  // Ready when notified (the notification is consumed), Timeout, or Cancelled.
  WaitResult Wait(const Context& ctx, Clock& clock, std::optional<Duration> timeout) {
    std::unique_lock lk(mu_);
    auto r = WaitUntil(lk, cv_, ctx, clock, timeout, [&] { return set_; });
    if (r == WaitResult::Ready) set_ = false;
    return r;
  }
  // Consumes a pending notification without waiting.
  bool TryTake() {
    std::lock_guard lk(mu_);
    return std::exchange(set_, false);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

}  // namespace zenu
