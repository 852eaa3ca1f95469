// A scripted camera on the sensor's camera seam: sessions that deliver the
// frames a test hands them (rendered from a synthetic scene), record the filter
// settings and integration times they were given, and fail on demand.
//
// A session's run waits for frames; Deliver hands one to the running session
// and returns once the sensor's frame callback has returned, so a test knows
// exactly which frames the sensor has seen.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/dimension/sensor.h"
#include "base/error.h"
#include "testing/scene/scene.h"

namespace zenu::testing {

// An error of the camera library binding with this code, its text as the
// binding writes it.
zenu::Error CameraLibraryError(int code, const std::string& message);

class ScriptedSession : public std::enable_shared_from_this<ScriptedSession> {
 public:
  // Frames are rendered from the scene; its camera's size is the session's size.
  explicit ScriptedSession(Scene scene);

  // The camera library over this script; each Open makes a new session.
  std::shared_ptr<dimension::CameraLibrary> Library();

  // ---- Frames.
  // The next frame of the scene (depth and infrared).
  Frame Render();
  // Hands the frame to the running session and waits (up to `limit`, real
  // time) until the callback has returned. False when no run took it.
  bool Deliver(const Frame& f, std::chrono::milliseconds limit = std::chrono::seconds(10));
  bool DeliverNext() { return Deliver(Render()); }
  // Ends the running session's run with this error (as an unplug or a
  // refused access ends it); the run returns it once. False when no run was
  // going within the limit.
  bool EndRun(zenu::Error err, std::chrono::milliseconds limit = std::chrono::seconds(10));

  // ---- Failures on demand.
  std::optional<zenu::Error> versionError;  // Version fails with it
  std::optional<zenu::Error> openError;     // Open fails with it (then clears)
  bool throwPointCloud = false;             // PointCloud throws
  std::optional<zenu::Error> setIntegrationError;  // SetIntegrationTime fails with it
  int version = 0x010203;                   // the library version reported

  // ---- What the sessions were given.
  struct Record {
    std::vector<int> openedWidths;
    std::vector<std::filesystem::path> calibPaths;
    std::vector<dorix::FilterConfig> filters;
    std::vector<int> integrationTimes;  // successful sets, in order
    int runs = 0;      // runs started
    int closes = 0;    // sessions closed
    bool running = false;
  };
  Record Recorded() const;
  // The integration time a read gives, in microseconds.
  int Integration() const;
  void SetIntegration(int micros);

  // What the session reports about itself.
  std::string source = "scripted camera";
  std::string calibSource = "camera EEPROM";
  std::string serial = "SCRIPTED0001";

 private:
  class library;
  class session;
  friend class library;
  friend class session;

  zenu::Error run(const zenu::Context& stop, const dimension::SessionFrameFunc& fn);

  SceneRenderer renderer_;
  Camera cam_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<uint64_t, Frame>> queue_;  // numbered in order
  uint64_t queued_ = 0;     // the last number given
  uint64_t delivered_ = 0;  // the last frame a callback returned from
  uint64_t abandoned_ = 0;  // the last frame dropped with its run
  std::optional<zenu::Error> end_;
  Record rec_;
  int integration_ = 500;
};

}  // namespace zenu::testing
