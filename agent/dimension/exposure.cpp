/*
 * Picks and applies the camera's integration time from the infrared brightness inside the
 * measuring frame. nextExposure is a pure rule over one frame's histogram. autoExpose snapshots
 * the shared ExposureRecord and ROI under the caller's mutex, asks nextExposure, talks to the
 * camera outside the lock, and then records the value and the change time. exposureSettling uses
 * that time to skip steps until a change has had kExposureSettle to show in the picture.
 */
#include "agent/dimension/exposure.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace zenu::dimension {

int nextExposure(int e, const CapturedFrame* frame, PixelRect rect) {
  // Any of these makes the frame unusable, and the current time comes back unchanged.
  if (e <= 0 || frame == nullptr || frame->Width <= 0 || frame->Height <= 0) return e;
  const auto w = static_cast<size_t>(frame->Width);
  const auto h = static_cast<size_t>(frame->Height);
  if (frame->IR.size() != w * h || frame->Depth.size() != w * h) return e;

  // Frames narrower than 640 use the 580 µs ceiling, all others 1800 µs.
  const int64_t ceiling = frame->Width < 640 ? kExposureCeilingNarrowUS : kExposureCeilingUS;

  // A rectangle reaching past the picture counts only its pixels inside it.
  const int x0 = std::clamp(rect.x0, 0, frame->Width);
  const int x1 = std::clamp(rect.x1, 0, frame->Width);
  const int y0 = std::clamp(rect.y0, 0, frame->Height);
  const int y1 = std::clamp(rect.y1, 0, frame->Height);
  if (x1 <= x0 || y1 <= y0) return e;

  constexpr int kBins = 4096;
  std::array<uint32_t, kBins> hist{};
  int64_t saturated = 0;
  for (int y = y0; y < y1; ++y) {
    const size_t row = static_cast<size_t>(y) * w;
    const uint16_t* ir = frame->IR.data() + row;
    const uint16_t* depth = frame->Depth.data() + row;
    for (int x = x0; x < x1; ++x) {
      // A depth of 1 marks a saturated pixel; only pixels inside the clamped rectangle count.
      saturated += depth[x] == 1;
      // Infrared values of 4096 or more all land in the last bin, so 60000 counts as 4095.
      ++hist[std::min<int>(ir[x], kBins - 1)];
    }
  }
  const int64_t n = int64_t{x1 - x0} * (y1 - y0);
  const int64_t cur = e;

  // Exact integer forms of "s > 0.2 % of n" and "0.6 × e, truncated".
  if (saturated * 1000 > 2 * n) return static_cast<int>(std::max<int64_t>(kExposureFloorUS, cur * 6 / 10));

  // First bin at which the cumulative count reaches 99.5 % of n.
  int p = kBins - 1;
  int64_t cum = 0;
  for (int b = 0; b < kBins; ++b) {
    cum += hist[b];
    // With 1000 pixels the threshold is 995, so 5 bright pixels leave the percentile at the
    // scene's level but 6 move it to the bright value.
    if (cum * 1000 >= 995 * n) {
      p = b;
      break;
    }
  }
  const int64_t d = p - kExposureIROffset;
  // A percentile of 120 or less, even a black picture, jumps straight to the ceiling from any
  // current time.
  if (d <= 0) return static_cast<int>(ceiling);
  // Example: percentile 400 at 500 µs gives d = 280 and 680 × 500 / 280 = 1214, truncated.
  const int64_t t = kExposureTargetIR * cur / d;
  // Above 1000, d exceeds 880, so t is always below the current time: a drop that is not capped,
  // only floored at 150 (1500 at 1000 µs gives 492).
  if (p > 1000) return static_cast<int>(std::max<int64_t>(kExposureFloorUS, t));
  // At or above the ceiling nothing rises, so 1000 µs in a narrow frame stays at 1000.
  if (cur >= ceiling) return e;
  const int64_t capped = std::min(t, ceiling);
  // Rise only by at least 20 %: capped ≥ 1.2 × e.
  return capped * 10 >= cur * 12 ? static_cast<int>(capped) : e;
}

bool exposureSettling(const ExposureRecord& rec, zenu::SysTime now) {
  // The zero time means no change yet, which never counts as settling.
  if (rec.Changed == zenu::SysTime{}) return false;
  return now - rec.Changed < kExposureSettle;
}

bool autoExpose(std::mutex& mu, ExposureRecord& rec, const ROI& roi, frameSource* src, const CapturedFrame* frame,
                zenu::SysTime at, const LogFunc& log) {
  // A null source gives a null cast, so it returns false like a source without exposure control.
  auto* ctl = dynamic_cast<exposureControl*>(src);
  if (ctl == nullptr || frame == nullptr) return false;
  int cur = 0;
  ROI frameROI;
  {
    std::lock_guard lock(mu);
    if (exposureSettling(rec, at)) return false;
    cur = rec.Micros;
    frameROI = roi;
  }
  // With no known value the camera is read first; a failed or non-positive read skips the step and
  // records nothing.
  if (cur <= 0) {
    auto read = ctl->IntegralTime();
    if (!read || *read <= 0) return false;
    cur = *read;
  }
  int next = nextExposure(cur, frame, frameROI.pixels(frame->Width, frame->Height));
  // Storing the value read here means later steps skip the read, while Changed stays as it was, so
  // no settling time starts.
  if (next == cur) {
    std::lock_guard lock(mu);
    rec.Micros = cur;
    return false;
  }
  // A refused set still stamps Changed, so the next attempt waits out a settling time, and Micros
  // keeps the old value.
  if (zenu::Error err = ctl->SetIntegralTime(next)) {
    if (log) log(fmt::format("Exposure {} → {} µs failed: {}", cur, next, err));
    std::lock_guard lock(mu);
    rec.Changed = at;
    return false;
  }
  // The camera may keep a nearby value, so the value read back is the one recorded; a failed
  // read-back keeps the requested value.
  if (auto back = ctl->IntegralTime()) next = *back;
  {
    std::lock_guard lock(mu);
    rec.Micros = next;
    rec.Changed = at;
  }
  if (log) log(fmt::format("Exposure {} → {} µs", cur, next));
  return true;
}

}  // namespace zenu::dimension
