// A dimension Coordinator over the simulated camera on the real clock, for the
// end-to-end tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "agent/dimension/coordinator.h"
#include "agent/dimension/errors.h"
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

// Connects and calibrates on the empty table. A simulator starved of processor
// time loses frames; the operator's answer to a lost camera is Connect, then
// Calibrate again.
inline Result<dimension::CalibrationPtr> ConnectAndCalibrate(dimension::Coordinator& c) {
  Result<dimension::CalibrationPtr> cal = Fail(dimension::ErrNoCamera);
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (Error err = c.Connect()) {
      cal = Fail(err);
      continue;
    }
    cal = c.Calibrate();
    if (cal || dimension::ErrorCode(cal.error()) != "no_camera") break;
  }
  return cal;
}

// Whether a measurement that answered code is worth asking again: not_stable
// (each auto exposure step starts the frames afresh) is, and so is no_camera
// once the camera connects again (a starved simulator loses it; the
// calibration is kept).
inline bool AskAgain(dimension::Coordinator& c, const std::string& code) {
  if (code == "not_stable") return true;
  return code == "no_camera" && !c.Connect();
}

// Measures a box just placed until the picture shows it steady: frames taken
// before the change still show the bare table (no_object), each auto exposure
// step the brighter box causes starts the frames afresh, and on a loaded
// machine a live pass may outlast a request's wait (no new picture). Bounded
// by two minutes of real time.
inline Result<dimension::MeasurementPtr> MeasurePlaced(dimension::Coordinator& c) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  for (;;) {
    Result<dimension::MeasurementPtr> r = c.Measure();
    const std::string code = r ? (*r)->ErrorCode : dimension::ErrorCode(r.error());
    if ((code != "no_object" && !AskAgain(c, code)) || std::chrono::steady_clock::now() > end) return r;
  }
}

}  // namespace zenu::testing
