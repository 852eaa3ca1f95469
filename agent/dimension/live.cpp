// The live measuring loop: one task per camera connection that captures fresh
// frames, runs auto exposure, keeps the newest five frames and measures their
// average while someone waits, watches or streams; and the steady measurement
// that requests wait for.
#include "agent/dimension/live.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "agent/dimension/coordinator.h"
#include "agent/dimension/exposure.h"
#include "base/ticker.h"

namespace zenu::dimension {

namespace {

// These are the values compared with MeasurementResult::Status; only a status of exactly "ok"
// counts as a good result for steadiness, the recent strip and unsteady().
constexpr std::string_view kStatusOK = "ok";
constexpr std::string_view kStatusError = "error";

// Gives fractional milliseconds between two steady-clock points, e.g. 1500 µs gives 1.5; the
// result is negative if `to` comes before `from`.
double millisSince(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// Keeps only the clock fields of ToGMT7's civil time, zero-padded, e.g. 9:05:03 becomes
// "09:05:03"; the date is dropped.
std::string timeOfDay(SysTime t) {
  const CivilTime c = ToGMT7(t);
  return fmt::format("{:02d}:{:02d}:{:02d}", c.hour, c.minute, c.second);
}

}  // namespace

// ---- Records

void HistoryEntry::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("time", time);
  w.Field("order", order);
  w.Field("width_mm", width_mm);
  w.Field("length_mm", length_mm);
  w.Field("height_mm", height_mm);
  w.Field("status", status);
  if (!error_code.empty()) w.Field("error_code", error_code);
  // total_ms goes through Key().Int() rather than Field, so it is written as an integer.
  w.Key("total_ms").Int(total_ms);
  w.EndObject();
}

void recentPoint::WriteJSON(json::Writer& wr) const {
  wr.BeginObject();
  wr.Field("w", w);
  wr.Field("l", l);
  wr.Field("h", h);
  wr.Field("ok", ok);
  wr.Field("steady", steady);
  wr.EndObject();
}

namespace {

// (s + c/2) / c for every count c up to `most`, through a multiply by a
// rounded-up reciprocal (much cheaper than a division per pixel). The
// reciprocal's excess stays below 1/c while most × s < 2^32, which holds for
// sums of up to 255 samples of 16 bits.
class roundedMean {
 public:
  // recip_[c] = ceil(2^32 / c), e.g. c = 5 gives 858993460; index 0 stays 0 and is never read,
  // because operator() returns early on a zero count.
  explicit roundedMean(size_t most) : recip_(most + 1, 0) {
    for (size_t c = 1; c <= most; ++c) recip_[c] = ((uint64_t{1} << 32) + c - 1) / c;
  }
  // count must not exceed the `most` given to the constructor, since recip_ has most + 1 entries.
  // Example: sum 12 and count 5 give (12 + 2) × 858993460 >> 32 = 2, which is 12/5 = 2.4 rounded.
  uint16_t operator()(uint32_t sum, uint32_t count) const {
    if (count == 0) return 0;
    return static_cast<uint16_t>(((uint64_t{sum} + count / 2) * recip_[count]) >> 32);
  }

