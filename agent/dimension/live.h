// The live measuring loop's records: the frames it keeps, the live results it
// makes, the loop's own wake-ups, the history of delivered measurements and
// the strip of recent live results.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/dimension/calibration.h"
#include "agent/dimension/captured_frame.h"
#include "agent/dimension/measure.h"
#include "base/json.h"
#include "base/timefmt.h"

namespace zenu::dimension {

using CalibrationPtr = std::shared_ptr<const CalibrationResult>;
using MeasurementPtr = std::shared_ptr<const MeasurementResult>;

// Frames averaged per live measurement, live results and history entries kept.
inline constexpr size_t kLiveRing = 5;
inline constexpr size_t kLiveRecent = 10;
inline constexpr size_t kLiveHistory = 10;
// The loop's tick, the interval between live measurements unless set, the
// steady wait of a request, and the failed captures that mean a lost camera.
inline constexpr auto kLiveTick = std::chrono::milliseconds(200);
inline constexpr auto kLiveMeasureEvery = std::chrono::seconds(1);
inline constexpr auto kSteadyWait = std::chrono::seconds(5);
inline constexpr int kLiveMaxFailures = 15;
// Two results whose sides and centres differ by at most this are steady.
inline constexpr double kStableTolMM = 3;
// Depth samples nearer than this take no part in an average.
inline constexpr uint16_t kLiveMinDepthMM = 100;

// Called with every fresh frame the loop captures (on the loop's task).
using FrameHookFunc = std::function<void(const CapturedFrame&)>;

// A fresh frame and the time it was captured.
struct stampedFrame {
  CapturedFrame frame;
  SysTime at{};
};

// The per-pixel rounded mean depth of the frames (samples under 100 mm left
// out; frames of another size than the first skipped) and their mean
// infrared, or the newest frame's infrared when none has a full list.
CapturedFrame averageFrames(const std::deque<stampedFrame>& ring);

// What the live status shows about one live measurement.
struct liveDiag {
  double fps = 0;
  int64_t stale = 0;
  double cloud_ms = 0;    // the point-cloud conversion
  double measure_ms = 0;  // from the conversion's end to the result
  double valid_pct = 0;
  int64_t object_px = 0;
  int64_t top_points = 0;
  int64_t blobs = 0;
  int64_t edge_px = 0;
  double invalid_in_box_pct = 0;
};

// One live measurement on the average of the ring.
struct liveResult {
  uint64_t seq = 0;    // counts for the Coordinator's whole life
  SysTime from{}, to{};  // capture times of the oldest and newest averaged frame
  MeasurementPtr res;
  CalibrationPtr cal;  // none without calibration
  bool steady = false;    // the same calibration, and no change beyond the tolerance
  bool repeated = false;  // an error with the previous result's code
  std::array<double, 3> diff{};  // |Δ| of width, length, height against the previous, mm
  double moved = 0;              // distance of the box centres on the table, mm
  std::vector<std::array<double, 2>> rect;  // the top corners in image pixels
  std::vector<std::array<double, 3>> box;   // the eight box corners, camera mm
  liveDiag diag;
};
using LivePtr = std::shared_ptr<const liveResult>;

// One delivered measurement as the live status lists it. JSON keys in field
// order; error_code left out when empty.
struct HistoryEntry {
  std::string time;  // hh:mm:ss, GMT+7
  std::string order;
  double width_mm = 0;
  double length_mm = 0;
  double height_mm = 0;
  std::string status;
  std::string error_code;
  int64_t total_ms = 0;

  void WriteJSON(json::Writer& w) const;
};

// One live result in the strip of recent results. JSON keys in field order.
struct recentPoint {
  double w = 0;
  double l = 0;
  double h = 0;
  bool ok = false;
  bool steady = false;

  void WriteJSON(json::Writer& w) const;
};

// The request that waits for a steady result.
struct pendingMeasure {
  std::string order;  // empty without order
  SysTime at{};       // when it was made
};

// One running loop: its wake-ups (the tick, a kick, the stop), folded into
// one wait, and its end. The flags live under mu.
struct liveRun {
  std::mutex mu;
  std::condition_variable cv;
  bool tick = false;
  bool liveKick = false;  // one slot: kicks while one waits count once
  bool stop = false;
  bool done = false;
  int waiting = 0;        // 1 while the loop waits with nothing to do
  std::thread::id thread;  // the loop's task, once it runs
};

// The Coordinator's live state, guarded by its mu.
struct liveState {
  std::shared_ptr<liveRun> run;  // the running loop, or none
  int viewers = 0;               // live subscribers
  int waiters = 0;               // requests waiting for a steady result
  LivePtr latest;
  uint64_t seq = 0;  // the last live result's number, never reset
  std::optional<pendingMeasure> pending;
  std::vector<HistoryEntry> history;  // newest first
  std::vector<recentPoint> recent;    // oldest first
  double fps = 0;       // fresh frames per second over the last 5 s
  int64_t stale = 0;    // captures that found no new frame, ever
  std::string lastErr;  // the last point-cloud failure, logged once
};

}  // namespace zenu::dimension
