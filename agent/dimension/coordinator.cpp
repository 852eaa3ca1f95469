/*
 * Runs box dimensioning behind one object: opening and closing the camera, the table calibration,
 * the measuring and reference frames, the measurement entries and the delivery of their results.
 * Camera work runs under opMu_, short state reads and writes under mu_, whole connection changes
 * under lifeMu_, and the log ring under logsMu_. Each measurement entry first takes the busy flag
 * through BusyGuard, then measures. Console and order results get the presets applied and pass
 * through deliver, which records history, announces the change and hands the webhook and file
 * saving to background tasks. Every state change ends in changed(), which bumps the version and
 * wakes waiters.
 */
#include "agent/dimension/coordinator.h"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <utility>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "base/fixed.h"
#include "base/format.h"
#include "base/timefmt.h"

namespace zenu::dimension {

namespace {

// The status text that marks a result as an error; markCameraLost, Calibrate and delivery all
// compare against it.
constexpr std::string_view kStatusError = "error";

// Error results are logged as "Not measured" and skip the broadcast and the webhook, but deliver
// still saves them.
bool isErrorResult(const MeasurementResult& r) { return r.Status == kStatusError; }

// The whole picture is kept as the zero frame.
ROI normalised(ROI f) { return f.Whole() ? ROI{} : f; }

}  // namespace

// ---- Records

void Status::WriteJSON(json::Writer& w) const {
  // Keys come out in the order written here; the calibration is written through its own WriteJSON,
  // and only when one is held.
  w.BeginObject();
  w.Field("connected", Connected);
  w.Key("device_id").Uint(DeviceID);
  w.Field("calibrated", Calibrated);
  if (Calibration) {
    w.Key("calibration");
    Calibration->WriteJSON(w);
  }
  w.Field("busy", Busy);
  if (!Error.empty()) w.Field("error", Error);
  if (!ErrorCode.empty()) w.Field("error_code", ErrorCode);
  w.EndObject();
}

std::string logURL(std::string_view url) {
  auto u = boost::urls::parse_uri_reference(url);
  if (!u || !u->has_authority() || u->encoded_host().empty()) return "(not a valid URL)";
  std::string out(u->scheme());
  out += "://";
  out += std::string_view(u->encoded_host_and_port());
  out += std::string_view(u->encoded_path());
  return out;
}

// ---- Construction

Coordinator::Coordinator(Options opts)
    : opts_(std::move(opts)),
      clock_(opts_.clock != nullptr ? *opts_.clock : Clock::Real()),
      filters_(DefaultFilterConfig()),
      http_(http::Client::Options{.timeout = opts_.webhookTimeout}),
      tasks_([this](const std::string& name, const std::string& what) {
        // Called by the task group with a task's name and the text of what it threw; the line goes
        // into the log ring.
        logf("PANIC in {} recovered: {}", name, what);
      }) {
  // Replaces the member's background context with a cancellable one; cancel_ is what Shutdown
  // fires. This must run before the Sensor is built, because the Sensor receives ctx_ as its Done.
  std::tie(ctx_, cancel_) = WithCancel(Context::Background());
  presets_ = std::make_shared<const PresetSettings>();
  if (!opts_.library) throw std::invalid_argument("dimension coordinator: no camera library");
  // The Sensor shares the Coordinator's clock and context, so Shutdown's cancel also reaches its
  // waits.
  sensor_ = std::make_unique<Sensor>(
      opts_.library, SensorOptions{.Clock = &clock_, .Done = ctx_, .ExecutableDir = opts_.executableDir});
}

Coordinator::~Coordinator() {
  // Background tasks capture this, so they must finish before any member is destroyed.
  Shutdown();
  tasks_.Wait();
}

std::shared_ptr<Coordinator> NewCoordinator(Coordinator::Options opts) {
  return std::make_shared<Coordinator>(std::move(opts));
}

// ---- Log ring

void Coordinator::addLog(std::string text) {
  // Each line is stamped with hour:minute:second of ToGMT7(now). The hook receives only the bare
  // text, without the stamp.
  const CivilTime t = ToGMT7(clock_.Now());
  std::string line = fmt::format("[{:02d}:{:02d}:{:02d}] {}", t.hour, t.minute, t.second, text);
  LogHookFunc hook;
  {
    std::unique_lock lk(logsMu_);
    logs_.push_back(std::move(line));
    // Keeps the newest kLogLines (30) lines; with 31 stored, the single oldest line is erased.
    if (logs_.size() > kLogLines) logs_.erase(logs_.begin(), logs_.end() - kLogLines);
    // The hook is copied under the lock and called after it is released, so a hook that logs does
    // not block on logsMu_.
    hook = logHook_;
  }
  if (hook) hook(text);
}

LogFunc Coordinator::logFunc() {
  // Sensor, calibration and saving log through this function into the ring; it captures this, so
  // it must not outlive the Coordinator.
  return [this](const std::string& line) { addLog(line); };
}

void Coordinator::SetLogHook(LogHookFunc hook) {
  std::unique_lock lk(logsMu_);
  logHook_ = std::move(hook);
}

std::vector<std::string> Coordinator::GetLogs() const {
  // A shared lock lets readers run side by side; callers get a copy of the ring.
  std::shared_lock lk(logsMu_);
  return logs_;
}

// ---- Change announcement

void Coordinator::changed() {
  bool followed = false;
  {
    std::lock_guard lk(mu_);
    ++version_;
    // Subscribers are checked under mu_, but offerAll runs only after mu_ is released, and only
    // when someone followed at the moment of the bump.
    followed = !followers_.subs.empty();
  }
  notify_.notify_all();
  if (followed) offerAll();
}

uint64_t Coordinator::Version() const {
  std::lock_guard lk(mu_);
  return version_;
}

// ---- Camera connection

zenu::Error Coordinator::cameraReady() const {
  // Once the context is cancelled (after Shutdown), every caller sees "not connected", even if the
  // connected flag is still set.
  if (ctx_.Done()) return NewError(code::NotConnected, std::string(text::NotConnected));
  if (connected_.load()) return {};
  std::lock_guard lk(mu_);
  // The error recorded by the last failed connect or camera loss, so callers learn why.
  if (cameraErr_) return cameraErr_;
  return NewError(code::NotConnected, std::string(text::NotConnected));
}

zenu::Error Coordinator::Connect() {
  // Suspension is checked before lifeMu_ is taken, so a suspended Connect never waits on a
  // connection change in progress.
  if (suspended_.load()) return ErrSuspended;
  std::lock_guard life(lifeMu_);
  if (connected_.load()) {
    addLog("Already connected");
    return {};
  }
  // After Shutdown the camera stays closed.
  if (ctx_.Done()) return NewError(code::NotConnected, text::NotConnectedCause("shutting down"));
  // The live loop is stopped before the camera is opened, and restarted only after a successful
  // open. changed() is announced either way, so the consoles see the new state or the new error.
  stopLive();
  zenu::Error err;
  {
    std::lock_guard op(opMu_);
    err = connectSteps();
  }
  if (!err) startLive();
  changed();
  return err;
}

zenu::Error Coordinator::connectSteps() {
  if (connected_.load()) {
    addLog("Already connected");
    return {};
  }
  // markCameraLost clears connected_ but leaves the sensor open, so a reconnect closes it here
  // before Init.
  if (sensorOpen_) {
    addLog("Reconnecting camera...");
    sensor_->Close();
    sensorOpen_ = false;
  }
  {
    std::lock_guard lk(mu_);
    // The filters in force are copied into the Sensor before Init, so the camera opens with them.
    sensor_->Filters = filters_;
  }
  addLog("Connecting sensor...");
  zenu::Error err = sensor_->Init(logFunc());
  if (err) {
    logf("ERROR: {}", err);
    // Maps the Init error: ErrNoCamera becomes NoCamera wrapping the cause, an error already coded
    // CameraAccess is kept as it is, and anything else becomes NotConnected with the cause's
    // message.
    zenu::Error recorded;
    const auto* dim = As<Error>(err);
    if (Is(err, ErrNoCamera)) {
      recorded = NewError(code::NoCamera, std::string(text::NoCamera), err);
    } else if (dim != nullptr && dim->Code == code::CameraAccess) {
      recorded = err;
    } else {
      recorded = NewError(code::NotConnected, text::NotConnectedCause(err.Message()), err);
    }
    std::lock_guard lk(mu_);
    cameraErr_ = recorded;
    return recorded;
  }
  sensorOpen_ = true;
  {
    std::lock_guard lk(mu_);
    deviceID_ = sensor_->DeviceID;
    cameraErr_ = {};
    // The exposure record is reset to its default on each fresh connection, so Calibrate's settle
    // wait does not count a change from the previous session.
    exposure_ = {};
  }
  // Set last, after the device id and the cleared error are stored, so a reader that sees true
  // also finds them.
  connected_.store(true);
  addLog("Sensor connected successfully");
  return {};
}

void Coordinator::Disconnect() {
  std::lock_guard life(lifeMu_);
  stopLive();
  {
    std::lock_guard op(opMu_);
    // Nothing happens when no Sensor is open, but changed() is still announced below.
    if (sensorOpen_) {
      addLog("Disconnecting sensor...");
      sensor_->Close();
      sensorOpen_ = false;
      connected_.store(false);
      {
        std::lock_guard lk(mu_);
        // Unlike markCameraLost, a deliberate disconnect forgets the calibration.
        calibration_.reset();
        cameraErr_ = {};
      }
      addLog("Sensor disconnected");
    }
  }
  changed();
}

void Coordinator::Shutdown() {
  // Ending the waits first keeps Quit from waiting out a warm-up or an order's delay.
  cancel_();
  Disconnect();
}

zenu::Error Coordinator::markCameraLost(const zenu::Error& cause) {
  // Takes neither opMu_ nor lifeMu_, because Calibrate calls it while holding opMu_. The
  // calibration and sensorOpen_ stay as they are.
  zenu::Error e = NewError(code::NoCamera, std::string(text::NoCamera));
  connected_.store(false);
  {
    std::lock_guard lk(mu_);
    cameraErr_ = e;
  }
  logf("Camera lost: {} (calibration kept)", cause);
  changed();
  auto lost = std::make_shared<MeasurementResult>();
  lost->Status = kStatusError;
  lost->ErrorCode = code::NoCamera;
  lost->Message = text::NoCamera;
  // Subscribers of the size stream get an error payload, so they learn of the loss without
  // polling.
  emitStream(lost);
  return e;
}

// ---- Calibration

Result<CalibrationPtr> Coordinator::Calibrate() {
  if (suspended_.load()) return Fail(ErrSuspended);
  // opMu_ is held for the whole run, so every other camera operation waits; the catch blocks below
  // turn any exception into an Internal error.
  std::lock_guard op(opMu_);
  try {
    if (zenu::Error e = cameraReady()) return Fail(e);

    // Let the last exposure change settle.
    SysTime changedAt;
    {
      std::lock_guard lk(mu_);
      changedAt = exposure_.Changed;
    }
    if (changedAt != SysTime{}) {
      // Example: with a settle time of 2 s and a change 0.5 s ago, the wait is 1.5 s. If Sleep
      // returns false, cameraReady's error is reported instead.
      const Duration left = kExposureSettle - (clock_.Now() - changedAt);
      if (left > Duration::zero() && !ctx_.Sleep(clock_, left)) return Fail(cameraReady());
    }

    // The frames are copied under mu_, and the result is held only if they still match at the end;
    // otherwise a SetROI made during the run would be silently undone.
    ROI measuring, reference;
    {
      std::lock_guard lk(mu_);
      measuring = roi_;
      reference = refROI_;
    }
    CalibrationWaits waits = opts_.calibration;
    // The run's waits share the Coordinator's context, so Shutdown cuts them short.
    waits.ctx = ctx_;
    auto run = RunCalibration(*sensor_, clock_, logFunc(), measuring, reference, waits);
    if (!run) {
      if (Is(run.error(), ErrNoCamera)) return Fail(markCameraLost(run.error()));
      logf("Calibration error: {}", run.error());
      return Fail(run.error());
    }
    CalibrationPtr cal = *run;
    // A refusal is handed back as a value: it is neither stored nor announced.
    if (cal->Status == kStatusError) return cal;

    bool kept = false;
    {
      std::lock_guard lk(mu_);
      if (cal->frame() == roi_ && cal->refFrame() == refROI_) {
        calibration_ = cal;
        kept = true;
      }
    }
    if (!kept) {
      addLog("Calibration not kept: the measuring frame changed while calibrating");
      return Fail(NewError(code::Calibration, std::string(text::FrameChanged)));
    }
    changed();
    return cal;
  } catch (const std::exception& e) {
    logf("PANIC in calibration recovered: {}", e.what());
    return Fail(NewError(code::Internal, text::CalibrationInternal(e.what())));
  } catch (...) {
    addLog("PANIC in calibration recovered: unknown exception");
    return Fail(NewError(code::Internal, text::CalibrationInternal("unknown exception")));
  }
}

CalibrationPtr Coordinator::GetCalibration() const {
  std::lock_guard lk(mu_);
  return calibration_;
}

bool Coordinator::SetTableDistance(double mm) {
  double old = 0;
  {
    std::lock_guard lk(mu_);
    if (!calibration_) return false;
    old = calibration_->TableDistanceMM;
    // Copy-on-write: anyone holding the old pointer keeps the old, unchanged distance.
    auto copy = std::make_shared<CalibrationResult>(*calibration_);
    copy->TableDistanceMM = mm;
    calibration_ = std::move(copy);
  }
  logf("Table distance manually adjusted: {} → {} mm", FixedV(old, 1), FixedV(mm, 1));
  changed();
  return true;
}

Result<dimension::Level> Coordinator::Level(const CapturedFrame* frame) {
  // A null frame means there is no picture of the table.
  if (frame == nullptr) return Fail(ErrTableNotInView);
  ROI use;
  {
    std::lock_guard lk(mu_);
    // The reference frame is used when one is set (not whole); otherwise the measuring frame.
    use = refROI_.Whole() ? roi_ : refROI_;
  }
  Result<std::vector<dorix::DXPointCloudData>> cloud;
  {
    std::lock_guard op(opMu_);
    // Only the point-cloud conversion touches the camera and needs opMu_; the levelling itself
    // runs outside the lock.
    cloud = sensor_->DepthToPointCloud(*frame);
  }
  if (!cloud) return Fail(cloud.error());
  return LevelFromCloud(*cloud, frame->Width, frame->Height, use);
}

zenu::Error Coordinator::SetCalibration(const CalibrationResult& cal) {
  // calibrationUsable is checked before any lock is taken. The calibration is held only if both
  // its frames equal those in force, because results depend on the frame it was made in.
  if (zenu::Error e = calibrationUsable(cal)) return e;
  auto held = std::make_shared<const CalibrationResult>(cal);
  ROI roi, ref;
  bool kept = false;
  {
    std::lock_guard lk(mu_);
    roi = roi_;
    ref = refROI_;
    if (held->frame() == roi && held->refFrame() == ref) {
      calibration_ = held;
      kept = true;
    }
  }
  if (!kept) {
    return zenu::Errorf("calibrated in another frame ({}, table {}; now {}, table {}): calibrate again",
                        held->frame().String(), held->refFrame().String(), roi.String(), ref.String());
  }
  logf("Calibration set by hand: {}", held->Message);
  changed();
  return {};
}

// ---- Frames

zenu::Error Coordinator::SetROI(ROI frame) {
  // The frame is checked before anything changes. A whole frame is stored as the zero frame, so
  // comparisons with the calibration's frame agree.
  if (zenu::Error e = frame.Check()) return e;
  frame = normalised(frame);
  bool dropped = false;
  {
    std::lock_guard lk(mu_);
    roi_ = frame;
    // Setting the same frame again keeps the calibration; any other frame drops it. changed() is
    // announced either way.
    if (calibration_ && !(calibration_->frame() == frame)) {
      calibration_.reset();
      dropped = true;
    }
  }
  logf("Measuring frame: {}", frame.String());
  if (dropped) addLog("Calibration dropped (made in another frame): calibrate again");
  changed();
  return {};
}

ROI Coordinator::GetROI() const {
  std::lock_guard lk(mu_);
  return roi_;
}

zenu::Error Coordinator::SetRefROI(ROI frame) {
  if (zenu::Error e = frame.Check()) return e;
  frame = normalised(frame);
  bool dropped = false;
  {
    std::lock_guard lk(mu_);
    // A whole (zero) reference frame means the table is read in the measuring frame, as Level
    // does.
    refROI_ = frame;
    if (calibration_ && !(calibration_->refFrame() == frame)) {
      calibration_.reset();
      dropped = true;
    }
  }
  if (frame.Whole()) {
    addLog("Table read in the measuring frame");
  } else {
    logf("Table read in: {}", frame.String());
  }
  if (dropped) addLog("Calibration dropped (table read elsewhere): calibrate again");
  changed();
  return {};
}

ROI Coordinator::GetRefROI() const {
  std::lock_guard lk(mu_);
  return refROI_;
}

// ---- Measurement entries

namespace {

// Holds the busy flag from a successful compare-and-set until the entry returns.
class BusyGuard {
 public:
  explicit BusyGuard(std::atomic<bool>& flag) : flag_(flag) {
    bool expected = false;
    // Succeeds only if the flag was false. A guard that failed never clears the flag, so the
    // current holder keeps it.
    held_ = flag_.compare_exchange_strong(expected, true);
  }
  ~BusyGuard() {
    if (held_) flag_.store(false);
  }
  BusyGuard(const BusyGuard&) = delete;
  BusyGuard& operator=(const BusyGuard&) = delete;
  explicit operator bool() const { return held_; }

