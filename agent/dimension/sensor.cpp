/*
 * Adapts one live camera session for box dimensioning. Init picks a mode and calibration file,
 * opens a session through the library, starts a task that runs it, and polls until a frame with
 * enough depth arrives. The session task stores a private copy of each frame in latest under mu.
 * The capture methods read that shared frame and compare a depth checksum with lastDepthSum to
 * tell new frames from repeats; averaging adds up per-pixel sums over several good frames. Close
 * cancels the task, waits for it, and only then closes the session.
 */
#include "agent/dimension/sensor.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "agent/dimension/depth_checksum.h"
#include "agent/dimension/errors.h"
#include "base/executable.h"
#include "base/numeric.h"
#include "dorix/camera/camera.h"

namespace zenu::dimension {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The sensor's timings and limits in one place.
constexpr auto kWarmUpTrying = 15s;     // keep trying while frames come without depth
// The warm-up gives up after 75 s in any case, but already after 15 s once some frame has arrived
// without enough depth; see the loop in Init.
constexpr auto kWarmUpNoFrame = 75s;    // keep trying while no frame came at all
constexpr auto kWarmUpPoll = 200ms;     // between warm-up looks
constexpr int kWarmUpMinPixels = 100;   // depth pixels above which a frame is usable
constexpr auto kAverageRetry = 150ms;   // after a failed or repeated frame
constexpr auto kAverageNext = 200ms;    // after a good frame
constexpr int kAverageAttemptsPerFrame = 5;
constexpr uint16_t kMinDepthMM = 100;   // a sample at least this far counts as depth
constexpr int kMaxMedianPasses = 5;     // more stalls every frame
constexpr const char* kMediaFeaturePackHint = "; on Windows N, install the Media Feature Pack";
constexpr const char* kCalibEnv = "DORIX_CALIB_DIR";

// The camera library's failure kind of an error, 0 when it is none.
int libraryCode(const zenu::Error& err) {
  // As yields null when err carries no camera-library error, and the code is then 0.
  const auto* e = zenu::As<dorix::camera::Error>(err);
  return e ? e->Code : 0;
}

// Wrapping ErrNoCamera lets callers test for that kind while the text carries the detail.
zenu::Error noCamera(std::string text) { return zenu::Error::Wrapping(std::move(text), ErrNoCamera); }

zenu::Error cameraAccess(const zenu::Error& cause) { return NewError(code::CameraAccess, cause.String(), cause); }

// The error_code overload makes a missing or unreadable path give false instead of throwing.
bool isFile(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::is_regular_file(p, ec);
}

}  // namespace

// For 640 and 480 the name is "calib_640x480.pb". envDir is looked at first, so the environment
// variable wins over the executable folder. Empty folders are skipped so that a bare file name is
// never probed in the current directory.
stdfs::path calibrationPath(int width, int height, const stdfs::path& envDir, const stdfs::path& exeDir) {
  const std::string name = fmt::format("calib_{}x{}.pb", width, height);
  for (const stdfs::path& dir : {envDir, exeDir}) {
    if (dir.empty()) continue;
    if (isFile(dir / name)) return dir / name;
  }
  return {};
}

