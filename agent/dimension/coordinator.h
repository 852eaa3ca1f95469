// The one service object of box dimensioning: the camera connection, the table
// calibration, the measuring frame, the measurement requests and their
// delivery (history, local subscribers, webhook, files), and a short log of
// its own mirrored to the process log through a hook.
//
// Every method may be called from any task. Locks, always taken in this
// order: lifeMu (connection changes as a whole), opMu (all camera work), mu
// (short reads and writes), logsMu; the Sensor's own lock is innermost.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agent/dimension/calibration.h"
#include "agent/dimension/errors.h"
#include "agent/dimension/exposure.h"
#include "agent/dimension/filter_config.h"
#include "agent/dimension/live.h"
#include "agent/dimension/measure.h"
#include "agent/dimension/payload.h"
#include "agent/dimension/presets.h"
#include "agent/dimension/roi.h"
#include "agent/dimension/saved.h"
#include "agent/dimension/sensor.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http_client.h"
#include "base/json.h"
#include "base/task_group.h"

namespace zenu::dimension {

// The connection state as the consoles show it. JSON keys in field order;
// calibration, error and error_code are left out when empty.
struct Status {
  bool Connected = false;
  uint32_t DeviceID = 0;
  bool Calibrated = false;
  CalibrationPtr Calibration;
  bool Busy = false;
  std::string Error;      // only while not connected: why
  std::string ErrorCode;  // and its code

  void WriteJSON(json::Writer& w) const;
};

// The last order request: its number among order requests, its order, and its
// result and calibration when it measured without error.
struct OrderMeasurement {
  uint64_t Seq = 0;
  std::string Order;
  MeasurementPtr Res;
  CalibrationPtr Cal;
};

// What an order request answers: the meta in every case, a result or an error.
struct OrderReply {
  Result<MeasurementPtr> Res;
  OrderMeta Meta;
};

// The lidar console's box measurement: the raw result, the result with the
// presets applied and the calibration in force.
struct BoxMeasure {
  MeasurementPtr Raw;
  MeasurementPtr Applied;
  CalibrationPtr Cal;
};

// Called for every delivered result that is not an error (meta absent for
// requests without order).
using BroadcastFunc = std::function<void(const MeasurementResult&, const OrderMeta*)>;
// Called after every webhook attempt: order number, HTTP status (0 without a
// reply), error.
using WebhookDoneFunc = std::function<void(const std::string& order, int status, const zenu::Error& err)>;
// Receives the bare text of every log line.
using LogHookFunc = std::function<void(const std::string& text)>;
// The account's company name and computer id, read for every payload.
using AccountFunc = std::function<std::pair<std::string, int64_t>()>;

// The scheme, host (with port) and path of a URL, without user information,
// query or fragment: what may be logged. "(not a valid URL)" otherwise.
std::string logURL(std::string_view url);

class Coordinator : public std::enable_shared_from_this<Coordinator> {
 public:
  // Where the Coordinator's parts come from, and its waits; the defaults are
  // the program's own.
  struct Options {
    Clock* clock = nullptr;  // null: the real clock
    // The camera library the Sensor opens cameras through (required).
    std::shared_ptr<CameraLibrary> library;
    // The executable's folder, where the Sensor looks for a calibration file.
    std::filesystem::path executableDir;
    // The calibration run's own waits.
    CalibrationWaits calibration;
    Duration webhookTimeout = std::chrono::seconds(15);
    Duration webhookPCDTimeout = std::chrono::seconds(60);
    // Where the live loop takes its frames and point clouds; null: the
    // Sensor (tests give a scripted source).
    frameSource* liveFrames = nullptr;
  };

  explicit Coordinator(Options opts);
  ~Coordinator();
  Coordinator(const Coordinator&) = delete;
  Coordinator& operator=(const Coordinator&) = delete;

  // ---- Camera connection.
  // ErrSuspended while suspended; "Already connected" when connected;
  // otherwise opens the camera and returns the recorded camera error.
  zenu::Error Connect();
  // Closes a running Sensor and forgets the calibration; a no-op otherwise.
  void Disconnect();
  // Ends every wait first (warm-up, settle, order delay, steady wait), then
  // disconnects. The Coordinator is done afterwards.
  void Shutdown();
  bool IsConnected() const { return connected_.load(); }