 private:
  std::atomic<bool>& flag_;
  bool held_ = false;
};

}  // namespace

zenu::Error Coordinator::busyError() const {
  std::string order;
  {
    std::lock_guard lk(mu_);
    order = busyOrder_;
  }
  // Names the order holding the busy flag when there is one. Entries without an order clear
  // busyOrder_ after taking the flag, so an old order name does not linger.
  if (!order.empty()) return NewError(code::Busy, text::BusyOrder(order));
  return NewError(code::Busy, std::string(text::Busy));
}

Result<MeasurementPtr> Coordinator::Measure() {
  BusyGuard busy(busy_);
  if (!busy) return Fail(busyError());
  {
    std::lock_guard lk(mu_);
    busyOrder_.clear();
  }
  auto r = measure(clock_.Now(), "");
  if (!r) return r;
  MeasurementPtr res = withPreset(*r);
  // No meta, so delivery logs this result as "page".
  deliver(res, nullptr);
  return res;
}

Result<MeasurementPtr> Coordinator::MeasureSteady() {
  BusyGuard busy(busy_);
  if (!busy) return Fail(busyError());
  {
    std::lock_guard lk(mu_);
    busyOrder_.clear();
  }
  // No presets and no delivery: the steady result as the box calibration needs it.
  return measure(clock_.Now(), "");
}

Result<BoxMeasure> Coordinator::TryBoxMeasure() {
  BusyGuard busy(busy_);
  if (!busy) return Fail(busyError());
  {
    std::lock_guard lk(mu_);
    busyOrder_.clear();
  }
  auto r = measure(clock_.Now(), "");
  if (!r) return Fail(r.error());
  // Presets go onto a separate result; Raw stays as measured.
  BoxMeasure out{.Raw = *r, .Applied = withPreset(*r), .Cal = GetCalibration()};
  return out;
}

OrderReply Coordinator::MeasureForOrder(const std::string& order, int delay) {
  const SteadyTime start = clock_.Steady();
  OrderReply reply{.Res = MeasurementPtr{}, .Meta = {.OrderNumber = order, .Delay = delay}};
  auto finish = [&] {
    reply.Meta.TotalTimeMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Steady() - start).count();
  };
  // The delay is checked before the busy flag is taken, so an invalid request never blocks others;
  // 0 to kMaxDelaySeconds inclusive is accepted.
  if (delay > kMaxDelaySeconds || delay < 0) {
    reply.Res = Fail(NewError(code::InvalidDelay, text::InvalidDelay()));
    finish();
    return reply;
  }
  BusyGuard busy(busy_);
  if (!busy) {
    reply.Res = Fail(busyError());
    finish();
    return reply;
  }
  uint64_t seq = 0;
  {
    std::lock_guard lk(mu_);
    busyOrder_ = order;
    // Counts only order requests that got the busy flag; busy or invalid-delay refusals leave
    // orders_ unchanged.
    seq = ++orders_;
  }
  if (delay > 0) {
    logf("Order {}: waiting {} seconds...", order, delay);
    (void)ctx_.Sleep(clock_, std::chrono::seconds(delay));
  }
  // The Sleep result is ignored above: a Shutdown cuts the delay short and measuring proceeds,
  // leaving measure's own result to decide the answer.
  auto r = measure(clock_.Now(), order);
  {
    std::lock_guard lk(mu_);
    // Stores the raw result, before presets, with the calibration read now; both are null when
    // measuring failed.
    lastOrder_ = OrderMeasurement{.Seq = seq, .Order = order, .Res = r ? *r : nullptr,
                                  .Cal = r ? calibration_ : nullptr};
  }
  // Runs before deliver, so the meta that is sent carries the total time, delay included.
  finish();
  if (r) {
    MeasurementPtr res = withPreset(*r);
    deliver(res, &reply.Meta);
    reply.Res = res;
  } else {
    reply.Res = Fail(r.error());
  }
  return reply;
}