// Median size: 7 becomes 5, 3 or 5 is kept, and any other value, such as 4, leaves p.medianSize as
// it was. Other values are clamped and truncated; an edge threshold of 250.7 gives 200. Parameters
// of switched-off filters keep their earlier values in p.
appliedFilters applyFilterSettings(const FilterConfig& f, sdkParams& p, int width) {
  if (f.median_enabled) {
    if (f.median_ksize > 5) {
      p.medianSize = 5;
    } else if (f.median_ksize == 3 || f.median_ksize == 5) {
      p.medianSize = f.median_ksize;
    }
    p.medianIter = f.median_iterations;
  }
  if (f.amplitude_enabled) p.amplitude = ClampTrunc<int>(f.amplitude_threshold, 0, 100);
  if (f.edge_enabled) p.edge = ClampTrunc<int>(f.edge_threshold, 20, 200);
  if (f.speckle_enabled) {
    p.speckleDiff = ClampTrunc<int>(f.speckle_size, 24, 200);
    p.speckleSz = ClampTrunc<int>(f.speckle_max_diff, 40, 200);
  }
  if (f.time_enabled) p.timeFrames = ClampTrunc<int>(f.time_frame_count, 1, 10);

  appliedFilters out;
  dorix::FilterConfig& c = out.config;
  // Below width 640 the amplitude is halved with integer division, so 7 gives 3.0 at 320. A
  // disabled filter sends 0.
  c.AmplitudeThreshold = f.amplitude_enabled ? float(width < 640 ? p.amplitude / 2 : p.amplitude) : 0.0f;
  c.Median = f.median_enabled;
  c.MedianSize = p.medianSize;
  // The setting is kept as configured; the pipeline gets a pass count it can run.
  c.MedianPasses = std::clamp(p.medianIter, 1, kMaxMedianPasses);
  c.Edge = f.edge_enabled;
  c.EdgeThreshold = p.edge;
  // The size limit comes from speckle_max_diff and the difference limit from
  // speckle_size, as the settings have always been read.
  c.Speckle = f.speckle_enabled;
  c.SpeckleMaxSize = p.speckleSz;
  c.SpeckleMaxDiff = p.speckleDiff;
  c.Time = f.time_enabled;
  c.TimeFrames = p.timeFrames;
  c.Undistort = false;

  std::vector<std::string> on;
  // The log line shows the operator's raw values, not the clamped ones; for example "Filters:
  // [Median(k=7,iter=9) Edge(t=250)]".
  if (f.median_enabled) on.push_back(fmt::format("Median(k={},iter={})", f.median_ksize, f.median_iterations));
  if (f.amplitude_enabled) on.push_back(fmt::format("Amplitude(t={:.0f})", f.amplitude_threshold));
  if (f.edge_enabled) on.push_back(fmt::format("Edge(t={:.0f})", f.edge_threshold));
  if (f.speckle_enabled) {
    on.push_back(fmt::format("Speckle(s={:.0f},d={:.0f})", f.speckle_size, f.speckle_max_diff));
  }
  if (f.time_enabled) on.push_back(fmt::format("Time(n={:.0f})", f.time_frame_count));
  out.logLine = on.empty() ? "Filters: none" : fmt::format("Filters: [{}]", fmt::join(on, " "));
  return out;
}

// clock_ is bound from the parameter before opt is moved into opt_. A caller-given clock must
// therefore outlive the sensor.
Sensor::Sensor(std::shared_ptr<CameraLibrary> library, SensorOptions opt)
    : library_(std::move(library)), clock_(opt.Clock ? *opt.Clock : zenu::Clock::Real()), opt_(std::move(opt)) {}

Sensor::~Sensor() { Close(); }

// Returns false when opt_.Done ends the wait early; callers treat that as cancellation.
bool Sensor::sleep(zenu::Duration d) { return opt_.Done.Sleep(clock_, d); }

// Copying the pointer under mu keeps the session alive for the caller even if Close clears the
// field meanwhile.
std::shared_ptr<CameraSession> Sensor::currentSession() {
  std::lock_guard lock(mu);
  return session;
}

