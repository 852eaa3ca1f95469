// Live followers of the measurement: live subscribers receive LiveFrame
// values (the live status document and the binary "KPLV" frame of the latest
// result), the size stream receives measurement payloads. This header holds
// the records, the subscriber and the pure builders of both formats.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/dimension/calibration.h"
#include "agent/dimension/live.h"
#include "agent/dimension/measure.h"
#include "agent/dimension/payload.h"
#include "agent/dimension/presets.h"
#include "agent/dimension/roi.h"
#include "base/channel.h"
#include "base/json.h"

namespace zenu::dimension {

class Coordinator;

// One frame for the live subscribers. The bytes are shared and never changed:
// one frame serves every subscriber (a 640 × 480 binary frame is 2.4 MB).
struct LiveFrame {
  uint64_t Version = 0;  // the change counter when the frame was built
  uint64_t Seq = 0;      // the shown live result's seq, 0 without one
  std::shared_ptr<const std::string> JSON;            // the live status document
  std::shared_ptr<const std::vector<uint8_t>> Binary;  // the "KPLV" frame; null without a picture
};

// A live subscriber: always holds only the newest frame, in a channel of one.
// Made by Coordinator::SubscribeLive; safe to use from any task.
class LiveSub {
 public:
  LiveSub(const LiveSub&) = delete;
  LiveSub& operator=(const LiveSub&) = delete;

  // The receive side: one unread frame at most, newer versions replace it.
  // Closed by Close, so a blocked Recv wakes.
  Channel<LiveFrame>& Frames() { return ch_; }
  // Ends the subscription: it stops counting as a viewer, gets no more frames
  // and its channel is closed. A second call does nothing.
  void Close();

  // Public for make_shared only; use Coordinator::SubscribeLive.
  struct Token {};
  LiveSub(Token, std::weak_ptr<Coordinator> c) : c_(std::move(c)) {}

 private:
  friend class Coordinator;
  std::weak_ptr<Coordinator> c_;
  Channel<LiveFrame> ch_{1};
  // Guarded by the Coordinator's lock.
  uint64_t last_ = 0;  // version of the last frame handed over
  bool gone_ = false;  // closed
};

// Receives each size-stream payload ("boxmeasure_live").
using StreamFunc = std::function<void(const DimensionJSON&)>;

// ---- Live result extras.

// The diagnostics' JSON object, keys in field order.
void writeDiag(json::Writer& w, const liveDiag& d);

// The counts of a result; fps, stale, cloud_ms and measure_ms stay 0.
liveDiag diagOf(const MeasurementResult& r);

// The box's eight corners in camera millimetres: the four top corners (at the
// top's height above the table), then the four below them on the table. Empty
// without a measured top.
std::vector<std::array<double, 3>> boxCorners(const MeasurementResult& r, const CalibrationResult& cal);

// The top corners (the first four of corners) projected into the picture
// with the pinhole fitted from the result's cloud; empty when the fit fails.
std::vector<std::array<double, 2>> imageRect(const MeasurementResult& r,
                                             const std::vector<std::array<double, 3>>& corners);

// Fills a live result's diagnostics (the counts), and with a calibration and
// a measured top its box corners and their picture rectangle.
void fillLiveExtras(liveResult& lr);

// The binary live frame "KPLV" of a result: 16-byte little-endian header,
// X/Y/Z planes as int16 millimetres, the class plane (0 invalid, 1 valid,
// 2 object, 3 top) and the infrared plane when the result's image has
// exactly one byte per pixel. Empty without a complete cloud.
std::vector<uint8_t> liveImage(uint64_t seq, const MeasurementResult& r);

// Bytes of a binary live frame for n pixels.
inline constexpr size_t kLiveHeader = 16;

// ---- The live status document.

// A measurement request now waiting.
struct livePending {
  std::string order;
  int64_t waitedMs = 0;
};

// Everything the document shows, read together under the Coordinator's lock.
struct liveView {
  uint64_t version = 0;
  bool connected = false;
  bool suspended = false;
  bool busy = false;
  std::string cameraCode;     // the recorded camera error, when one is
  std::string cameraMessage;
  std::shared_ptr<const CalibrationResult> calibration;
  ROI roi;
  LivePtr shown;  // the latest live result
  std::optional<livePending> pending;
  double fps = 0;
  int64_t stale = 0;
  int64_t measureEveryMs = 0;
  std::string at;            // hh:mm:ss, GMT+7
  std::string historyJSON;   // the encoded history list ("[]" when none)
  std::string recentJSON;    // the encoded recent list
};

// The live status document. Fails only on a number JSON cannot carry.
Result<std::string> liveStatus(const liveView& v);

// ---- The size stream.

// The sizes of the last "ok" stream payload.
struct streamSizes {
  double width = 0, length = 0, height = 0;
};

// One size-stream payload: the result's payload without order and with
// stable always present. prev is the last "ok" frame's sizes; the sizes to
// remember for the next frame come back (none unless the result is "ok").
struct streamOut {
  DimensionJSON payload;
  std::optional<streamSizes> keep;
};
streamOut streamPayload(const identity& id, const MeasurementResult* r, const std::optional<streamSizes>& prev,
                        const PresetSettings& presets, SysTime now);

// Two "ok" frames whose sizes differ by at most this are stable.
inline constexpr double kStreamStableMM = 8;
// Every this many fresh frames, one stream frame.
inline constexpr int kStreamEvery = 5;

// The Coordinator's follower state, guarded by its lock.
struct liveFollowers {
  std::vector<std::shared_ptr<LiveSub>> subs;
  uint64_t binSeq = 0;                               // the seq the cached binary frame was built for
  std::shared_ptr<const std::vector<uint8_t>> bin;  // one frame, null when none
  int streams = 0;                                   // size-stream subscribers, never below 0
  int streamFresh = 0;                               // fresh frames towards the next stream frame
  std::optional<streamSizes> streamPrev;             // sizes of the last "ok" stream frame
  StreamFunc onStream;
};

// ---- The measurement view.

struct MeasurementPicture {
  std::vector<uint8_t> picture;                                 // the binary live frame, seq 1
  std::optional<std::vector<std::array<double, 2>>> outline;  // four top corners in pixels
  std::optional<std::vector<std::array<double, 3>>> box;      // eight corners in mm
};
// A measurement as a picture with its box outline; outline and box only with
// a calibration and a measured top (the outline also needs the camera fit).
MeasurementPicture MeasurementView(const MeasurementResult& r, const CalibrationResult* cal);

// None when a calibration read back from a file can be held: finite numbers,
// a unit plane normal, a table distance of 100–5000 mm, status not "error"
// and an applicable box correction.
zenu::Error calibrationUsable(const CalibrationResult& cal);

}  // namespace zenu::dimension