std::pair<OrderMeasurement, uint64_t> Coordinator::LastOrder() const {
  std::lock_guard lk(mu_);
  return {lastOrder_, orders_};
}


MeasurementPtr Coordinator::withPreset(const MeasurementPtr& res) const {
  std::shared_ptr<const PresetSettings> s;
  {
    std::lock_guard lk(mu_);
    // Only the pointer is copied under mu_. PresetSettings are replaced and never changed in
    // place, so applying them outside the lock reads a consistent set.
    s = presets_;
  }
  return dimension::withPreset(res, *s);
}

// ---- Saved measurements

zenu::Error Coordinator::SetSaveSettings(const std::string& folder, bool savePCD) {
  auto dir = checkSaveDir(folder);
  // On a failed check the stored folder and flag stay as they were.
  if (!dir) return dir.error();
  {
    std::lock_guard lk(mu_);
    save_.saveDir = *dir;
    save_.savePCD = savePCD;
  }
  addLog(saveSettingsLine(*dir, savePCD));
  return {};
}

std::pair<std::string, bool> Coordinator::GetSaveSettings() const {
  std::lock_guard lk(mu_);
  return {save_.saveDir, save_.savePCD};
}

zenu::Error Coordinator::SetSaveDays(int days) {
  if (zenu::Error err = checkSaveDays(days)) return err;
  {
    std::lock_guard lk(mu_);
    save_.saveDays = days;
    // lastPrune is cleared so the pass started below is not held back by an earlier pass's time.
    save_.lastPrune = SysTime{};
  }
  addLog(saveDaysLine(days));
  tasks_.Go("prune", [this] { pruneSaved(); });
  return {};
}