zenu::Error Sensor::Init(const LogFunc& log) {
  auto say = [&](const std::string& s) {
    if (log) log(s);
  };
  // Any earlier session is torn down first, so calling Init again reopens the camera.
  Close();
  say("Initializing sensor (dorix)...");

  auto version = library_->Version();
  if (!version) {
    return noCamera(fmt::format("{}: libdorix not loaded ({}{})", ErrNoCamera, version.error(), kMediaFeaturePackHint));
  }
  const int v = *version;
  // The version word 0x010203 prints as "1.2.3".
  say(fmt::format("libdorix {}.{}.{}", (v >> 16), (v >> 8) & 0xff, v & 0xff));

  // LowRes gives 320x240; otherwise the mode is 640x480.
  const int mode = LowRes ? 320 : 640;
  const int modeH = mode * 3 / 4;
  stdfs::path envDir;
  // An empty variable counts as unset.
  if (const char* e = std::getenv(kCalibEnv); e != nullptr && *e != '\0') envDir = e;
  stdfs::path exeDir = opt_.ExecutableDir;
  if (exeDir.empty()) {
    if (auto d = zenu::fs::ExecutableDir()) exeDir = *d;
  }
  const stdfs::path calib = calibrationPath(mode, modeH, envDir, exeDir);

  auto opened = library_->Open(mode, calib);
  if (!opened) {
    const zenu::Error& err = opened.error();
    // Not-found and disconnected become no-camera errors, and a permission failure becomes an
    // access error. Any other error is returned unchanged.
    switch (libraryCode(err)) {
      case DORIX_E_NOT_FOUND:
      case DORIX_E_DISCONNECTED:
        return noCamera(fmt::format("{} ({})", ErrNoCamera, err));
      case DORIX_E_PERMISSION:
        return cameraAccess(err);
      default:
        return err;
    }
  }
  std::shared_ptr<CameraSession> s = std::move(*opened);
  Width = s->Width();
  Height = s->Height();
  DeviceID = 0;
  say(fmt::format("Camera {}, calibration from {} (serial {}), resolution {}x{}", s->Source(), s->CalibSource(),
                  s->Serial(), Width, Height));
  {
    std::lock_guard lock(mu);
    session = s;
    // A new session starts clean: an error or frame left by the last one
    // would otherwise fail or fool this one's warm-up.
    latest.reset();
    // ended and runErr together decide whether heldFrame reports a dead session, so both must
    // start clear.
    runErr = {};
    ended = false;
  }

  // Parameters go back to their defaults so that values kept for disabled filters do not carry
  // over from the last session.
  params_ = sdkParams{};
  if (Filters.isZero()) Filters = DefaultFilterConfig();
  // Runs after the session is published, so currentSession finds it and the settings reach the
  // camera.
  ApplyFilters(log);

  auto [ctx, cancel] = zenu::WithCancel(zenu::Context::Background());
  stop = cancel;
  // The task holds s by value, so the session outlives Close moving the field out until Run
  // returns.
  tasks.Go("dimension-sensor-session", [this, s, ctx = ctx] {
    zenu::Error err;
    // Exceptions are turned into errors so that ended is always set when the task leaves.
    try {
      err = s->Run(ctx, [this](const SessionFrame& f) { onFrame(f); });
    } catch (const std::exception& e) {
      err = zenu::Errorf("camera session failed: {}", e.what());
    } catch (...) {
      err = zenu::Error::New("camera session failed");
    }
    std::lock_guard lock(mu);
    runErr = err;
    ended = true;
  });

  say("Warming up (waiting for valid frames)...");
  const zenu::SteadyTime start = clock_.Steady();
  zenu::Error waitErr;
  for (;;) {
    const auto elapsed = clock_.Steady() - start;
    if (elapsed >= kWarmUpNoFrame) break;
    // A stream error stops the loop only while no frame is held, because heldFrame fails once the
    // task has ended with an error.
    if (elapsed >= kWarmUpTrying && hasFrame()) break;
    auto f = heldFrame();
    if (f) {
      const auto& depth = (*f)->Depth;
      // Counts any nonzero sample, not the kMinDepthMM threshold used by the captures.
      const auto valid = std::count_if(depth.begin(), depth.end(), [](uint16_t d) { return d != 0; });
      if (valid > kWarmUpMinPixels) {
        say(fmt::format("Warm-up complete ({} valid depth pixels)", valid));
        Running = true;
        // Cleared so that the first capture accepts any frame whose checksum is not 0.
        lastDepthSum = 0;
        say("Sensor ready!");
        return {};
      }
    } else if (streamError()) {
      break;
    }
    if (!sleep(kWarmUpPoll)) {
      waitErr = opt_.Done.Err();
      break;
    }
  }

  // Every failure path tears the session down before returning.
  Close();
  zenu::Error err = streamError();
  if (err) {
    if (libraryCode(err) == DORIX_E_PERMISSION) return cameraAccess(err);
    return noCamera(fmt::format("{}: {}", ErrNoCamera, err));
  }
  if (waitErr) return noCamera(fmt::format("{}: {}", ErrNoCamera, waitErr));
  return noCamera(fmt::format("{}: no valid depth frames after warm-up", ErrNoCamera));
}

