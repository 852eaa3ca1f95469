// The serial ports the system "lists", for tests of the scale's port scan: a
// test plugs pseudo-terminals in and pulls them out, makes the listing fail,
// and may hold the next listing until it lets it go.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace zenu::testing {

class PortList {
 public:
  void Plug(const std::string& name) {
    std::lock_guard lk(mu_);
    names_.push_back(name);
  }
  void Unplug(const std::string& name) {
    std::lock_guard lk(mu_);
    std::erase(names_, name);
  }
  // The whole listing; with err set, listing fails with it.
  void Set(std::vector<std::string> names, Error err = {}) {
    std::lock_guard lk(mu_);
    names_ = std::move(names);
    err_ = std::move(err);
  }
  void Hold() {
    std::lock_guard lk(mu_);
    hold_ = true;
  }
  // Waits (up to 10 s) until a listing is held.
  bool WaitHeld() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(10), [&] { return waiting_; });
  }
  void Release() {
    std::lock_guard lk(mu_);
    hold_ = false;
    cv_.notify_all();
  }
  // The lister the serial-port layer takes (platform::SerialPorts::Lister).
  std::function<Result<std::vector<std::string>>()> Lister() {
    return [this]() -> Result<std::vector<std::string>> {
      std::unique_lock lk(mu_);
      waiting_ = hold_;
      cv_.notify_all();
      cv_.wait_for(lk, std::chrono::seconds(10), [&] { return !hold_; });
      waiting_ = false;
      if (err_) return Fail(err_);
      return names_;
    };
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> names_;
  Error err_;
  bool hold_ = false, waiting_ = false;
};

}  // namespace zenu::testing