int Coordinator::GetSaveDays() const {
  std::lock_guard lk(mu_);
  return save_.saveDays;
}

void Coordinator::pruneSaved() {
  const SysTime now = clock_.Now();
  PrunePass pass;
  {
    std::lock_guard lk(mu_);
    // The pass is taken under mu_; the file work runs outside the lock.
    pass = takePrunePass(save_, now);
  }
  runPrunePass(pass, now, logFunc());
}

// ---- Box presets

zenu::Error Coordinator::SetPresets(PresetSettings& s) {
  // Trimming changes the caller's settings even when Check fails afterwards.
  s.TrimAliases();
  if (zenu::Error e = s.Check()) return e;
  auto copy = std::make_shared<const PresetSettings>(s);
  {
    std::lock_guard lk(mu_);
    presets_ = copy;
  }
  addLog(presetsLogLine(*copy));
  return {};
}

PresetSettings Coordinator::GetPresets() const {
  std::lock_guard lk(mu_);
  return *presets_;
}

MatchedPreset Coordinator::MatchPreset(double width, double length, double height) const {
  std::shared_ptr<const PresetSettings> s;
  {
    std::lock_guard lk(mu_);
    s = presets_;
  }
  // While presets are disabled, every size gets the empty match.
  if (!s->Enabled) return {};
  return matchPreset(s->Presets, s->TolMM, width, length, height);
}