void Sensor::onFrame(const SessionFrame& f) {
  // Copied because the session reuses the spans' buffers after the callback. Each frame is a new
  // object, so readers holding an older pointer see it unchanged.
  auto c = std::make_shared<CapturedFrame>();
  c->Depth.assign(f.Depth.begin(), f.Depth.end());
  c->IR.assign(f.IR.begin(), f.IR.end());
  c->Width = f.Width;
  c->Height = f.Height;
  std::shared_ptr<const CapturedFrame> old;
  {
    std::lock_guard lock(mu);
    old = std::exchange(latest, std::move(c));
  }
  // The old frame is freed outside the lock.
}

void Sensor::Close() {
  // The task is cancelled and awaited before the session is closed, because a session is closed
  // only after Run has returned.
  stop();
  tasks.Wait();
  stop = {};
  std::shared_ptr<CameraSession> s;
  {
    std::lock_guard lock(mu);
    // Moved out under the lock and closed outside it.
    s = std::move(session);
    session.reset();
    latest.reset();
  }
  if (s) s->Close();
  Running = false;
}

void Sensor::ApplyFilters(const LogFunc& log) {
  // Width is 0 before the first open, which also takes the halved-amplitude branch.
  appliedFilters a = applyFilterSettings(Filters, params_, Width);
  // Without a session only params_ changes; Init applies the settings again after opening.
  if (auto s = currentSession()) s->SetFilterConfig(a.config);
  if (log) log(a.logLine);
}

Result<std::shared_ptr<const CapturedFrame>> Sensor::heldFrame() {
  std::shared_ptr<const CapturedFrame> f;
  {
    std::lock_guard lock(mu);
    // A session that ended with an error is reported even while an older frame is still held.
    if (ended && runErr) return Fail(noCamera(fmt::format("{}: {}", ErrNoCamera, runErr)));
    f = latest;
  }
  if (!f) return Fail(zenu::Error::New("no frame yet"));
  return f;
}

Result<CapturedFrame> Sensor::CaptureFrame() {
  auto f = heldFrame();
  if (!f) return Fail(f.error());
  // The held frame is never written again, so the copy needs no lock.
  return **f;
}

Result<CapturedFrame> Sensor::CaptureFresh() {
  // Decided on the held frame; only a fresh one is copied.
  auto f = heldFrame();
  if (!f) return Fail(f.error());
  const CapturedFrame& held = **f;
  const uint32_t sum = depthChecksum(held.Depth);
  // On a repeat or a depthless frame lastDepthSum stays unchanged. Only an accepted frame moves
  // it.
  if (sum == lastDepthSum) return Fail(ErrNoNewFrame);
  if (std::none_of(held.Depth.begin(), held.Depth.end(), [](uint16_t d) { return d >= kMinDepthMM; })) {
    return Fail(ErrFrameWithoutDepth);
  }
  lastDepthSum = sum;
  return held;
}