 private:
  std::vector<uint64_t> recip_;
};

}  // namespace

CapturedFrame averageFrames(const std::deque<stampedFrame>& ring) {
  CapturedFrame out;
  if (ring.empty()) return out;
  const CapturedFrame& first = ring.front().frame;
  out.Width = first.Width;
  out.Height = first.Height;
  // The front frame fixes the output size; negative dimensions clamp to zero, so n is 0 then.
  const size_t n = size_t(std::max(first.Width, 0)) * size_t(std::max(first.Height, 0));
  // The rounded means are exact for this many frames (the loop keeps five).
  constexpr size_t kMostFrames = 255;
  // Averaging a copy of the newest 255 keeps every count inside uint8_t and within the rounded
  // mean's exact range.
  if (ring.size() > kMostFrames) {
    std::deque<stampedFrame> newest(ring.end() - kMostFrames, ring.end());
    return averageFrames(newest);
  }
  // Sized by ring.size(), the largest count any pixel can reach.
  const roundedMean mean(ring.size());

  // Sums without branches, so the compiler can vectorise them.
  std::vector<uint32_t> sum(n, 0);
  std::vector<uint8_t> count(n, 0);
  for (const auto& s : ring) {
    // A frame whose depth list has another size adds nothing, so its pixels keep lower counts than
    // the others.
    if (s.frame.Depth.size() != n) continue;
    const uint16_t* d = s.frame.Depth.data();
    for (size_t i = 0; i < n; ++i) {
      // Samples under kLiveMinDepthMM, zeros included, add neither sum nor count. For example,
      // depths 0, 500 and 502 at one pixel give sum 1002, count 2 and mean 501. A pixel with no
      // usable sample comes out 0.
      const uint32_t use = d[i] >= kLiveMinDepthMM ? 1 : 0;
      sum[i] += d[i] * use;
      count[i] = static_cast<uint8_t>(count[i] + use);
    }
  }
  out.Depth.resize(n);
  for (size_t i = 0; i < n; ++i) out.Depth[i] = mean(sum[i], count[i]);

  // j counts frames with a full infrared list; infrared has no threshold, so every pixel divides
  // by the same j.
  uint32_t j = 0;
  // sum is reused for infrared and still holds the depth sums, so it must be zeroed first.
  std::fill(sum.begin(), sum.end(), 0);
  for (const auto& s : ring) {
    if (s.frame.IR.size() != n) continue;
    ++j;
    const uint16_t* ir = s.frame.IR.data();
    for (size_t i = 0; i < n; ++i) sum[i] += ir[i];
  }
  if (j == 0) {
    // The newest frame's infrared is copied as it is, which may be empty or of another size than
    // n.
    out.IR = ring.back().frame.IR;
  } else {
    out.IR.resize(n);
    for (size_t i = 0; i < n; ++i) out.IR[i] = mean(sum[i], j);
  }
  return out;
}

// ---- Settings

void Coordinator::SetMeasureEvery(Duration every) {
  std::lock_guard lk(mu_);
  // measureInterval reads this under mu_, so it is written under mu_ too.
  measureEvery_ = every;
}

void Coordinator::SetFrameHook(FrameHookFunc hook) {
  std::lock_guard lk(mu_);
  frameHook_ = std::move(hook);
}

double Coordinator::LiveFPS() const {
  std::lock_guard lk(mu_);
  // Rounds to one decimal, e.g. 4.86 shows as 4.9.
  return std::round(live_.fps * 10) / 10;
}

// The caller holds mu_. A due stream frame is not counted here; the loop checks it separately.
bool Coordinator::liveWanted() const { return live_.viewers > 0 || live_.waiters > 0; }

Duration Coordinator::measureInterval() const {
  // The caller holds mu_. A set interval applies only while no request waits; a zero or negative
  // setting, or any waiter, gives kLiveMeasureEvery.
  if (measureEvery_ > Duration::zero() && live_.waiters == 0) return measureEvery_;
  return kLiveMeasureEvery;
}

// ---- Starting, stopping and waking the loop

void Coordinator::startLive() {
  auto run = std::make_shared<liveRun>();
  // opts_.liveFrames, when set, replaces the sensor as the loop's frame source.
  frameSource* src = opts_.liveFrames != nullptr ? opts_.liveFrames : sensor_.get();
  {
    std::lock_guard lk(mu_);
    // A second start while a loop runs discards the new run unused.
    if (live_.run) return;
    live_.run = run;
    // Clears any result left from before, so no request can take it as fresh.
    live_.latest.reset();
  }
  // The task holds its own shared_ptr to run, so the run outlives stopLive taking it out of live_.
  tasks_.Go("live", [this, run, src] { runLive(run, *src); });
}

void Coordinator::stopLive() {
  std::shared_ptr<liveRun> run;
  {
    std::lock_guard lk(mu_);
    // The run is taken out under mu_, and the wait below happens without mu_, because the loop's
    // ending takes mu_ before it sets done; holding mu_ here would deadlock.
    run = std::move(live_.run);
  }
  if (!run) return;
  std::unique_lock lk(run->mu);
  // The loop's hooks must not stop it: it would wait for its own end.
  if (run->thread == std::this_thread::get_id()) {
    std::fputs("dimension: the live loop was asked to stop itself\n", stderr);
    std::abort();
  }
  run->stop = true;
  run->cv.notify_all();
  // Returns only after the ending has stopped the ticker, cleared the live state and set done.
  run->cv.wait(lk, [&] { return run->done; });
}

void Coordinator::kickLive() {
  std::shared_ptr<liveRun> run;
  {
    std::lock_guard lk(mu_);
    // kickedAt_ is stamped even with no loop running; a pass compares its last measurement against
    // it to decide whether to force one.
    kickedAt_ = clock_.Now();
    run = live_.run;
  }
  if (!run) return;
  std::lock_guard lk(run->mu);
  run->liveKick = true;
  run->cv.notify_all();
}

// ---- The loop

void Coordinator::runLive(const std::shared_ptr<liveRun>& run, frameSource& src) {
  {
    std::lock_guard lk(run->mu);
    // Recorded so that stopLive can tell when it is called from this task.
    run->thread = std::this_thread::get_id();
  }
  // Each kLiveTick the ticker raises the tick flag; passes run only on ticks, kicks or a stop.
  Ticker ticker(clock_, kLiveTick, [run] {
    std::lock_guard lk(run->mu);
    run->tick = true;
    run->cv.notify_all();
  });
  // Every way out: no more ticks, the loop forgotten with its result, and
  // whoever stops it told.
  struct ending {
    Coordinator* c;
    const std::shared_ptr<liveRun>& run;
    Ticker& ticker;
    ~ending() {
      ticker.Stop();
      {
        std::lock_guard lk(c->mu_);
        // The slot is cleared only if it still holds this run, so a newer loop that startLive put
        // there is left alone; latest is reset either way.
        if (c->live_.run == run) c->live_.run.reset();
        c->live_.latest.reset();
      }
      c->changed();
      std::lock_guard lk(run->mu);
      // done is set last, so stopLive cannot return before the cleanup above.
      run->done = true;
      run->cv.notify_all();
    }
  } end{this, run, ticker};

  // ring, captured, failed and lastMeasure belong to this task alone, so they are used without
  // locks.
  std::deque<stampedFrame> ring;
  std::deque<SysTime> captured;  // fresh frames of the last 5 s
  int failed = 0;
  std::optional<SysTime> lastMeasure;
  const LogFunc log = logFunc();

  for (;;) {
    bool kicked = false;
    {
      std::unique_lock lk(run->mu);
      auto ready = [&] { return run->stop || run->tick || run->liveKick; };
      if (!ready()) {
        ++run->waiting;
        run->cv.wait(lk, ready);
        --run->waiting;
      }
      // A stop wins over a tick or kick that arrived with it.
      if (run->stop) return;
      // A tick and a kick that are both ready make one pass.
      kicked = std::exchange(run->liveKick, false);
      run->tick = false;
    }
    // The whole pass is guarded: a throwing frame hook, exposure step or
    // stream subscriber must not end the loop behind a status that still says
    // connected. A pass that throws counts as a failed capture, so one that
    // keeps throwing ends the loop as a lost camera does.
    const auto pass = [&]() -> bool {  // true: the loop ends
      bool forced = false;
      if (kicked) {
        std::lock_guard lk(mu_);
        // A kick forces a measurement when none has been made yet or the last one predates the
        // kick, e.g. a kick at 10.0 s after a measurement at 9.5 s. A forced pass skips the
        // interval check below.
        forced = !lastMeasure || *lastMeasure < kickedAt_;
      }

      Result<CapturedFrame> cap;
      {
        std::lock_guard op(opMu_);
        // Camera operations, the capture here and the point-cloud conversion, run under opMu_.
        cap = src.CaptureFresh();
      }
      const SysTime now = clock_.Now();
      bool streamDue = false;
      if (!cap) {
        // Only ErrNoNewFrame counts as stale, but every failure counts toward `failed`.
        if (Is(cap.error(), ErrNoNewFrame)) {
          std::lock_guard lk(mu_);
          ++live_.stale;
        }
        // With only ticks waking the loop, 15 failures in a row take about 3 s.
        if (++failed >= kLiveMaxFailures) {
          // A loss already reported (by a calibration, say) is not reported twice.
          if (connected_.load()) {
            markCameraLost(zenu::Errorf("no new frame in {} tries (last: {})", failed, cap.error()));
          }
          return true;
        }
      } else {
        FrameHookFunc hook;
        {
          std::lock_guard lk(mu_);
          hook = frameHook_;
        }
        // The hook is copied under mu_ and called without it.
        if (hook) hook(*cap);
        if (autoExpose(mu_, exposure_, roi_, &src, &*cap, now, log)) {
          // Frames at the old exposure are not averaged with new ones.
          ring.clear();
          failed = 0;
          // The frame that triggered an exposure change is dropped, and no measurement is made
          // this pass.
          return false;
        }
        ring.push_back(stampedFrame{.frame = std::move(*cap), .at = now});
        captured.push_back(now);
        if (ring.size() > kLiveRing) ring.pop_front();
        // streamDue can only become true on a pass that captured a fresh frame.
        streamDue = streamFrame();
        failed = 0;
      }

      while (!captured.empty() && captured.front() < now - std::chrono::seconds(5)) captured.pop_front();
      bool wanted = false;
      Duration interval{};
      {
        std::lock_guard lk(mu_);
        live_.fps = double(captured.size()) / 5;
        wanted = liveWanted();
        interval = measureInterval();
      }

      if (ring.empty() || (!streamDue && !wanted) || exposureSettling(now)) return false;
      // Unforced, non-stream passes measure at most once per interval, e.g. with 1 s, a last
      // measurement at 10.2 s and now 10.8 s, nothing happens.
      if (!forced && !streamDue && lastMeasure && now - *lastMeasure < interval) return false;
      // Comparing latest before and after shows whether measureLive published a new result; a
      // failed conversion or a suspension leaves it unchanged, so nothing is streamed.
      LivePtr before;
      {
        std::lock_guard lk(mu_);
        before = live_.latest;
      }
      measureLive(ring, src);
      if (streamDue) {
        LivePtr after;
        {
          std::lock_guard lk(mu_);
          after = live_.latest;
        }
        if (after && after != before) emitStream(after->res);
      }
      // lastMeasure advances even when measureLive produced nothing, so a failing conversion is
      // retried only after the interval.
      lastMeasure = now;
      return false;
    };
    std::optional<std::string> panic;
    bool ends = false;
    try {
      ends = pass();
    } catch (const std::exception& e) {
      panic = e.what();
    } catch (...) {
      panic = "unknown exception";
    }
    if (ends) return;
    if (panic) {
      logf("PANIC in live pass recovered: {}", *panic);
      // A thrown pass counts toward the same `failed` counter as failed captures, and a successful
      // capture resets it.
      if (++failed >= kLiveMaxFailures) {
        if (connected_.load()) {
          markCameraLost(zenu::Errorf("live pass failed {} times in a row (last: {})", failed, *panic));
        }
        return;
      }
    }
  }
}

void Coordinator::measureLive(const std::deque<stampedFrame>& ring, frameSource& src) {
  (void)RunGuarded("live measurement", [&] { measureLiveOnce(ring, src); },
                   [this](const std::string& name, const std::string& what) {
                     logf("PANIC in {} recovered: {}", name, what);
                   });
}

void Coordinator::measureLiveOnce(const std::deque<stampedFrame>& ring, frameSource& src) {
  // While suspended, no result is made and latest keeps its old value.
  if (suspended_.load() || ring.empty()) return;
  const CapturedFrame avg = averageFrames(ring);
  const auto start = std::chrono::steady_clock::now();
  Result<std::vector<dorix::DXPointCloudData>> cloud;
  {
    std::lock_guard op(opMu_);
    cloud = src.DepthToPointCloud(avg);
  }
  const auto converted = std::chrono::steady_clock::now();
  if (!cloud) {
    const std::string text(cloud.error().Message());
    bool fresh = false;
    {
      std::lock_guard lk(mu_);
      // The same failure text is logged only once in a row; a published result clears lastErr.
      fresh = text != live_.lastErr;
      live_.lastErr = text;
    }
    if (fresh) logf("Live: point cloud failed: {}", cloud.error());
    return;
  }

  CalibrationPtr cal;
  {
    std::lock_guard lk(mu_);
    cal = calibration_;
  }
  MeasurementResult r;
  if (cal) {
    // Without calibration, an error result is still published, so waiters see NotCalibrated
    // instead of nothing.
    r = measureCloudIR(*cloud, avg.IR, avg.Width, avg.Height, cal.get(), nullptr);
  } else {
    r.Status = kStatusError;
    r.ErrorCode = code::NotCalibrated;
    r.Message = text::NotCalibrated;
  }
  if (!avg.IR.empty()) {
    // Infrared is scaled to 8 bits by the frame's brightest pixel, e.g. top 1000 and value 500
    // give 127; with top 0 the image stays black.
    const uint16_t top = *std::max_element(avg.IR.begin(), avg.IR.end());
    std::vector<uint8_t> img(avg.IR.size(), 0);
    if (top > 0) {
      for (size_t i = 0; i < img.size(); ++i) img[i] = static_cast<uint8_t>(uint32_t(avg.IR[i]) * 255 / top);
    }
    r.IRImage = std::move(img);
    r.IRWidth = avg.Width;
    r.IRHeight = avg.Height;
  }
  r.Cloud = std::move(*cloud);
  r.CloudWidth = avg.Width;
  r.CloudHeight = avg.Height;

  auto lr = std::make_shared<liveResult>();
  // measure() accepts only results whose oldest averaged frame is no earlier than its request.
  lr->from = ring.front().at;
  lr->to = ring.back().at;
  lr->cal = cal;
  lr->res = std::make_shared<const MeasurementResult>(std::move(r));
  fillLiveExtras(*lr);
  lr->diag.cloud_ms = millisSince(start, converted);
  lr->diag.measure_ms = millisSince(converted, std::chrono::steady_clock::now());

  const MeasurementResult& cur = *lr->res;
  {
    std::lock_guard lk(mu_);
    const LivePtr prev = live_.latest;
    lr->seq = ++live_.seq;
    // steady needs both results ok, the same calibration pointer, and a centre move and each side
    // change of at most 3 mm, e.g. widths 200 and 202.5. Otherwise diff and moved stay zero.
    if (prev && prev->res->Status == kStatusOK && cur.Status == kStatusOK) {
      const MeasurementResult& p = *prev->res;
      lr->diff = {std::fabs(cur.WidthMM - p.WidthMM), std::fabs(cur.LengthMM - p.LengthMM),
                  std::fabs(cur.HeightMM - p.HeightMM)};
      lr->moved = std::hypot(cur.rect.CenterX - p.rect.CenterX, cur.rect.CenterY - p.rect.CenterY);
      lr->steady = prev->cal == cal && lr->moved <= kStableTolMM &&
                   std::all_of(lr->diff.begin(), lr->diff.end(), [](double d) { return d <= kStableTolMM; });
    }
    // The previous result's status is not checked; only its error code has to match.
    lr->repeated = cur.Status == kStatusError && prev && prev->res->ErrorCode == cur.ErrorCode;
    live_.latest = lr;
    live_.lastErr.clear();
    live_.recent.push_back(recentPoint{.w = cur.WidthMM, .l = cur.LengthMM, .h = cur.HeightMM,
                                       .ok = cur.Status == kStatusOK, .steady = lr->steady});
    // The strip keeps the last kLiveRecent results, dropping the oldest from the front.
    if (live_.recent.size() > kLiveRecent) live_.recent.erase(live_.recent.begin());
  }
  changed();
}

// ---- The steady measurement

Result<MeasurementPtr> Coordinator::measure(SysTime requested, const std::string& order) {
  if (suspended_.load()) return Fail(ErrSuspended);
  if (zenu::Error e = cameraReady()) return Fail(e);
  {
    std::lock_guard lk(mu_);
    if (!calibration_) return Fail(NewError(code::NotCalibrated, std::string(text::NotCalibrated)));
    // A waiter keeps the loop measuring (liveWanted) and holds the interval at kLiveMeasureEvery.
    ++live_.waiters;
    live_.pending = pendingMeasure{.order = order, .at = requested};
  }
  struct unregister {
    Coordinator* c;
    // On every return, the waiter and its pending request are removed and watchers are told.
    ~unregister() {
      {
        std::lock_guard lk(c->mu_);
        --c->live_.waiters;
        c->live_.pending.reset();
      }
      c->changed();
    }
  } done{this};
  changed();
  kickLive();

  // The wait runs kSteadyWait from now, not from `requested`.
  const SysTime deadline = clock_.Now() + kSteadyWait;
  for (;;) {
    LivePtr latest;
    uint64_t seen = 0;
    {
      std::lock_guard lk(mu_);
      latest = live_.latest;
      // version_ is read with latest, so a change between the check and the wait below still wakes
      // it.
      seen = version_;
    }
    if (suspended_.load()) return Fail(ErrSuspended);
    if (zenu::Error e = cameraReady()) return Fail(e);
    // Only a steady result from frames captured at or after the request is accepted.
    if (latest && latest->steady && latest->from >= requested) return latest->res;

    std::unique_lock lk(mu_);
    const WaitResult w =
        WaitUntil(lk, notify_, ctx_, clock_, deadline - clock_.Now(), [&] { return version_ != seen; });
    if (w == WaitResult::Timeout) break;
    if (w == WaitResult::Cancelled) {
      lk.unlock();
      // On cancellation, a camera error is reported before the context's own error.
      if (zenu::Error e = cameraReady()) return Fail(e);
      return Fail(ctx_.Err());
    }
  }
  return unsteady(requested);
}

Result<MeasurementPtr> Coordinator::unsteady(SysTime requested) {
  LivePtr latest;
  {
    std::lock_guard lk(mu_);
    latest = live_.latest;
  }
  // No result, or one whose frames predate the request, fails with NotStable.
  if (!latest || latest->from < requested) {
    return Fail(NewError(code::NotStable, std::string(text::NoNewPicture)));
  }
  // An ok result that never became steady comes back as a copy with NotStable, zeroed sides, and a
  // message with the centre move and the largest side change, e.g. 4.2 and 5 for diffs {1, 5, 0}.
  // Error results are returned as they are.
  if (latest->res->Status == kStatusOK) {
    auto moving = std::make_shared<MeasurementResult>(*latest->res);
    moving->Status = kStatusError;
    moving->ErrorCode = code::NotStable;
    moving->WidthMM = moving->LengthMM = moving->HeightMM = 0;
    moving->Message = text::KeptMoving(latest->moved, *std::max_element(latest->diff.begin(), latest->diff.end()));
    return MeasurementPtr(std::move(moving));
  }
  return latest->res;
}

// ---- History

void Coordinator::recordHistory(const MeasurementResult& res, const OrderMeta* meta) {
  // Without meta, the entry has no order and a total_ms of 0.
  HistoryEntry e{.time = timeOfDay(clock_.Now()),
                 .order = meta != nullptr ? meta->OrderNumber : "",
                 .width_mm = res.WidthMM,
                 .length_mm = res.LengthMM,
                 .height_mm = res.HeightMM,
                 .status = res.Status,
                 .error_code = res.ErrorCode,
                 .total_ms = meta != nullptr ? meta->TotalTimeMs : 0};
  std::lock_guard lk(mu_);
  // Newest first; anything past kLiveHistory is cut from the end.
  live_.history.insert(live_.history.begin(), std::move(e));
  if (live_.history.size() > kLiveHistory) live_.history.resize(kLiveHistory);
}

}  // namespace zenu::dimension