// ---- Payloads

identity Coordinator::deviceIdentity() const {
  std::string host, version;
  AccountFunc account;
  {
    std::lock_guard lk(mu_);
    host = deviceHostname_;
    version = appVersion_;
    account = account_;
  }
  std::pair<std::string, int64_t> acc;
  // The account callback runs after mu_ is released, so a callback that calls back into the
  // Coordinator cannot block on mu_.
  if (account) acc = account();
  return identity::From(host, version, acc.first, acc.second);
}

DimensionJSON Coordinator::MeasurementJSON(const MeasurementResult* r, const OrderMeta* meta,
                                           bool withCloud) const {
  const identity id = deviceIdentity();
  DimensionJSON d = id.json(r, meta, clock_.Now());
  // The point list is added only when asked for and a result is given; it uses the calibration
  // held at this moment.
  if (withCloud && r != nullptr) d.PCD = pcdJSON(*r, GetCalibration().get());
  return d;
}

DimensionJSON Coordinator::BoxMeasureReply(const MeasurementResult* r, const OrderMeta* meta,
                                           const zenu::Error& err) const {
  return boxMeasureReply(deviceIdentity(), r, meta, err, clock_.Now());
}

// ---- Delivery

void Coordinator::deliver(const MeasurementPtr& res, const OrderMeta* meta) {
  BroadcastFunc broadcast;
  WebhookTarget target;
  target.id = deviceIdentity();
  CalibrationPtr cal;
  std::string saveDir;
  bool savePCD = false;
  {
    std::lock_guard lk(mu_);
    saveDir = save_.saveDir;
    savePCD = save_.savePCD;
    broadcast = onBroadcast_;
    // A disabled webhook leaves the URL empty, which skips the send below.
    if (webhookEnabled_) target.url = webhookURL_;
    target.pcd = pcdWebhook_;
    target.done = webhookDone_;
    cal = calibration_;
  }
  const std::string label = meta != nullptr ? meta->OrderNumber : "page";
  if (isErrorResult(*res)) {
    logf("Not measured ({}): {}", label, res->Message);
  } else {
    logf("Measured ({}): {}", label, res->Message);
  }
  recordHistory(*res, meta);
  changed();
  std::optional<OrderMeta> m;
  // The meta is copied, because the background tasks may run after the caller's meta (an order's
  // reply) is gone.
  if (meta != nullptr) m = *meta;
  if (!isErrorResult(*res)) {
    if (broadcast) broadcast(*res, meta);
    if (!target.url.empty()) {
      // The task captures copies of the target, the shared result, the meta and the calibration,
      // so nothing it uses depends on mu_ or on the caller.
      tasks_.Go("webhook", [this, target, res, m, cal] { sendWebhook(target, res, m, cal); });
    }
  }
  // Error results are saved too.
  if (!saveDir.empty()) {
    // Saving runs on its own task and is passed pruneSaved, with which it can start a pruning pass
    // of its own.
    tasks_.Go("save", [this, saveDir, savePCD, id = target.id, res, m, cal] {
      (void)saveMeasurement(saveDir, savePCD, id, *res, m ? &*m : nullptr, cal.get(), clock_.Now(), logFunc(),
                            [this] { pruneSaved(); });
    });
  }
}