Result<CapturedFrame> Sensor::CaptureAveraged(int n) {
  if (n < 1) return Fail(zenu::Errorf("averaging needs at least 1 frame, not {}", n));
  // Negative sizes count as 0 pixels.
  const size_t pixels = size_t(std::max(Width, 0)) * size_t(std::max(Height, 0));
  std::vector<double> sum(pixels, 0.0);
  std::vector<uint32_t> count(pixels, 0);
  std::shared_ptr<const CapturedFrame> irFrame;  // the last good frame with an IR list
  int attempts = 0, good = 0, stale = 0, failed = 0;
  zenu::Error lastErr;
  // With n = 3, up to 15 attempts are made.
  const int maxAttempts = kAverageAttemptsPerFrame * n;
  while (attempts < maxAttempts && good < n) {
    attempts++;
    zenu::Duration pause = kAverageRetry;
    // The held frame is read in place: it is never written again.
    auto held = heldFrame();
    if (!held) {
      lastErr = held.error();
      failed++;
    } else if (const CapturedFrame& f = **held; f.Depth.size() != pixels) {
      lastErr = zenu::Errorf("frame is {}x{}, the camera runs {}x{}", f.Width, f.Height, Width, Height);
      failed++;
    } else {
      const uint32_t sumBits = depthChecksum(f.Depth);
      // An unchanged checksum means the camera has not delivered a new frame since the last
      // accepted one.
      if (sumBits == lastDepthSum) {
        stale++;
      } else {
        size_t added = 0;
        for (size_t i = 0; i < pixels; i++) {
          const uint16_t d = f.Depth[i];
          // Only samples of at least 100 mm add to the sum and count of their pixel.
          if (d >= kMinDepthMM) {
            sum[i] += d;
            count[i]++;
            added++;
          }
        }
        if (added > 0) {
          lastDepthSum = sumBits;
          good++;
          if (!f.IR.empty()) irFrame = *held;
          // No pause follows the last good frame.
          pause = good < n ? kAverageNext : zenu::Duration::zero();
        } else {
          failed++;
        }
      }
    }
    // A cut-short pause is the program quitting, not a lost camera: the
    // caller gets the cancellation itself.
    if (pause > zenu::Duration::zero() && !sleep(pause)) return Fail(opt_.Done.Err());
  }
  // At least half the frames, rounded up, must be good: 2 of 4 or 3 of 5.
  if (good < (n + 1) / 2) {
    return Fail(noCamera(fmt::format("{}: {} of {} frames ({} stale, {} failed, last error: {})", ErrNoCamera, good, n,
                                     stale, failed, lastErr)));
  }
  CapturedFrame out;
  out.Width = Width;
  out.Height = Height;
  out.Depth.resize(pixels, 0);
  for (size_t i = 0; i < pixels; i++) {
    // Pixels with no valid sample stay 0. Samples of 1000 and 1001 average 1000.5, which rounds to
    // 1001.
    if (count[i] > 0) out.Depth[i] = static_cast<uint16_t>(std::round(sum[i] / count[i]));
  }
  // IR is not averaged; it is the list of the last good frame that had one.
  if (irFrame) out.IR = irFrame->IR;
  return out;
}

Result<std::vector<dorix::DXPointCloudData>> Sensor::DepthToPointCloud(const CapturedFrame& f) {
  const size_t n = size_t(std::max(f.Width, 0)) * size_t(std::max(f.Height, 0));
  if (n == 0 || f.Depth.size() != n) {
    return Fail(zenu::Errorf("depth frame has {} pixels, expected {}x{}", f.Depth.size(), f.Width, f.Height));
  }
  auto s = currentSession();
  if (!s) return Fail(ErrNoCamera);
  // PointCloud expects an image of the session's own size.
  if (f.Width != s->Width() || f.Height != s->Height()) {
    return Fail(zenu::Errorf("frame is {}x{}, the camera runs {}x{}", f.Width, f.Height, s->Width(), s->Height()));
  }
  // One output point per depth pixel, filled row by row by the session.
  std::vector<dorix::DXPointCloudData> out(n);
  if (zenu::Error err = s->PointCloud(f.Depth, out)) return Fail(err);
  return out;
}

Result<int> Sensor::IntegralTime() {
  // Read through currentSession because these calls may run on another task while Close runs.
  auto s = currentSession();
  if (!s) return Fail(ErrNoCamera);
  return s->IntegrationTime();
}

zenu::Error Sensor::SetIntegralTime(int micros) {
  auto s = currentSession();
  if (!s) return ErrNoCamera;
  return s->SetIntegrationTime(micros);
}

bool Sensor::hasFrame() {
  std::lock_guard lock(mu);
  return latest != nullptr;
}

zenu::Error Sensor::streamError() {
  std::lock_guard lock(mu);
  return runErr;
}

}  // namespace zenu::dimension
