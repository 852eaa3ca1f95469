// A dimension Coordinator over the simulated camera on the real clock, for the
// end-to-end tests.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <set>
#include <string>

#include "agent/dimension/coordinator.h"
#include "agent/dimension/errors.h"
#include "agent/dimension/live_frame.h"
#include "base/channel.h"
#include "base/clock.h"
#include "base/context.h"
#include "testing/scene/sim_camera.h"

namespace zenu::testing {

// A Coordinator on sim's library, without the time filter so that frames
// settle quickly.
inline std::shared_ptr<dimension::Coordinator> SimCoordinator(SimCamera& sim) {
  dimension::Coordinator::Options o;
  o.library = sim.library();
  o.executableDir = sim.exe.path();
  auto c = dimension::NewCoordinator(std::move(o));
  dimension::FilterConfig filters = dimension::DefaultFilterConfig();
  filters.time_enabled = false;
  c->SetFilters(filters);
  return c;
}

// Connects and calibrates on the empty table, once. The test holds the
// processors the simulated camera needs (SIM_CAMERA), so a camera lost here is
// a fault and is not tried again.
inline Result<dimension::CalibrationPtr> ConnectAndCalibrate(dimension::Coordinator& c) {
  if (Error err = c.Connect()) return Fail(err);
  return c.Calibrate();
}

// A live subscriber held open, so that the live loop keeps measuring while a
// test waits for the picture to settle and then asks: a request is answered
// from a pass after it, which an idle loop would first have to warm up for.
class SteadyLive {
 public:
  explicit SteadyLive(dimension::Coordinator& c) : sub_(c.SubscribeLive()) {}
  ~SteadyLive() { sub_->Close(); }
  SteadyLive(const SteadyLive&) = delete;
  SteadyLive& operator=(const SteadyLive&) = delete;

  // The live loop's frame once it shows the scene steady, or why it never
  // did. Frames taken before a change still show the old scene and each auto
  // exposure step a brighter box causes starts the frames afresh, so a box
  // just placed reads as empty, changing, settling or a mixed picture's error
  // for a while: that is waited out. Any other state (the camera lost, the
  // loop suspended or uncalibrated) ends the wait at once as a failure. The
  // two minutes are against a hang only.
  Result<dimension::LiveFrame> Wait() {
    static const std::set<std::string> kOnTheWay = {"starting", "empty", "changing", "settling", "error"};
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    std::string last = "no live frame";
    for (;;) {
      auto f = sub_->Frames().RecvFor(Context::Background(), Clock::Real(), std::chrono::seconds(30));
      if (!f) break;
      last = *f->JSON;
      const auto doc = nlohmann::json::parse(last, nullptr, false);
      const std::string state = doc.is_object() ? doc.value("state", "") : "";
      if (state == "steady") return *f;
      if (!kOnTheWay.contains(state) || std::chrono::steady_clock::now() > end) break;
    }
    return Fail(Errorf("the live loop never showed a steady picture; last: {}", last));
  }

 private:
  std::shared_ptr<dimension::LiveSub> sub_;
};

inline Result<dimension::LiveFrame> WaitSteady(dimension::Coordinator& c) { return SteadyLive(c).Wait(); }

// Measures a box just placed, once the live loop shows it steady: a single
// request, which must not need asking again.
inline Result<dimension::MeasurementPtr> MeasurePlaced(dimension::Coordinator& c) {
  SteadyLive live(c);
  if (auto steady = live.Wait(); !steady) return Fail(steady.error());
  return c.Measure();
}

}  // namespace zenu::testing