namespace {

// A transport failure's own reason: its text without the request's
// description, which carries the whole URL (user information and query included).
zenu::Error transportCause(const zenu::Error& err, const std::string& url) {
  const std::string prefix = fmt::format("post {}: ", Quote(url));
  std::string_view text = err.Message();
  // Example: if the message begins with "post " plus the quoted URL plus ": " (case ignored) and
  // has more after it, only the rest is kept. Otherwise "request failed" is used; either way the
  // original error stays wrapped.
  if (text.size() > prefix.size() && EqualFold(text.substr(0, prefix.size()), prefix)) {
    return zenu::Error::Wrapping(std::string(text.substr(prefix.size())), err);
  }
  return zenu::Error::Wrapping("request failed", err);
}

}  // namespace

void Coordinator::sendWebhook(const WebhookTarget& target, const MeasurementPtr& res,
                              const std::optional<OrderMeta>& meta, const CalibrationPtr& cal) {
  const std::string order = meta ? meta->OrderNumber : "";
  // The payload is built at send time, stamped with the clock's time now.
  DimensionJSON payload = target.id.json(res.get(), meta ? &*meta : nullptr, clock_.Now());
  const http::Client* client = &http_;
  std::optional<http::Client> withCloud;
  if (target.pcd) {
    payload.PCD = pcdJSON(*res, cal.get());
    if (payload.PCD) {
      logf("Webhook: PCD included ({} points, {} bytes)", payload.PCD->Points, payload.PCD->Size);
      // A result with a point cloud goes through a copy of the client with the longer PCD timeout;
      // the copy lives in withCloud until the function returns.
      withCloud = http_.WithTimeout(opts_.webhookPCDTimeout);
      client = &*withCloud;
    } else {
      addLog("Webhook: no point cloud to include");
    }
  }
  auto body = payload.Marshal();
  if (!body) {
    logf("Webhook: payload not encodable: {}", body.error());
    if (target.done) target.done(order, 0, body.error());
    return;
  }
  logf("Webhook: {} bytes", body->size());
  http::Request req;
  req.method = "POST";
  req.url = target.url;
  req.headers = {{"Content-Type", "application/json"}};
  req.body = std::move(*body);
  // The reply body is limited to 4096 bytes; only its status is used.
  req.maxBody = 4096;
  auto resp = client->Do(req);
  if (!resp) {
    zenu::Error cause = transportCause(resp.error(), target.url);
    logf("Webhook error: {}", cause);
    if (target.done) target.done(order, 0, cause);
    return;
  }
  if (resp->status >= 200 && resp->status <= 299) {
    logf("Webhook sent → {}", resp->status);
  } else {
    logf("Webhook failed: HTTP {}", resp->status);
  }
  // done gets status 0 when no reply came (encoding or transport failure) and the real status
  // otherwise, including non-2xx.
  if (target.done) target.done(order, resp->status, {});
}