  // ---- Calibration.
  // A kept calibration, a refusal (status "error", no error) or an error.
  Result<CalibrationPtr> Calibrate();
  CalibrationPtr GetCalibration() const;
  // False without calibration; otherwise holds a copy at the new distance.
  bool SetTableDistance(double mm);
  // The levelling aid on one frame, in the reference frame when one is set.
  Result<dimension::Level> Level(const CapturedFrame* frame);

  // Holds a calibration saved earlier when it was made in the frames in force.
  zenu::Error SetCalibration(const CalibrationResult& cal);
  // Holds a copy of the calibration with the box correction; not_calibrated
  // without one.
  zenu::Error SetBoxCorrection(const BoxCorrection& box);

  // ---- Measuring and reference frames.
  zenu::Error SetROI(ROI frame);
  ROI GetROI() const;
  zenu::Error SetRefROI(ROI frame);
  ROI GetRefROI() const;

  // ---- Measurement entries; one at a time (the busy error otherwise).
  // The console's: steady result, presets applied, delivered as "page".
  Result<MeasurementPtr> Measure();
  // The box calibration's: steady result as it is, not delivered.
  Result<MeasurementPtr> MeasureSteady();
  // The lidar console's: raw and preset-applied results with the calibration.
  Result<BoxMeasure> TryBoxMeasure();
  // An order: waits the delay (0–30 s), measures, delivers with the meta.
  OrderReply MeasureForOrder(const std::string& order, int delay);
  // The last order request and the number of order requests started.
  std::pair<OrderMeasurement, uint64_t> LastOrder() const;

  // ---- Settings.
  void SetFilters(const FilterConfig& f);
  FilterConfig GetFilters() const;
  void SetWebhook(bool enabled, const std::string& url);
  std::pair<bool, std::string> GetWebhookConfig() const;
  void SetWebhookResultCallback(WebhookDoneFunc hook);
  void SetPcdSettings(bool inWebhook, bool inWebSocket);
  std::pair<bool, bool> GetPcdSettings() const;
  void SetBroadcastCallback(BroadcastFunc hook);
  void SetDeviceIdentity(std::string hostname, std::string appVersion, AccountFunc account);
  void SetLogHook(LogHookFunc hook);
  std::vector<std::string> GetLogs() const;
  void SetSuspended(bool suspended);
  Status GetStatus() const;

  // ---- Saved measurements.
  // Checks and stores the folder (empty: saving off) and whether the point
  // cloud is written beside each measurement; on an error nothing changes.
  zenu::Error SetSaveSettings(const std::string& folder, bool savePCD);
  std::pair<std::string, bool> GetSaveSettings() const;
  // 0 to 3650 days (0: kept for good); starts a pruning pass.
  zenu::Error SetSaveDays(int days);
  int GetSaveDays() const;
  // Writes one measurement into the save folder with its point cloud, the
  // label as its order number: the JSON file's path.
  Result<std::string> SaveMeasurement(const MeasurementResult& res, const CalibrationResult* cal,
                                      const std::string& label);

  // ---- Box presets.
  // Trims the aliases (in s too), checks and installs a copy; on failure the
  // settings in force stay.
  zenu::Error SetPresets(PresetSettings& s);
  PresetSettings GetPresets() const;
  // The stored preset nearest to the sizes within the tolerance; no match
  // while presets are off.
  MatchedPreset MatchPreset(double width, double length, double height) const;

  // ---- Payloads.
  // The payload of a result now, with the point list of the measuring frame
  // when withCloud is set.
  DimensionJSON MeasurementJSON(const MeasurementResult* r, const OrderMeta* meta, bool withCloud) const;
  // The reply to a measurement request: the error's code and text, else the result.
  DimensionJSON BoxMeasureReply(const MeasurementResult* r, const OrderMeta* meta, const zenu::Error& err) const;

  // ---- Auto exposure's state.
  int Exposure() const;
  SysTime exposureChanged() const;
  bool exposureSettling(SysTime now) const;

  // The change counter: grows at every announced change.
  uint64_t Version() const;

  // ---- The live loop.
  // The interval between live measurements while nobody waits for one
  // (0: the default second).
  void SetMeasureEvery(Duration every);
  // Receives every fresh frame on the loop's task (none: off). The hook must
  // not connect, disconnect or shut the Coordinator down.
  void SetFrameHook(FrameHookFunc hook);
  // Fresh frames per second over the last 5 s, one decimal.
  double LiveFPS() const;

