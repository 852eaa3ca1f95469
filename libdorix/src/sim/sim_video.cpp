/*
 * Simulates the camera's video stream for source readers; every call shares one mutex and one
 * condition variable. select fixes the frame size, prepares the scene's frames and resets the
 * clock and frame count. read then loops: it checks for a shutdown of its own source, then for an
 * unplug, then takes the oldest queued delivery; failing that it either returns empty after an
 * idle tick (manual mode) or paces synthesised frames against a steady clock. makeFrame builds
 * each sample from the delivery's bytes, a replayed recording or the scene, applies tears and lays
 * the rows out at the delivery's pitch. The counters of open, waiting and hung readers let
 * waitIdle and waitReadersGone tell when the stream has settled.
 */
#include "libdorix/src/sim/sim_video.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace libdorix::sim {
namespace {

// The frame period in 100-ns units at the camera's rate for this size.
int64_t period100ns(uint32_t width) { return width >= 1280 ? 10'000'000 / 15 : 10'000'000 / 45; }

}  // namespace

// scene_ copies from config_ after the move, which works only because config_ is declared before
// scene_.
SimVideo::SimVideo(SimStreamConfig config) : config_(std::move(config)), scene_(config_.scene) {}

// Numbers start at 1 and are never reused; read and shutdown use the number to find which reads a
// shutdown ends.
uint64_t SimVideo::sourceOpened() {
  std::lock_guard lock(mu_);
  return ++sources_;
}

// The notify lets waitIdle and waitReadersGone check readers_ == hung_ again.
void SimVideo::readerOpened() {
  std::lock_guard lock(mu_);
  ++readers_;
  cv_.notify_all();
}

void SimVideo::readerClosed() {
  std::lock_guard lock(mu_);
  --readers_;
  cv_.notify_all();
}

void SimVideo::select(uint32_t width, uint32_t height) {
  std::lock_guard lock(mu_);
  width_ = width;
  height_ = height;
  // Zeroing made_ restarts default timestamps and replay at frame 0, and clearing previous_ means
  // the first frame cannot be torn.
  made_ = 0;
  previous_.clear();
  // The scene's frames are made before the stream starts, not on its first read.
  PrepareRawFrames(width, height, scene_);
  // The first paced read is due at once, and paced timestamps count from this instant.
  started_ = next_due_ = std::chrono::steady_clock::now();
}