// ---- Settings

void Coordinator::SetFilters(const FilterConfig& f) {
  {
    std::lock_guard lk(mu_);
    // Stored first so a later Connect opens with these filters. mu_ is released before opMu_ is
    // taken, keeping the lock order.
    filters_ = f;
  }
  std::lock_guard op(opMu_);
  // The filters are applied to the Sensor only while connected.
  if (connected_.load()) {
    sensor_->Filters = f;
    sensor_->ApplyFilters(logFunc());
  }
}

FilterConfig Coordinator::GetFilters() const {
  std::lock_guard lk(mu_);
  return filters_;
}

void Coordinator::SetWebhook(bool enabled, const std::string& url) {
  {
    std::lock_guard lk(mu_);
    webhookEnabled_ = enabled;
    // The URL is stored even when the webhook is disabled.
    webhookURL_ = url;
  }
  if (enabled && !url.empty()) {
    // Only logURL's form is logged, without user information or query.
    logf("Webhook enabled: {}", logURL(url));
  } else {
    addLog("Webhook disabled");
  }
}

std::pair<bool, std::string> Coordinator::GetWebhookConfig() const {
  std::lock_guard lk(mu_);
  return {webhookEnabled_, webhookURL_};
}

void Coordinator::SetWebhookResultCallback(WebhookDoneFunc hook) {
  std::lock_guard lk(mu_);
  webhookDone_ = std::move(hook);
}