 private:
  friend struct CoordinatorPeer;  // tests

  // Connection.
  zenu::Error connectSteps();
  zenu::Error markCameraLost(const zenu::Error& cause);
  zenu::Error cameraReady() const;

  // The live loop and the steady measurement.
  void startLive();
  void stopLive();
  void kickLive();
  bool liveWanted() const;          // under mu
  Duration measureInterval() const;  // under mu
  void runLive(const std::shared_ptr<liveRun>& run, frameSource& src);
  void measureLive(const std::deque<stampedFrame>& ring, frameSource& src);
  // One pass of measureLive's work; throws what the measurement throws.
  void measureLiveOnce(const std::deque<stampedFrame>& ring, frameSource& src);
  Result<MeasurementPtr> measure(SysTime requested, const std::string& order);
  // The answer of a request that saw no steady result in time.
  Result<MeasurementPtr> unsteady(SysTime requested);
  void recordHistory(const MeasurementResult& res, const OrderMeta* meta);
  MeasurementPtr withPreset(const MeasurementPtr& res) const;
  // One payload to the size stream's subscribers.
  void emitStream(const MeasurementPtr& res);
  // Whether this fresh frame is due on the size stream.
  bool streamFrame();

  // Delivery.
  struct WebhookTarget {
    std::string url;  // empty: no webhook
    bool pcd = false;
    identity id;
    WebhookDoneFunc done;
  };
  // One pruning pass of the save folder, at most one an hour.
  void pruneSaved();
  // The identity of a payload now: read under mu, the account asked outside it.
  identity deviceIdentity() const;
  void deliver(const MeasurementPtr& res, const OrderMeta* meta);
  void sendWebhook(const WebhookTarget& target, const MeasurementPtr& res,
                   const std::optional<OrderMeta>& meta, const CalibrationPtr& cal);

  // Announces a change: wakes every waiter and bumps the version.
  void changed();
  zenu::Error busyError() const;

  // The log ring.
  void addLog(std::string text);
  template <class... A>
  void logf(fmt::format_string<A...> f, A&&... args) {
    addLog(fmt::format(f, std::forward<A>(args)...));
  }
  LogFunc logFunc();

  Options opts_;
  Clock& clock_;
  Context ctx_ = Context::Background();
  CancelFunc cancel_;

  std::mutex lifeMu_;

  // Camera work.
  std::mutex opMu_;
  std::unique_ptr<Sensor> sensor_;  // guarded by opMu_
  bool sensorOpen_ = false;         // Init succeeded and no Close since; opMu_

  mutable std::mutex mu_;
  CalibrationPtr calibration_;
  ROI roi_, refROI_;
  uint32_t deviceID_ = 0;
  FilterConfig filters_;
  zenu::Error cameraErr_;
  std::string busyOrder_;
  uint64_t orders_ = 0;
  OrderMeasurement lastOrder_;
  ExposureRecord exposure_;
  bool webhookEnabled_ = false;
  std::string webhookURL_;
  WebhookDoneFunc webhookDone_;
  bool pcdWebhook_ = false;
  bool pcdWS_ = true;
  BroadcastFunc onBroadcast_;
  SaveSettings save_;
  std::shared_ptr<const PresetSettings> presets_;  // replaced, never changed in place
  std::string deviceHostname_;
  std::string appVersion_;
  AccountFunc account_;
  // The change signal: notified at every change, beside the counter.
  std::condition_variable notify_;
  uint64_t version_ = 1;
  liveState live_;
  SysTime kickedAt_{};
  Duration measureEvery_{};
  FrameHookFunc frameHook_;

  std::atomic<bool> connected_{false};
  std::atomic<bool> busy_{false};
  std::atomic<bool> suspended_{false};

  mutable std::shared_mutex logsMu_;
  std::vector<std::string> logs_;  // oldest first, at most kLogLines
  LogHookFunc logHook_;

  http::Client http_;
  TaskGroup tasks_;
};

// Lines kept in the Coordinator's log.
inline constexpr size_t kLogLines = 30;

// Makes a Coordinator: nothing connected, nothing running until Connect.
std::shared_ptr<Coordinator> NewCoordinator(Coordinator::Options opts = {});

}  // namespace zenu::dimension
