/*
 * Runs delayed callbacks on two clocks. On the real clock, one detached worker thread fires them
 * from a deadline-ordered queue; on ManualClock they fire only inside Advance, on the calling
 * thread. A Timer handed out holds just the clock pointer and an id, and calls back into the
 * clock's stop. Both clocks run a callback with their lock released and record its id and thread,
 * so stop can wait for a callback in flight without deadlocking when that callback stops its own
 * timer.
 */
#include "base/clock.h"

#include <algorithm>
#include <set>

namespace zenu {

namespace {

// One thread serves every real timer of the process. It is never destroyed,
// so no static destructor races a live timer at exit. It starts with the
// first timer, not with the clock: reading the time from a static
// initialiser must not start a thread before main has set its signal mask.
class RealClock final : public Clock {
 public:
  SysTime Now() const override { return std::chrono::system_clock::now(); }
  SteadyTime Steady() const override { return std::chrono::steady_clock::now(); }

  std::unique_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) override;

  // Returns true only while the entry is still queued; the queue key is rebuilt from the entry's
  // deadline, so both structures shrink together. If loop has already taken the id, this waits on
  // done_ until the callback returns, except from inside that callback, where the wait would never
  // end.
  bool stop(uint64_t id) {
    std::unique_lock lk(mu_);
    auto it = byId_.find(id);
    if (it != byId_.end()) {
      queue_.erase({it->second.at, id});
      byId_.erase(it);
      return true;
    }
    if (running_ == id && runningThread_ != std::this_thread::get_id()) {
      done_.wait(lk, [&] { return running_ != id; });
    }
    return false;
  }

 private:
  using SteadyClk = std::chrono::steady_clock;
  struct Entry {
    SteadyClk::time_point at;
    std::function<void()> fn;
  };

  // Every wake-up goes back to the top and re-reads the earliest deadline, whether it is spurious
  // or comes from AfterFunc, so a newly armed earlier timer shortens the wait.
  void loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (queue_.empty()) {
        wake_.wait(lk);
        continue;
      }
      auto [at, id] = *queue_.begin();
      if (SteadyClk::now() < at) {
        wake_.wait_until(lk, at);
        continue;
      }
      // Both entries go under the lock before the callback runs, so a concurrent stop finds
      // neither and falls through to the running_ check.
      queue_.erase(queue_.begin());
      auto node = byId_.extract(id);
      running_ = id;
      runningThread_ = std::this_thread::get_id();
      lk.unlock();
      node.mapped().fn();
      lk.lock();
      running_ = 0;
      done_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable done_;
  // Ordered by deadline and then by id, so timers with equal deadlines fire in the order they were
  // armed.
  std::set<std::pair<SteadyClk::time_point, uint64_t>> queue_;
  std::map<uint64_t, Entry> byId_;
  uint64_t nextId_ = 1;
  uint64_t running_ = 0;
  std::thread::id runningThread_;
  bool started_ = false;

  friend class RealTimer;
};

class RealTimer final : public Timer {
 public:
  RealTimer(RealClock* c, uint64_t id) : clock_(c), id_(id) {}
  bool Stop() override { return clock_->stop(id_); }

 private:
  RealClock* clock_;
  uint64_t id_;
};

std::unique_ptr<Timer> RealClock::AfterFunc(Duration d, std::function<void()> fn) {
  std::lock_guard lk(mu_);
  if (!started_) {
    std::thread([this] { loop(); }).detach();
    started_ = true;
  }
  uint64_t id = nextId_++;
  // The deadline is fixed on the steady clock when the timer is armed, so a step of the wall clock
  // does not move it.
  auto at = SteadyClk::now() + std::chrono::duration_cast<SteadyClk::duration>(d);
  byId_.emplace(id, Entry{at, std::move(fn)});
  queue_.insert({at, id});
  wake_.notify_one();
  return std::make_unique<RealTimer>(this, id);
}

}  // namespace

Clock& Clock::Real() {
  static RealClock* c = new RealClock();  // intentionally leaked
  return *c;
}