HResult SimVideo::read(uint64_t source, uint32_t& flags, int64_t& timestamp, std::optional<SimFrameData>& frame) {
  std::unique_lock lock(mu_);
  // waiting_ counts the reads inside this call; the Leave guard undoes it on every return and when
  // the Throw delivery raises, so the count stays balanced.
  ++waiting_;
  cv_.notify_all();
  struct Leave {
    SimVideo& v;
    ~Leave() {
      --v.waiting_;
      v.cv_.notify_all();
    }
  } leave{*this};
  // Only a Flags delivery sets flags; every other outcome leaves them 0.
  flags = 0;
  for (;;) {
    // A shutdown of this source wins over an unplug; shutdowns of other sources do not affect this
    // read.
    if (shut_down_.contains(source)) return kShutdownHr;
    if (unplugged_) return kInvalidatedHr;
    // Deliveries go first in first out, each to exactly one read, and they take priority over
    // manual ticks and pacing.
    if (!deliveries_.empty()) {
      SimDelivery d = std::move(deliveries_.front());
      deliveries_.pop_front();
      switch (d.kind) {
        case SimDelivery::Hang:
          // This read never answers until its source shuts down; it no longer
          // counts as a reader waiting for deliveries.
          --waiting_;
          ++hung_;
          cv_.notify_all();
          cv_.wait(lock, [&] { return shut_down_.contains(source); });
          // waiting_ is restored before the return so that Leave's decrement does not count this
          // read twice.
          --hung_;
          ++waiting_;
          return kShutdownHr;
        case SimDelivery::Stuck:
          --waiting_;
          ++hung_;
          cv_.notify_all();
          // Only releaseStuck ends this wait, because a shutdown does not. stuck_released_ is
          // never reset, so every later Stuck delivery returns at once.
          cv_.wait(lock, [&] { return stuck_released_; });
          --hung_;
          ++waiting_;
          return kShutdownHr;
        case SimDelivery::Throw:
          throw std::runtime_error("simulated fault in the sample read");
        case SimDelivery::Failure:
          return d.hr;
        case SimDelivery::Flags:
          flags = d.flags;
          return 0;
        // Success with neither timestamp nor frame written.
        case SimDelivery::NullSample:
          return 0;
        case SimDelivery::Frame:
          break;
      }
      // Without an explicit timestamp the frame's place sets it: with made_ = 2 at width 640 it is
      // 2 × 222,222 = 444,444 in 100-ns units.
      timestamp = d.timestamp.value_or(static_cast<int64_t>(made_) * period100ns(width_));
      frame = makeFrame(d, timestamp);
      return 0;
    }
    if (config_.manual) {
      // Only a full idle tick with nothing new returns an empty sample; a wake for a delivery, a
      // shutdown or an unplug goes round the loop again.
      if (cv_.wait_for(lock, config_.idle_tick) == std::cv_status::timeout && deliveries_.empty() &&
          !shut_down_.contains(source) && !unplugged_) {
        return 0;  // a stream tick: no sample
      }
      continue;
    }
    if (paused_) {
      // Any notify (unpause, delivery, shutdown, unplug) wakes the read so it can check again.
      cv_.wait(lock);
      continue;
    }
    auto now = std::chrono::steady_clock::now();
    if (now < next_due_) {
      // An early wake goes round the loop again, so a shutdown or delivery is not held up until
      // the frame is due.
      cv_.wait_until(lock, next_due_);
      continue;
    }
    // At width 1280 the period is 666,666 × 100 ns, about 66.7 ms, for 15 fps.
    next_due_ += std::chrono::nanoseconds(period100ns(width_) * 100);
    if (next_due_ < now) next_due_ = now;  // after a pause, no burst of frames
    // Paced timestamps are wall-clock time since select, not made_ × period.
    timestamp = std::chrono::duration_cast<std::chrono::nanoseconds>(now - started_).count() / 100;
    frame = makeFrame(SimDelivery{}, timestamp);
    return 0;
  }
}

namespace {
// 32,768 bytes, at two bytes per sample (rows are width × 2 bytes).
constexpr std::size_t kTearLostBytes = 2 * 16384;  // a run-time tear loses 16,384 samples
}  // namespace

SimFrameData SimVideo::makeFrame(const SimDelivery& d, int64_t /*timestamp*/) {
  const std::size_t row = static_cast<std::size_t>(width_) * 2;
  std::vector<uint8_t> content = d.bytes;
  // A replay is used only when the delivery brought no bytes and the first recording has this
  // mode's size; made_ loops it, so with 3 recordings frame 4 shows recording 1.
  if (content.empty() && !config_.replay.empty() && config_.replay.front().size() == row * height_) {
    content = config_.replay[made_ % config_.replay.size()];
  }
  if (content.empty()) {
    content.resize(row * height_);
    SynthesizeRawFrame(width_, height_, made_, scene_, content);
  }
  // For 640×480 (614,400 bytes) keep is 409,600, and the last 204,800 bytes come from the previous
  // frame.
  if (d.torn && previous_.size() == content.size()) {
    const std::size_t keep = content.size() - content.size() / 3;
    std::copy(previous_.begin() + static_cast<std::ptrdiff_t>(keep), previous_.end(),
              content.begin() + static_cast<std::ptrdiff_t>(keep));
  } else if (tear_next_ && previous_.size() == content.size() && content.size() > 3 * kTearLostBytes) {
    // A short transfer: bytes lost two thirds in, the rest moved up, and the
    // buffer's old end (the previous frame's) left behind.
    const auto at = static_cast<std::ptrdiff_t>(content.size() / 3 * 2 / 2 * 2);
    const auto lost = static_cast<std::ptrdiff_t>(kTearLostBytes);
    std::copy(content.begin() + at + lost, content.end(), content.begin() + at);
    std::copy(previous_.end() - lost, previous_.end(), content.end() - lost);
  }
  // The flag is cleared even when no tear was applied, so a tearNext before any frame of this size
  // has no effect.
  tear_next_ = false;
  ++made_;
  // The stored frame is the one after any tear, so a later tear copies what was actually
  // delivered.
  previous_ = content;

  SimFrameData out;
  out.faults = d;
  // A pitch of 0, or delivered bytes of another size, leaves rows back to back with the pitch
  // equal to the row length.
  if (d.pitch == 0 || content.size() != row * height_) {
    out.memory = std::move(content);
    out.pitch = static_cast<int32_t>(row);
    return out;
  }
  const std::size_t stride = static_cast<std::size_t>(std::abs(d.pitch));
  // Bytes beyond each row's copied part stay 0xEE; each row copies at most min(row, stride) bytes.
  out.memory.assign(stride * height_, 0xEE);
  for (uint32_t r = 0; r < height_; ++r) {
    const std::size_t at = d.pitch > 0 ? r * stride : (height_ - 1 - r) * stride;
    std::memcpy(out.memory.data() + at, content.data() + r * row, std::min(row, stride));
  }
  // Bottom-up rows put row 0 last: with height 480 and stride 1,300 it starts at 479 × 1,300 =
  // 622,700.
  out.first_row = d.pitch > 0 ? 0 : (height_ - 1) * stride;
  out.pitch = d.pitch;
  return out;
}

