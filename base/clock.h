// Every timer, deadline and back-off goes through a Clock, so tests drive time
// with a ManualClock and run in milliseconds.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/timefmt.h"

namespace zenu {

// A reading of a clock that only moves forward at a steady rate: what every
// "how long since" is measured on, so that a step of the wall clock (an NTP
// correction, the user setting the time) stretches or freezes no duration.
using SteadyTime = std::chrono::steady_clock::time_point;

// A pending callback. Stop prevents it from running; when it is running on
// another thread, Stop waits for it to finish (from inside the callback it does not).
class Timer {
 public:
  virtual ~Timer() = default;
  // True when the callback had not run and now never will.
  virtual bool Stop() = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  // The wall clock: for what is shown or stored, never for elapsed time.
  virtual SysTime Now() const = 0;
  // The steady clock: for durations, deadlines and rates. Clocks that only
  // provide Now() move both together.
  virtual SteadyTime Steady() const {
    return SteadyTime(std::chrono::duration_cast<SteadyTime::duration>(Now().time_since_epoch()));
  }
  // Runs fn once after d (on the steady clock). fn runs on a clock thread (or inside ManualClock::Advance)
  // and must be short: wake something, never block.
  virtual std::unique_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) = 0;

  // The process's real clock (never destroyed).
  static Clock& Real();
};

// A clock that moves only when told to.
class ManualClock : public Clock {
 public:
  // Defaults to 2026-01-02 03:04:05 UTC.
  explicit ManualClock(SysTime start = FromUnixNanos(1767323045LL * 1000000000LL));
  ~ManualClock() override;

  SysTime Now() const override;
  SteadyTime Steady() const override;
  std::unique_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) override;

  // Moves time forward by d, wall and steady alike, firing due callbacks in
  // deadline order with the time at each one's deadline; callbacks added
  // meanwhile fire too when due.
  void Advance(Duration d);
  // Steps the wall clock alone, forward or back (d may be negative), as a
  // time correction does; the steady clock and the callbacks do not move.
  void StepWall(Duration d);
  // Number of callbacks waiting to fire.
  size_t Pending() const;
  // How long until each waiting callback is due, soonest first. A count can
  // hold while one timer is being replaced by another; the deadlines tell
  // which timers are waiting, so a test can wait for the exact state it needs.
  std::vector<Duration> Due() const;
  // Number of callbacks added since the clock was made, fired or not: tells
  // a test that a timer came and went between two looks at Due.
  uint64_t Armed() const;
  // Blocks (in real time, up to `limit`) until at least n callbacks are waiting;
  // lets a test wait until a background task has gone to sleep.
  bool BlockUntil(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  class ManualTimer;
  struct Entry {
    SteadyTime at;
    std::function<void()> fn;
  };
  bool stop(uint64_t id);

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  SysTime now_;
  SteadyTime steady_;
  uint64_t nextId_ = 1;
  std::map<uint64_t, Entry> timers_;
  uint64_t running_ = 0;
  std::thread::id runningThread_;
};

}  // namespace zenu
