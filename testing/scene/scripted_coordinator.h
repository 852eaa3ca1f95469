// A dimension Coordinator over the scripted camera on a manual clock, for the
// tests that drive its waits step by step. While a call is driven, every step
// of the clock hands the running session one more frame of the scene shown (a
// few distinct frames in turn, so each one is fresh).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "agent/dimension/coordinator.h"
#include "base/clock.h"
#include "testing/scene/scene.h"
#include "testing/scene/scripted_session.h"

namespace zenu::testing {

struct ScriptedCoordinator {
  // How many of the clock's pending timers belong to loops that always sleep
  // on it (none: every pending timer is a wait to step past).
  using IdleTimers = std::function<size_t()>;

  ManualClock clock;
  std::shared_ptr<ScriptedSession> script;
  std::shared_ptr<dimension::Coordinator> c;

  // Shows the empty table, 640 wide as the sensor opens the camera.
  ScriptedCoordinator();
  // Shutdown ends every wait at once, so no clock needs driving.
  ~ScriptedCoordinator();
  ScriptedCoordinator(const ScriptedCoordinator&) = delete;
  ScriptedCoordinator& operator=(const ScriptedCoordinator&) = delete;

  // The scene the camera shows from now on, as count rendered frames.
  void show(const Scene& s, int count = 4);
  // The camera delivers nothing.
  void blank();
  // The frames shown; none while blank.
  std::shared_ptr<const std::vector<Frame>> frames() const;

  // One step: a frame to a running session, then the clock moves.
  void step(Duration d = std::chrono::milliseconds(100));

  // Waits for fut, stepping whenever something beyond the idle loops sleeps
  // on the clock (bounded in real time: past it the Coordinator shuts down,
  // which ends every wait).
  template <class T>
  T wait(std::future<T>& fut, const IdleTimers& idle = nullptr) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (fut.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
      if (std::chrono::steady_clock::now() > end) {
        ADD_FAILURE() << "driven call did not return";
        c->Shutdown();
        break;
      }
      if (clock.Pending() > (idle ? idle() : 0)) step();
    }
    return fut.get();
  }
  // Runs fn on another task and waits for it as above.
  template <class F>
  auto drive(F fn, const IdleTimers& idle = nullptr) -> decltype(fn()) {
    auto fut = std::async(std::launch::async, std::move(fn));
    return wait(fut, idle);
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const std::vector<Frame>> frames_;
  size_t next_ = 0;
};

}  // namespace zenu::testing
