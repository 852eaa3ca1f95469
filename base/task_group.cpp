#include "base/task_group.h"

#include <exception>
#include <system_error>

#include "base/log.h"

namespace zenu {

bool RunGuarded(const std::string& name, const std::function<void()>& fn,
                const TaskGroup::PanicHandler& onPanic) {
  std::string what;
  try {
    fn();
    return true;
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown exception";
  }
  if (onPanic) {
    onPanic(name, what);
  } else {
    log::Printf("PANIC in {} recovered: {}", name, what);
  }
  return false;
}

void TaskGroup::reapLocked(std::list<std::unique_ptr<Task>>& out) {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if ((*it)->finished) {
      out.push_back(std::move(*it));
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

Error TaskGroup::Go(std::string name, std::function<void()> fn) {
  std::list<std::unique_ptr<Task>> done;
  Error err;
  {
    std::lock_guard lk(mu_);
    reapLocked(done);
    auto task = std::make_unique<Task>();
    Task* raw = task.get();
    tasks_.push_back(std::move(task));
    try {
      raw->thread = startThread([this, raw, name, fn = std::move(fn)] {
        RunGuarded(name, fn, onPanic_);
        std::lock_guard g(mu_);
        raw->finished = true;
      });
    } catch (const std::system_error& e) {
      // A task without a thread would never finish: Wait would join nothing
      // and Running would count it for ever.
      tasks_.pop_back();
      err = Errorf("start task {}: {}", name, e.what());
    }
  }
  for (auto& t : done) t->thread.join();
  return err;
}

void TaskGroup::Wait() {
  for (;;) {
    std::list<std::unique_ptr<Task>> all;
    {
      std::lock_guard lk(mu_);
      if (tasks_.empty()) return;
      all.swap(tasks_);
    }
    for (auto& t : all) t->thread.join();
  }
}

size_t TaskGroup::Running() const {
  std::lock_guard lk(mu_);
  size_t n = 0;
  for (const auto& t : tasks_) n += t->finished ? 0 : 1;
  return n;
}

}  // namespace zenu