void Coordinator::SetPcdSettings(bool inWebhook, bool inWebSocket) {
  std::lock_guard lk(mu_);
  pcdWebhook_ = inWebhook;
  pcdWS_ = inWebSocket;
}

std::pair<bool, bool> Coordinator::GetPcdSettings() const {
  std::lock_guard lk(mu_);
  return {pcdWebhook_, pcdWS_};
}

void Coordinator::SetBroadcastCallback(BroadcastFunc hook) {
  std::lock_guard lk(mu_);
  onBroadcast_ = std::move(hook);
}

void Coordinator::SetDeviceIdentity(std::string hostname, std::string appVersion, AccountFunc account) {
  std::lock_guard lk(mu_);
  deviceHostname_ = std::move(hostname);
  appVersion_ = std::move(appVersion);
  account_ = std::move(account);
}

void Coordinator::SetSuspended(bool suspended) {
  // exchange returns the previous value; when it is unchanged nothing is logged or announced.
  // Connect and Calibrate check this flag on entry.
  if (suspended_.exchange(suspended) == suspended) return;
  addLog(suspended ? "Paused: company disabled" : "Resumed: company enabled");
  changed();
}

Status Coordinator::GetStatus() const {
  Status s;
  // The atomic flags are read before mu_ is taken, so Connected and Busy can be a moment older
  // than the other fields.
  s.Connected = connected_.load();
  s.Busy = busy_.load();
  std::lock_guard lk(mu_);
  s.DeviceID = deviceID_;
  s.Calibration = calibration_;
  s.Calibrated = calibration_ != nullptr;
  // Filled only while disconnected, and only when the recorded error is this package's Error with
  // a code.
  if (!s.Connected && cameraErr_) {
    if (const auto* d = As<Error>(cameraErr_)) {
      s.Error = d->Message;
      s.ErrorCode = d->Code;
    }
  }
  return s;
}

// ---- Auto exposure's state

int Coordinator::Exposure() const {
  std::lock_guard lk(mu_);
  return exposure_.Micros;
}

SysTime Coordinator::exposureChanged() const {
  std::lock_guard lk(mu_);
  return exposure_.Changed;
}

bool Coordinator::exposureSettling(SysTime now) const {
  std::lock_guard lk(mu_);
  // The record is read under mu_ and handed to the free function of the same name, which decides
  // whether the exposure is still settling.
  return dimension::exposureSettling(exposure_, now);
}

}  // namespace zenu::dimension
