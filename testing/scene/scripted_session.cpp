/*
 * A scripted camera library and session. Library returns a library whose Open records its
 * arguments and opens sessions over this shared ScriptedSession. A session's Run blocks in run,
 * which takes queued frames one by one and passes each to the frame callback. On the test side,
 * Deliver queues a frame and waits until run has taken it, and EndRun makes run return a given
 * error. All shared state sits under mu_, with cv_ waking both sides, and Record keeps the calls
 * seen.
 */
#include "testing/scene/scripted_session.h"

#include <stdexcept>

#include <fmt/format.h>

#include "dorix/camera/camera.h"

namespace zenu::testing {

zenu::Error CameraLibraryError(int code, const std::string& message) {
  // The message carries the prefix and the code; the code and the raw message also travel as the
  // error's detail.
  return zenu::Error::Make<dorix::camera::Error>(fmt::format("libdorix: {} (code {})", message, code), code, message);
}

class ScriptedSession::session : public dimension::CameraSession {
 public:
  explicit session(std::shared_ptr<ScriptedSession> s) : s_(std::move(s)) {}

  int Width() const override { return s_->cam_.width; }
  int Height() const override { return s_->cam_.height; }
  std::string Source() const override { return s_->source; }
  std::string CalibSource() const override { return s_->calibSource; }
  std::string Serial() const override { return s_->serial; }

  zenu::Error Run(const zenu::Context& stop, const dimension::SessionFrameFunc& fn) override {
    return s_->run(stop, fn);
  }
  void Close() override {
    std::lock_guard lock(s_->mu_);
    s_->rec_.closes++;
  }
  void SetFilterConfig(const dorix::FilterConfig& cfg) override {
    std::lock_guard lock(s_->mu_);
    s_->rec_.filters.push_back(cfg);
  }
  zenu::Error PointCloud(std::span<const uint16_t> depth, std::span<dorix::DXPointCloudData> out) override {
    // The throw comes before the size check, so it fires on any input.
    if (s_->throwPointCloud) throw std::runtime_error("scripted point cloud failure");
    const Camera& c = s_->cam_;
    const size_t n = size_t(c.width) * size_t(c.height);
    if (depth.size() != n || out.size() != n) return zenu::Errorf("point cloud of {} samples, want {}", depth.size(), n);
    for (int y = 0; y < c.height; y++) {
      for (int x = 0; x < c.width; x++) {
        const size_t i = size_t(y) * size_t(c.width) + size_t(x);
        const double z = depth[i];
        if (z == 0) {
          out[i] = {};
          continue;
        }
        // Zero depth gives the zero point; any other depth gives the pixel's ray times the depth,
        // computed in double and then cast to float.
        out[i] = {float((x - c.cx) / c.fx * z), float((y - c.cy) / c.fy * z), float(z)};
      }
    }
    return {};
  }
  Result<int> IntegrationTime() override { return s_->Integration(); }
  zenu::Error SetIntegrationTime(int micros) override {
    if (s_->setIntegrationError) return *s_->setIntegrationError;
    // The limit is 580 µs below 640 wide and 1800 µs otherwise. For example, 1000 µs passes at 640
    // but fails at 320, and a failure leaves the stored time and record unchanged.
    const int ceiling = s_->cam_.width < 640 ? 580 : 1800;
    if (micros <= 0 || micros > ceiling) {
      return zenu::Errorf("integration time {} µs is outside 1 to {} µs", micros, ceiling);
    }
    std::lock_guard lock(s_->mu_);
    s_->integration_ = micros;
    s_->rec_.integrationTimes.push_back(micros);
    return {};
  }

 private:
  std::shared_ptr<ScriptedSession> s_;
};

class ScriptedSession::library : public dimension::CameraLibrary {
 public:
  explicit library(std::shared_ptr<ScriptedSession> s) : s_(std::move(s)) {}

