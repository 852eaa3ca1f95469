// The Coordinator's live followers: live subscribers with their frames, the
// size stream, and the saves on demand.
#include <algorithm>

#include <fmt/format.h>

#include "agent/dimension/coordinator.h"
#include "base/timefmt.h"

namespace zenu::dimension {

namespace {

// A list of records as JSON, "[]" when empty.
template <class T>
std::string listJSON(const std::vector<T>& items) {
  // Each item writes its own record into one shared array through its WriteJSON, so T must provide
  // WriteJSON(json::Writer&).
  json::Writer w;
  w.BeginArray();
  for (const auto& it : items) it.WriteJSON(w);
  w.EndArray();
  auto out = w.Finish();
  // When Finish yields no value, the literal "[]" is returned, so callers always get JSON array
  // text.
  return out ? std::move(*out) : std::string("[]");
}

}  // namespace

// ---- Live subscribers

void LiveSub::Close() {
  // While the Coordinator lives, closing goes through closeSub so the list and the viewer count
  // stay in step. Once the Coordinator is gone there is no list to leave, and only the channel is
  // closed.
  if (auto c = c_.lock()) {
    c->closeSub(*this);
    return;
  }
  ch_.Close();
}

void Coordinator::closeSub(LiveSub& sub) {
  std::lock_guard lk(mu_);
  // gone_ makes closing idempotent: a second Close neither erases again nor takes a second viewer
  // off the count.
  if (sub.gone_) return;
  sub.gone_ = true;
  auto& subs = followers_.subs;
  subs.erase(std::remove_if(subs.begin(), subs.end(), [&](const auto& s) { return s.get() == &sub; }),
             subs.end());
  // Paired with the increment in SubscribeLive; the tests expect this count to return to 0 after
  // every subscriber has closed.
  --live_.viewers;
  // A consumer blocked on the channel wakes.
  sub.ch_.Close();
}

std::shared_ptr<LiveSub> Coordinator::SubscribeLive() {
  auto sub = std::make_shared<LiveSub>(LiveSub::Token{}, weak_from_this());
  {
    std::lock_guard lk(mu_);
    followers_.subs.push_back(sub);
    ++live_.viewers;
  }
  kickLive();
  // liveFrame takes mu_ itself, so the frame is built with the lock released. The subscriber may
  // be closed in that gap, hence the gone_ check before offering.
  const LiveFrame f = liveFrame();
  std::lock_guard lk(mu_);
  if (!sub->gone_) offer(*sub, f);
  return sub;
}

void Coordinator::offer(LiveSub& sub, const LiveFrame& f) {
  // Only strictly newer versions pass, so each subscriber sees rising versions even when frames
  // are built concurrently. For example, with last_ 7, a frame at version 7 is dropped and one at
  // version 8 is sent.
  if (f.Version <= sub.last_) return;
  sub.last_ = f.Version;
  // Only the Coordinator puts, always under mu_: after taking an unread
  // frame out there is room for this one.
  (void)sub.ch_.TryRecv();
  (void)sub.ch_.TrySend(f);
}

void Coordinator::offerAll() {
  // One frame is built outside the lock and the same object is offered to every subscriber.
  const LiveFrame f = liveFrame();
  std::lock_guard lk(mu_);
  for (const auto& s : followers_.subs) offer(*s, f);
}

// Three phases: a snapshot under mu_, then JSON and image building without the lock, then a short
// relock only to cache the image.
LiveFrame Coordinator::liveFrame() {
  liveView v;
  const SysTime now = clock_.Now();
  std::shared_ptr<const std::vector<uint8_t>> bin;
  std::vector<HistoryEntry> history;
  std::vector<recentPoint> recent;
  {
    std::lock_guard lk(mu_);
    v.version = version_;
    v.connected = connected_.load();
    v.suspended = suspended_.load();
    v.busy = busy_.load();
    if (cameraErr_) {
      // Code and message are filled only when the stored error is an Error; otherwise they keep
      // their defaults.
      if (const auto* d = As<Error>(cameraErr_)) {
        v.cameraCode = d->Code;
        v.cameraMessage = d->Message;
      }
    }
    v.calibration = calibration_;
    v.roi = roi_;
    v.measureEveryMs = std::chrono::duration_cast<std::chrono::milliseconds>(measureInterval()).count();
    v.shown = live_.latest;
    // The cached image is reused only when its seq equals the shown result's seq.
    if (v.shown && followers_.bin && followers_.binSeq == v.shown->seq) bin = followers_.bin;
    if (live_.pending) {
      v.pending = livePending{
          .order = live_.pending->order,
          .waitedMs = std::chrono::duration_cast<std::chrono::milliseconds>(now - live_.pending->at).count()};
    }
    v.fps = live_.fps;
    v.stale = live_.stale;
    // Copies, so the JSON can be written after mu_ is released.
    history = live_.history;
    recent = live_.recent;
  }
  v.historyJSON = listJSON(history);
  v.recentJSON = listJSON(recent);
  const CivilTime t = ToGMT7(now);
  // The time of day in GMT+7, zero-padded; 9:05:03 becomes "09:05:03".
  v.at = fmt::format("{:02d}:{:02d}:{:02d}", t.hour, t.minute, t.second);
  LiveFrame f;
  f.Version = v.version;
  if (v.shown) {
    f.Seq = v.shown->seq;
    if (!bin && v.shown->res) {
      auto built = std::make_shared<const std::vector<uint8_t>>(liveImage(v.shown->seq, *v.shown->res));
      // An empty image is neither used nor cached, so Binary stays null for this frame.
      if (!built->empty()) {
        bin = std::move(built);
        // Cached only while it is still the latest: one frame, keyed by seq.
        std::lock_guard lk(mu_);
        // The latest result may have moved on while the image was built; caching it then would tie
        // the bytes to a stale seq.
        if (live_.latest && live_.latest->seq == v.shown->seq) {
          followers_.binSeq = v.shown->seq;
          followers_.bin = bin;
        }
      }
    }
  }
  f.Binary = bin;
  auto doc = liveStatus(v);
  // When liveStatus yields nothing, JSON points to an empty string rather than being null.
  f.JSON = std::make_shared<const std::string>(doc ? std::move(*doc) : std::string());
  return f;
}

// ---- The size stream

void Coordinator::SetStreamCallback(StreamFunc hook) {
  std::lock_guard lk(mu_);
  followers_.onStream = std::move(hook);
}

void Coordinator::SetStreamSubscribers(int count) {
  int before = 0, after = 0;
  {
    std::lock_guard lk(mu_);
    before = followers_.streams;
    // Negative counts become 0.
    after = std::max(count, 0);
    followers_.streams = after;
    // Turning off forgets the counter and the previous sizes, so the first payload after turning
    // on again has nothing to compare with.
    if (after == 0) {
      followers_.streamFresh = 0;
      followers_.streamPrev.reset();
    }
  }
  // Logs only on transitions, 0 to n and n to 0; repeating an off count logs nothing.
  if (before == 0 && after > 0) logf("Live stream on ({} subscriber(s))", after);
  if (before > 0 && after == 0) addLog("Live stream off");
}

bool Coordinator::streamFrame() {
  std::lock_guard lk(mu_);
  if (followers_.streams == 0) return false;
  // True on every kStreamEvery-th call while streaming; with 5, calls 1–4 return false and the
  // fifth returns true.
  if (++followers_.streamFresh < kStreamEvery) return false;
  followers_.streamFresh = 0;
  return true;
}

void Coordinator::emitStream(const MeasurementPtr& res) {
  {
    std::lock_guard lk(mu_);
    // A cheap early exit before deviceIdentity runs outside the lock. The check is repeated below
    // because the hook or the count may change in between.
    if (!followers_.onStream || followers_.streams <= 0) return;
  }
  const identity id = deviceIdentity();
  const SysTime now = clock_.Now();
  StreamFunc hook;
  DimensionJSON payload;
  {
    std::lock_guard lk(mu_);
    if (!followers_.onStream || followers_.streams <= 0) return;
    // streamPrev carries the previous sizes into the next payload and is replaced by out.keep, so
    // each payload is judged against the one before it.
    streamOut out = streamPayload(id, res.get(), followers_.streamPrev, *presets_, now);
    followers_.streamPrev = out.keep;
    payload = std::move(out.payload);
    hook = followers_.onStream;
  }
  // The hook runs on a copy taken under the lock, with mu_ released, so SetStreamCallback can
  // replace it meanwhile.
  hook(payload);
}

// ---- Saves on demand

Result<std::string> Coordinator::SaveLiveFrame() {
  std::string dir;
  MeasurementPtr res;
  CalibrationPtr cal;
  {
    std::lock_guard lk(mu_);
    // The folder and the latest result with its calibration are snapshotted together, so the saved
    // calibration matches the saved measurement.
    dir = save_.saveDir;
    if (live_.latest) {
      res = live_.latest->res;
      cal = live_.latest->cal;
    }
  }
  // The folder is checked first, so with no folder its error wins even when there is no live
  // picture yet.
  if (dir.empty()) return Fail(zenu::Error::New(std::string(saved::kNoFolderLive)));
  if (!res) return Fail(zenu::Error::New(std::string(saved::kNoLivePicture)));
  // The label "frame" shows up in the saved name as "_frame.json".
  const OrderMeta meta{.OrderNumber = "frame"};
  return saveMeasurement(dir, true, deviceIdentity(), *res, &meta, cal.get(), clock_.Now(), logFunc(),
                         [this] { pruneSaved(); });
}

Result<std::string> Coordinator::SaveMeasurement(const MeasurementResult& r, const CalibrationResult* cal,
                                                 const std::string& label) {
  std::string dir;
  {
    std::lock_guard lk(mu_);
    dir = save_.saveDir;
  }
  // Only a folder is required. The label becomes the order number and part of the file name, for
  // example "_bench-1.json".
  if (dir.empty()) return Fail(zenu::Error::New(std::string(saved::kNoFolder)));
  const OrderMeta meta{.OrderNumber = label};
  return saveMeasurement(dir, true, deviceIdentity(), r, &meta, cal, clock_.Now(), logFunc(),
                         [this] { pruneSaved(); });
}

}  // namespace zenu::dimension