void SimVideo::shutdown(uint64_t source) {
  std::lock_guard lock(mu_);
  // The set is never cleared, so every later read from this source also returns kShutdownHr.
  shut_down_.insert(source);
  cv_.notify_all();
}

void SimVideo::deliver(SimDelivery delivery) {
  std::lock_guard lock(mu_);
  deliveries_.push_back(std::move(delivery));
  cv_.notify_all();
}

bool SimVideo::waitIdle(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  // Idle means every open reader is hung, or the queue is drained and some read is back inside
  // read.
  return cv_.wait_for(lock, limit, [&] { return readers_ == hung_ || (deliveries_.empty() && waiting_ > 0); });
}

bool SimVideo::waitReadersGone(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return readers_ == hung_; });
}

void SimVideo::changeScene(const std::function<void(FrameScene&)>& change) {
  FrameScene next;
  uint32_t width = 0, height = 0;
  {
    std::lock_guard lock(mu_);
    next = scene_;
    width = width_;
    height = height_;
  }
  change(next);
  // width 0 means select has not run yet, so there are no frames to prepare.
  if (width != 0) PrepareRawFrames(width, height, next);
  std::lock_guard lock(mu_);
  // change is applied to the live scene instead of assigning next, so fields changed meanwhile
  // (such as integration) are kept.
  change(scene_);
}

void SimVideo::placeBox(SimBox box) {
  changeScene([&](FrameScene& s) {
    s.box = box;
    // A placed box and a table box replace each other, so only one of them is set at a time.
    s.placed.reset();
  });
}

void SimVideo::removeBox() {
  changeScene([](FrameScene& s) {
    s.box.reset();
    s.placed.reset();
  });
}

void SimVideo::setBox(std::optional<TableBox> box) {
  changeScene([&](FrameScene& s) {
    s.box.reset();
    s.placed = box;
  });
}

void SimVideo::releaseStuck() {
  std::lock_guard lock(mu_);
  stuck_released_ = true;
  cv_.notify_all();
}

void SimVideo::setIntegration(int value) {
  std::lock_guard lock(mu_);
  // This writes the live scene directly, without preparing frames again.
  scene_.integration = value;
}

void SimVideo::unplug() {
  std::lock_guard lock(mu_);
  unplugged_ = true;
  cv_.notify_all();
}

void SimVideo::replug() {
  std::lock_guard lock(mu_);
  unplugged_ = false;
  cv_.notify_all();
}

bool SimVideo::unplugged() const {
  std::lock_guard lock(mu_);
  return unplugged_;
}

void SimVideo::tearNext() {
  std::lock_guard lock(mu_);
  // One-shot: makeFrame clears it on the next frame it makes.
  tear_next_ = true;
}

void SimVideo::setPaused(bool paused) {
  std::lock_guard lock(mu_);
  paused_ = paused;
  cv_.notify_all();
}

int SimVideo::openReaders() const {
  std::lock_guard lock(mu_);
  return readers_;
}

}  // namespace libdorix::sim