  Result<int> Version() override {
    if (s_->versionError) return Fail(*s_->versionError);
    return s_->version;
  }
  Result<std::unique_ptr<dimension::CameraSession>> Open(int width, const std::filesystem::path& calibPath) override {
    {
      std::lock_guard lock(s_->mu_);
      s_->rec_.openedWidths.push_back(width);
      s_->rec_.calibPaths.push_back(calibPath);
    }
    // The open error is one-shot: it is cleared after one failing Open, so the next Open proceeds.
    // The arguments are recorded either way.
    if (s_->openError) {
      zenu::Error err = *s_->openError;
      s_->openError.reset();
      return Fail(err);
    }
    if (width != s_->cam_.width) {
      return Fail(zenu::Errorf("the scripted camera renders {} wide, not {}", s_->cam_.width, width));
    }
    return std::make_unique<session>(s_);
  }

 private:
  std::shared_ptr<ScriptedSession> s_;
};

ScriptedSession::ScriptedSession(Scene scene) : renderer_(scene), cam_(scene.camera) {}

std::shared_ptr<dimension::CameraLibrary> ScriptedSession::Library() {
  // shared_from_this requires this ScriptedSession to be owned by a shared_ptr.
  return std::make_shared<library>(shared_from_this());
}

Frame ScriptedSession::Render() {
  std::lock_guard lock(mu_);
  return renderer_.Next();
}

zenu::Error ScriptedSession::run(const zenu::Context& stop, const dimension::SessionFrameFunc& fn) {
  // Registered before the lock is taken: a done context calls back at once.
  zenu::Registration reg = stop.OnDone([this] {
    std::lock_guard g(mu_);
    cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  rec_.runs++;
  // Setting running and notifying wakes any Deliver or EndRun that is waiting for a run to start.
  rec_.running = true;
  end_.reset();
  cv_.notify_all();
  zenu::Error result;
  for (;;) {
    cv_.wait(lk, [&] { return stop.Done() || end_.has_value() || !queue_.empty(); });
    // An end request takes precedence over stop and over queued frames.
    if (end_) {
      result = *end_;
      break;
    }
    if (stop.Done()) break;
    Frame f = std::move(queue_.front().second);
    const uint64_t id = queue_.front().first;
    queue_.pop_front();
    // The callback runs without the lock, so it can call back into the session, for example the
    // integration-time calls, which take mu_.
    lk.unlock();
    fn(dimension::SessionFrame{.Depth = f.depth, .IR = f.infrared, .Width = f.width, .Height = f.height});
    lk.lock();
    // Set only after the callback returns, so Deliver reports a frame as taken only once it has
    // been handled.
    delivered_ = id;
    cv_.notify_all();
  }
  // Frames nobody took are dropped with the run.
  if (!queue_.empty()) abandoned_ = queue_.back().first;
  queue_.clear();
  end_.reset();
  rec_.running = false;
  cv_.notify_all();
  lk.unlock();
  // Reset after unlocking, because the callback itself takes mu_.
  reg.Reset();
  return result;
}

bool ScriptedSession::Deliver(const Frame& f, std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  const auto until = std::chrono::steady_clock::now() + limit;
  // One deadline covers both waits. Without a running session, the frame is never queued.
  if (!cv_.wait_until(lk, until, [&] { return rec_.running; })) return false;
  // Ids rise by one per frame, so comparing this id with delivered_ and abandoned_ tells whether
  // the frame was taken or dropped.
  const uint64_t id = ++queued_;
  queue_.emplace_back(id, f);
  cv_.notify_all();
  cv_.wait_until(lk, until, [&] { return delivered_ >= id || abandoned_ >= id; });
  // Also false on timeout, with the frame left in the queue.
  return delivered_ >= id;
}

bool ScriptedSession::EndRun(zenu::Error err, std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  const auto until = std::chrono::steady_clock::now() + limit;
  if (!cv_.wait_until(lk, until, [&] { return rec_.running; })) return false;
  // run returns this error at its next wake, even if frames are still queued.
  end_ = std::move(err);
  cv_.notify_all();
  // True only if the run ended within the limit.
  return cv_.wait_until(lk, until, [&] { return !rec_.running; });
}

ScriptedSession::Record ScriptedSession::Recorded() const {
  std::lock_guard lock(mu_);
  return rec_;
}

int ScriptedSession::Integration() const {
  std::lock_guard lock(mu_);
  return integration_;
}

void ScriptedSession::SetIntegration(int micros) {
  std::lock_guard lock(mu_);
  integration_ = micros;
}

}  // namespace zenu::testing