class ManualClock::ManualTimer final : public Timer {
 public:
  ManualTimer(ManualClock* c, uint64_t id) : clock_(c), id_(id) {}
  bool Stop() override { return clock_->stop(id_); }

 private:
  ManualClock* clock_;
  uint64_t id_;
};

// The steady reading starts far from zero, as a machine's uptime does, so that
// a reading taken before an event compares like a real one.
ManualClock::ManualClock(SysTime start) : now_(start), steady_(std::chrono::hours(1000)) {}
ManualClock::~ManualClock() = default;

SysTime ManualClock::Now() const {
  std::lock_guard lk(mu_);
  return now_;
}

SteadyTime ManualClock::Steady() const {
  std::lock_guard lk(mu_);
  return steady_;
}

void ManualClock::StepWall(Duration d) {
  std::lock_guard lk(mu_);
  now_ += std::chrono::duration_cast<SysTime::duration>(d);
  changed_.notify_all();
}

std::unique_ptr<Timer> ManualClock::AfterFunc(Duration d, std::function<void()> fn) {
  std::lock_guard lk(mu_);
  uint64_t id = nextId_++;
  timers_.emplace(id, Entry{steady_ + std::chrono::duration_cast<SteadyTime::duration>(d), std::move(fn)});
  changed_.notify_all();
  return std::make_unique<ManualTimer>(this, id);
}

bool ManualClock::stop(uint64_t id) {
  std::unique_lock lk(mu_);
  if (timers_.erase(id) > 0) {
    changed_.notify_all();
    return true;
  }
  if (running_ == id && runningThread_ != std::this_thread::get_id()) {
    changed_.wait(lk, [&] { return running_ != id; });
  }
  return false;
}

// Each pass scans all timers for the earliest deadline not past target, with ties going to the
// lowest id, so callbacks armed during the call are seen too. For example, with timers at +1s and
// +2s, Advance(5s) fires the first with steady_ at +1s and the second at +2s, then ends at +5s.
void ManualClock::Advance(Duration d) {
  std::unique_lock lk(mu_);
  const SteadyTime target = steady_ + std::chrono::duration_cast<SteadyTime::duration>(d);
  // The wall clock keeps its offset from the steady one (StepWall may have moved it).
  auto moveTo = [&](SteadyTime t) {
    now_ += std::chrono::duration_cast<SysTime::duration>(t - steady_);
    steady_ = t;
  };
  for (;;) {
    auto best = timers_.end();
    for (auto it = timers_.begin(); it != timers_.end(); ++it) {
      if (it->second.at <= target && (best == timers_.end() || it->second.at < best->second.at)) {
        best = it;
      }
    }
    if (best == timers_.end()) break;
    if (best->second.at > steady_) moveTo(best->second.at);
    uint64_t id = best->first;
    // The callback is moved out and erased before the lock drops, so a stop during the call
    // returns false and waits on running_.
    auto fn = std::move(best->second.fn);
    timers_.erase(best);
    running_ = id;
    runningThread_ = std::this_thread::get_id();
    lk.unlock();
    fn();
    lk.lock();
    running_ = 0;
    changed_.notify_all();
  }
  moveTo(target);
  changed_.notify_all();
}

size_t ManualClock::Pending() const {
  std::lock_guard lk(mu_);
  return timers_.size();
}

std::vector<Duration> ManualClock::Due() const {
  std::lock_guard lk(mu_);
  std::vector<Duration> due;
  due.reserve(timers_.size());
  // Distances are measured from the current steady reading; the map is ordered by id, hence the
  // sort.
  for (const auto& [id, e] : timers_) due.push_back(std::chrono::duration_cast<Duration>(e.at - steady_));
  std::sort(due.begin(), due.end());
  return due;
}

uint64_t ManualClock::Armed() const {
  std::lock_guard lk(mu_);
  return nextId_ - 1;
}

bool ManualClock::BlockUntil(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lk(mu_);
  return changed_.wait_for(lk, limit, [&] { return timers_.size() >= n; });
}

}  // namespace zenu
