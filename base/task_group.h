// Owned tasks: every thread a component starts belongs to its TaskGroup and is
// joined before the component goes away. Each body runs under a guard that
// turns an escaping exception into a report instead of ending the process.
#pragma once

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/error.h"

namespace zenu {

class TaskGroup {
 public:
  // Called with the task's name and the exception's text when a body throws.
  // Default: logs "PANIC in <name> recovered: <text>".
  using PanicHandler = std::function<void(const std::string& name, const std::string& what)>;

  TaskGroup() = default;
  explicit TaskGroup(PanicHandler onPanic) : onPanic_(std::move(onPanic)) {}
  ~TaskGroup() { Wait(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts fn on a new thread. Finished threads are reaped on later calls.
  // When no thread can be started, fn never runs and the error says why;
  // the group stays as it was.
  Error Go(std::string name, std::function<void()> fn);
  // Joins every task started so far (and any they start meanwhile). Must not be
  // called from one of the group's own tasks.
  void Wait();
  // Tasks started and not yet finished.
  size_t Running() const;

  // Starts each task's thread; throws std::system_error when it cannot. A
  // test replaces it to see a start fail as on a system out of threads.
  using ThreadStarter = std::function<std::thread(std::function<void()>)>;
  void SetThreadStarter(ThreadStarter s) {
    std::lock_guard lk(mu_);
    starter_ = std::move(s);
  }

 private:
  struct Task {
    std::thread thread;
    bool finished = false;
  };
  void reapLocked(std::list<std::unique_ptr<Task>>& out);

  std::thread startThread(std::function<void()> body) {
    return starter_ ? starter_(std::move(body)) : std::thread(std::move(body));
  }

  PanicHandler onPanic_;
  ThreadStarter starter_;
  mutable std::mutex mu_;
  std::list<std::unique_ptr<Task>> tasks_;
};

// Runs fn, turning an escaping exception into a call of onPanic (or the
// default log line). Returns false when fn threw.
bool RunGuarded(const std::string& name, const std::function<void()>& fn,
                const TaskGroup::PanicHandler& onPanic = nullptr);

}  // namespace zenu
