/*
 * Turns a cycle of four raw frames into a depth image and derives related images from it.
 * NewPipeline checks the size and the calibration tables. The constructor then builds the
 * per-pixel tables once: fixed-pattern noise per frequency, undistorted ray slopes and their
 * cosines, padded wiggling tables and an undistortion map. Depth splits the rows into bands that
 * run on pool_ through rows, which hands each row to DepthRow. It then clears gap pixels and runs
 * applyFilters. Only the time filter keeps state between images, guarded by timeMu_.
 */
#include "dorix/pipeline.h"

#include <algorithm>
#include <cmath>
#include <thread>

#include "dorix/frames.h"

namespace dorix {

using zenu::Errorf;
using zenu::Fail;
using zenu::Result;

namespace {

using u16 = std::uint16_t;

// The most frames the time filter averages; it also sizes the fixed array of history pointers in
// timeFilter.
constexpr std::size_t kTimeFramesMax = 10;
constexpr float kTimeKeepDiff = 50;  // a pixel that moved more keeps its new value

// Built-in temperature coefficients, for calibrations that carry none.
constexpr float kDefaultTemp80[4] = {3.58724e-8f, 1.46942e-5f, 0.00270372f, 0.0950557f};
constexpr float kDefaultTemp100[4] = {-8.06871e-8f, 1.67766e-5f, 0.00550856f, -0.178587f};

// Corner triangle size in pixels for each depth mode. PointCloud clears the pixels whose row and
// column distances from a corner add to less than this.
constexpr int kCornerCut640 = 60, kCornerCut320 = 30;

// Widened before multiplying, so pixel counts and indices do not overflow int.
std::size_t pixels(int w, int h) { return std::size_t(w) * std::size_t(h); }

}  // namespace

// Falls back to both built-in sets when either calibration set is short or has a zero leading
// coefficient, so a valid set is never paired with a default one. Both polynomials are cubic in t
// and evaluated mostly in double. Each result is scaled by its frequency's mm-per-radian constant.
TempOffsets TemperatureOffsets(std::span<const float> c80, std::span<const float> c100, float t) {
  if (c80.size() < 4 || c100.size() < 4 || c80[0] == 0 || c100[0] == 0) {
    c80 = kDefaultTemp80;
    c100 = kDefaultTemp100;
  }
  const double td = t, t2 = td * td;
  // The 80 MHz constant term is subtracted and the 100 MHz one added.
  const double T80 = (double(c80[0]) * td + c80[1]) * t2 + double(c80[2] * t) - double(c80[3]);
  float b1 = c100[1];
  // A second 100 MHz coefficient larger than 1 in magnitude is scaled by 1e-5; smaller ones are
  // used as they are.
  if (std::fabs(b1) > 1) b1 = 1e-5f * b1;
  const double T100 = (double(b1) + double(c100[0]) * td) * t2 + double(c100[2] * t) + double(c100[3]);
  return {float(T80) * kMMPerRad80, float(T100) * kMMPerRad100};
}

// Returns an all-zero table when fewer than kFittingValues coefficients are given. The
// coefficients form three segments of 7 each. Element 6 of a segment is its end column on the
// 640-wide sensor, and segments 1 and 2 start at the previous segment's end. Columns and rows are
// scaled to full-sensor pixels by step (2 at 320 wide).
std::vector<float> fppnTable(std::span<const float> f, int width, int height) {
  const int step = 640 / width;
  std::vector<float> t(pixels(width, height), 0);
  if (f.size() < kFittingValues) return t;
  const int starts[3] = {0, wholePart(f[6]), wholePart(f[13])};
  for (int x = 0; x < width; x++) {
    int s = 0;
    while (s < 3 && !(f[std::size_t(7 * s + 6)] >= float(step * x))) s++;
    // Columns past the last segment's end stay 0. A NaN bound never matches the comparison, so its
    // segment is skipped.
    if (s == 3) continue;
    const float* c = &f[std::size_t(7 * s)];
    // e is the distance from the segment start and d the row, both in full-sensor pixels times
    // 0.01. Example: x = 100 at width 320 in segment 0 gives e = 2.0.
    const float e = float(double(step * x - starts[s]) * 0.01);
    for (int y = 0; y < height; y++) {
      const float d = float(double(step * y) * 0.01);
      // A quadratic surface in d and e, times 100.
      t[std::size_t(y) * std::size_t(width) + std::size_t(x)] =
          100 * ((c[5] * d + c[2]) * d + c[0] + ((c[4] * d + c[1]) + c[3] * e) * e);
    }
  }
  // The segments meet with a step; smooth the columns around the two inner
  // borders with the mean of the non-zero unsmoothed values around them.
  std::vector<float> out = t;
  constexpr int kHalf = 5;
  // Only the two inner borders are smoothed: columns b−5..b+4, limited to the image. Each value is
  // the mean of the non-zero values in an 11×11 window read from t. Because every window reads the
  // unsmoothed table, the two borders' results never feed into each other.
  for (float bound : {f[6], f[13]}) {
    // The border is converted from full-sensor columns to this mode's columns. A border outside
    // the image gives an empty column range in the loop below.
    const int b = wholePart(bound / float(step), -2 * width, 2 * width);
    for (int x = std::max(b - kHalf, 0); x <= std::min(b + kHalf - 1, width - 1); x++) {
      for (int y = 0; y < height; y++) {
        float sum = 0;
        int n = 0;
        for (int yy = std::max(y - kHalf, 0); yy <= std::min(y + kHalf, height - 1); yy++) {
          for (int xx = std::max(x - kHalf, 0); xx <= std::min(x + kHalf, width - 1); xx++) {
            const float v = t[std::size_t(yy) * std::size_t(width) + std::size_t(xx)];
            if (v != 0) {
              sum += v;
              n++;
            }
          }
        }
        out[std::size_t(y) * std::size_t(width) + std::size_t(x)] = n == 0 ? 0 : sum / float(n);
      }
    }
  }
  // Values are truncated toward zero after smoothing, so the smoothed columns are whole numbers
  // too.
  for (float& v : out) v = std::trunc(v);
  return out;
}

// Starts from each pixel's distorted normalised coordinates and iterates x ← x0 + x − distort(x).
// This stops changing once distort(x) equals x0, that is, once x is the undistorted ray slope. The
// loop runs at most 20 times.
RayTables rayTables(const Calibration& c, int width, int height) {
  const std::size_t n = pixels(width, height);
  std::vector<float> x0(n), y0(n);
  const float ifx = 1.0f / c.Fx, ify = 1.0f / c.Fy;
  for (int y = 0; y < height; y++) {
    for (int x = 0; x < width; x++) {
      const std::size_t i = std::size_t(y) * std::size_t(width) + std::size_t(x);
      x0[i] = (float(x) - c.Cx) * ifx;
      y0[i] = (float(y) - c.Cy) * ify;
    }
  }
  // Fixed-point iteration of the inverse lens model; an estimate that runs off
  // to a diverging value is dropped and the previous one kept.
  std::vector<float> ex = x0, ey = y0, nx(n), ny(n);
  for (int it = 0; it < 20; it++) {
    bool diverged = false;
    for (std::size_t i = 0; i < n; i++) {
      const float x = ex[i], y = ey[i];
      const float r2 = x * x + y * y;
      const float k = ((c.K3 * r2 + c.K2) * r2 + c.K1) * r2 + 1;
      nx[i] = x0[i] + x - (2 * c.P1 * x * y + c.P2 * (r2 + 2 * x * x)) - x * k;
      ny[i] = y0[i] + y - (c.P1 * (r2 + 2 * y * y) + 2 * c.P2 * x * y) - y * k;
      // A single pixel below −3 in x or −2 in y rejects the whole step: no pixel takes its new
      // value, because the swap below is skipped.
      if (nx[i] < -3 || ny[i] < -2) diverged = true;
    }
    if (diverged) break;
    std::swap(ex, nx);
    std::swap(ey, ny);
  }
  RayTables r{std::move(ex), std::move(ey), std::vector<float>(n)};
  for (std::size_t i = 0; i < n; i++) {
    // The cosine of the angle between the ray (x, y, 1) and the optical axis.
    r.cos[i] = float(1 / std::sqrt(double(r.x[i] * r.x[i] + 1 + r.y[i] * r.y[i])));
  }
  return r;
}

// An empty table becomes a single 0, so there is always a last value to repeat. Example: {5, 7}
// with n = 4 gives {5, 7, 7, 7}. Tables longer than n are kept whole.
std::vector<float> paddedLUT(std::span<const std::int32_t> v, std::size_t n) {
  std::vector<float> out(v.begin(), v.end());
  if (out.empty()) out.push_back(0);
  while (out.size() < n) out.push_back(out.back());
  return out;
}

// Runs the lens model of rayTables forward. Each output pixel's ideal ray is distorted and
// projected back to find the raw pixel it reads. The projection is computed in double and
// converted to float before rounding.
std::vector<std::int32_t> undistortMap(const Calibration& c, int width, int height) {
  std::vector<std::int32_t> m(pixels(width, height), -1);
  const double fx = c.Fx, fy = c.Fy, cx = c.Cx, cy = c.Cy;
  const double k1 = c.K1, k2 = c.K2, k3 = c.K3, p1 = c.P1, p2 = c.P2;
  for (int y = 0; y < height; y++) {
    for (int x = 0; x < width; x++) {
      const double u = (x - cx) / fx, v = (y - cy) / fy;
      const double r2 = u * u + v * v;
      const double k = ((k3 * r2 + k2) * r2 + k1) * r2 + 1;
      const double xd = u * k + 2 * p1 * u * v + p2 * (r2 + 2 * u * u);
      const double yd = v * k + p1 * (r2 + 2 * v * v) + 2 * p2 * u * v;
      // Nearest whole pixel, halves to even (the default rounding mode).
      const int sx = wholePart(std::nearbyint(float(xd * fx + cx)), -1, width);
      const int sy = wholePart(std::nearbyint(float(yd * fy + cy)), -1, height);
      // A source outside the image leaves −1, which applyFilters turns into 0.
      if (sx >= 0 && sx < width && sy >= 0 && sy < height) {
        m[std::size_t(y) * std::size_t(width) + std::size_t(x)] = sy * width + sx;
      }
    }
  }
  return m;
}

// Only the two listed modes are accepted; a request such as 640×240 fails.
Result<std::unique_ptr<Pipeline>> NewPipeline(const Calibration& calib, int width, int height) {
  if (!((width == 320 && height == 240) || (width == 640 && height == 480))) {
    return Fail(Errorf("dorix: unsupported depth size {}x{}", width, height));
  }
  // ParseCalibration guarantees these; a record built another way must not
  // make the tables read past their ends.
  if (calib.Fitting80.size() != kFittingValues || calib.Fitting100.size() != kFittingValues ||
      calib.WigglingError80.empty() || calib.WigglingError100.empty()) {
    return Fail(zenu::Error::New("dorix: calibration tables incomplete"));
  }
  // Uses new rather than make_unique because the constructor is private and only this friend may
  // call it.
  return std::unique_ptr<Pipeline>(new Pipeline(calib, width, height));
}

// All tables come from calib before any image is processed. Width, Height and the calibration are
// fixed for the pipeline's life, so the tables never need rebuilding.
Pipeline::Pipeline(const Calibration& calib, int width, int height)
    : Width(width), Height(height), calib_(calib) {
  fppn80_ = fppnTable(calib.Fitting80, width, height);
  fppn100_ = fppnTable(calib.Fitting100, width, height);
  RayTables r = rayTables(calib, width, height);
  rayX_ = std::move(r.x);
  rayY_ = std::move(r.y);
  cos_ = std::move(r.cos);
  lut80_ = paddedLUT(calib.WigglingError80, kMinLUT80);
  lut100_ = paddedLUT(calib.WigglingError100, kMinLUT100);
  offset80_ = float(calib.GlobalOffset80);
  offset100_ = float(calib.GlobalOffset100);
  undistort_ = undistortMap(calib, width, height);
  timeHist_.reserve(kTimeFramesMax + 1);
  timeSpare_.reserve(kTimeFramesMax + 1);
}

// Checks that the cycle is valid, that its frames are twice the depth size in each direction, and
// that out has W·H values. The temperature comes from the first frame. Its offsets are folded into
// the global offsets once here, so every row uses the same values.
Result<float> Pipeline::Depth(const Cycle& c, std::span<u16> out) {
  if (!c.valid()) return Fail(zenu::Error::New("dorix: frames are not a 100N/100S/80N/80S cycle"));
  if (c[0].Width != 2 * Width || c[0].Height != 2 * Height) {
    return Fail(Errorf("dorix: {}x{} frames do not match a {}x{} pipeline", c[0].Width, c[0].Height, Width, Height));
  }
  if (out.size() != pixels(Width, Height)) {
    return Fail(Errorf("dorix: output has {} values, want {}", out.size(), pixels(Width, Height)));
  }
  const float t = SensorTemperature(c[0]);
  const TempOffsets to = TemperatureOffsets(calib_.TempOffset80, calib_.TempOffset100, t);
  const rowJob job{this, &c, out.data(), offset80_ - to.t80, offset100_ - to.t100, float(calib_.DepthOffset),
                   Filters.AmplitudeThreshold};

  // Never more tasks than rows, so each band gets at least one row. Example: 8 tasks over 240 rows
  // give bands of 30.
  int n = Workers > 0 ? Workers : int(std::max(1u, std::thread::hardware_concurrency()));
  n = std::min(n, Height);
  auto work = [&](int i) {
    const auto [y0, y1] = band(Height, n, i);
    rows(job, y0, y1);
  };
  // The gap mask and the filters below read the whole image, so they come after the row work.
  pool_.Run(n, work);

  maskGap(c, out, Width, Height);
  applyFilters(out);
  return t;
}

// Each call writes only rows y0..y1−1 of j.out and only reads the shared tables, so bands do not
// touch each other's output. Rows 0 and 1 are always 0.
void Pipeline::rows(const rowJob& j, int y0, int y1) const {
  const int W = Width;
  const DepthRowArgs a{.n100 = (*j.c)[0].Samples.data(),
                       .s100 = (*j.c)[1].Samples.data(),
                       .n80 = (*j.c)[2].Samples.data(),
                       .s80 = (*j.c)[3].Samples.data(),
                       .width = W,
                       .fppn80 = fppn80_.data(),
                       .fppn100 = fppn100_.data(),
                       .cos = cos_.data(),
                       .lut80 = lut80_.data(),
                       .lut100 = lut100_.data(),
                       .lut80Len = int(lut80_.size()),
                       .lut100Len = int(lut100_.size()),
                       .off80 = j.off80,
                       .off100 = j.off100,
                       .depthOffset = j.depthOffset,
                       .gate = j.gate};
  for (int y = y0; y < y1; y++) {
    u16* out = j.out + std::size_t(y) * std::size_t(W);
    if (y < 2) {
      std::fill(out, out + W, u16(0));
      continue;
    }
    DepthRow(Kernel, a, y, out);
  }
}

// Gap positions are sample indices in a raw frame twice as wide and high as the depth image. Index
// j maps to depth row j / RW / 2 and column (j % RW) / 2. Example: at 320 wide, RW = 640, so j =
// 1283 is raw row 2, column 3, and depth pixel (1, 1) is cleared. The range is limited to the
// frame's samples.
void maskGap(const Cycle& c, std::span<u16> out, int width, int height) {
  const std::int64_t RW = 2 * std::int64_t(width);
  for (int k = 0; k < kCycleFrames; k++) {
    const Frame& f = c[std::size_t(k)];
    const std::int64_t from = std::max<std::int64_t>(f.Gap.Start, 0);
    const std::int64_t to = std::min<std::int64_t>(f.Gap.End, std::int64_t(f.Samples.size()));
    for (std::int64_t j = from; j < to; j++) {
      const std::int64_t r = j / RW;
      if (r / 2 < height) out[std::size_t((r / 2) * width + (j % RW) / 2)] = 0;
    }
  }
}

namespace {

// Gives a scratch set back to the shared pool when the step ends.
struct heldScratch {
  // Takes a scratch set on construction. The destructor returns it even when a filter throws, so
  // the shared pool gets every set back.
  std::unique_ptr<filterScratch> s = scratchPool::Shared().Take();
  ~heldScratch() { scratchPool::Shared().Give(std::move(s)); }
};

}  // namespace

// Filters is copied once, so every filter in this call uses the same settings. Returns before
// taking scratch when every filter is off. The order is median, edge, speckle, time, then
// undistort, so the time history holds filtered images that are not yet undistorted.
void Pipeline::applyFilters(std::span<u16> img) {
  const FilterConfig f = Filters;
  if (!f.Median && !f.Edge && !f.Speckle && !f.Time && !f.Undistort) return;
  heldScratch held;
  filterScratch& s = *held.s;
  s.sized(img.size());
  if (f.Median) {
    // At least one pass runs even when MedianPasses is 0 or negative. Each pass reads a fresh copy
    // of the previous pass's output.
    for (int pass = 0; pass < std::max(f.MedianPasses, 1); pass++) {
      std::copy(img.begin(), img.end(), s.copy.begin());
      MedianFilter(img, s.copy, Width, Height, f.MedianSize);
    }
  }
  if (f.Edge) EdgeFilter(img, Width, Height, f.EdgeThreshold);
  if (f.Speckle) speckle(img, Width, Height, f.SpeckleMaxSize, f.SpeckleMaxDiff, s);
  if (f.Time) timeFilter(img, f.TimeFrames);
  if (f.Undistort) {
    // The remap reads from a copy because one image's pixels serve as both sources and
    // destinations.
    std::copy(img.begin(), img.end(), s.copy.begin());
    for (std::size_t i = 0; i < img.size(); i++) {
      const std::int32_t from = undistort_[i];
      img[i] = from < 0 ? 0 : s.copy[std::size_t(from)];
    }
  }
}

// Holds timeMu_ throughout, so this never interleaves with ResetTime. Drops the oldest frames
// until this one fits, then stores this frame as floats. Each pixel then becomes the history mean
// unless it differs from that mean by more than kTimeKeepDiff. Dropped buffers go to timeSpare_
// and are reused.
void Pipeline::timeFilter(std::span<u16> img, int frames) {
  std::lock_guard lk(timeMu_);
  // Example: frames = 0 gives N = 1, so the history is only this frame and every pixel keeps its
  // value.
  const std::size_t N = std::size_t(std::clamp(frames, 1, int(kTimeFramesMax)));
  // Frames of another size cannot be averaged with this one.
  if (!timeHist_.empty() && timeHist_.front().size() != img.size()) {
    for (std::vector<float>& e : timeHist_) timeSpare_.push_back(std::move(e));
    timeHist_.clear();
  }
  while (timeHist_.size() >= N) {
    timeSpare_.push_back(std::move(timeHist_.front()));
    timeHist_.erase(timeHist_.begin());
  }
  std::vector<float> entry;
  if (!timeSpare_.empty()) {
    entry = std::move(timeSpare_.back());
    timeSpare_.pop_back();
  }
  entry.resize(img.size());
  std::copy(img.begin(), img.end(), entry.begin());
  timeHist_.push_back(std::move(entry));

  const std::size_t n = timeHist_.size();
  float s = 0;
  // s adds up n copies of 1/n, and w rescales by 1/s, so w is about 1/n. Example: n = 4 gives s =
  // 1 and w = 0.25.
  for (std::size_t k = 0; k < n; k++) s += 1.0f / float(n);
  const float w = (1 / s) * (1.0f / float(n));
  std::array<const float*, kTimeFramesMax> hist{};
  for (std::size_t k = 0; k < n; k++) hist[k] = timeHist_[k].data();
  for (std::size_t i = 0; i < img.size(); i++) {
    float mean = 0;
    for (std::size_t k = 0; k < n; k++) mean += hist[k][i] * w;
    if (std::fabs(float(img[i]) - mean) > kTimeKeepDiff) continue;
    // The mean is rounded to the nearest whole number, halves to even.
    img[i] = u16(wholePart(std::nearbyint(mean), 0, kMaxDepth));
  }
}

// Buffers move to timeSpare_ instead of being freed, so later frames reuse them.
void Pipeline::ResetTime() {
  std::lock_guard lk(timeMu_);
  for (std::vector<float>& e : timeHist_) timeSpare_.push_back(std::move(e));
  timeHist_.clear();
}

// Each point is the pixel's undistorted ray slopes scaled by its depth: X = rx·z, Y = ry·z, Z = z.
// Pixels with depth 0 give (0, 0, 0). With crop, rays whose slopes fall outside the range the
// pinhole model gives for the image's edge pixels are zeroed too.
Result<void> Pipeline::PointCloud(std::span<const u16> depth, std::span<DXPointCloudData> out, bool crop) const {
  const std::size_t n = pixels(Width, Height);
  if (depth.size() != n) return Fail(Errorf("dorix: depth image has {} values, want {}", depth.size(), n));
  if (out.size() != n) return Fail(Errorf("dorix: output has {} values, want {}", out.size(), n));
  const float minX = -calib_.Cx / calib_.Fx, maxX = (float(Width - 1) - calib_.Cx) / calib_.Fx;
  const float minY = -calib_.Cy / calib_.Fy, maxY = (float(Height - 1) - calib_.Cy) / calib_.Fy;
  for (std::size_t i = 0; i < n; i++) {
    const float z = depth[i], rx = rayX_[i], ry = rayY_[i];
    if (z == 0 || (crop && (rx < minX || rx > maxX || ry < minY || ry > maxY))) {
      out[i] = {};
    } else {
      out[i] = {rx * z, ry * z, z};
    }
  }
  // The lens vignettes the image's corners; their points are not trusted.
  const int cut = Width == 640 ? kCornerCut640 : kCornerCut320;
  // Clears a triangle at each of the four corners. Example: at 640 wide, cut is 60, which clears
  // 60 + 59 + … + 1 = 1830 pixels per corner.
  for (int i = 0; i < std::min(cut, Height); i++) {
    for (int j = 0; j < std::min(cut - i, Width); j++) {
      for (int row : {i, Height - 1 - i}) {
        for (int col : {j, Width - 1 - j}) out[std::size_t(row) * std::size_t(Width) + std::size_t(col)] = {};
      }
    }
  }
  return {};
}

// Each output pixel is half the sum of a 2×2 block of samples from the cycle's first frame. The
// output is therefore half the raw frame's size in each direction. Rows 0 and 1 are 0, as in the
// depth image. The four samples are added as int, so they do not overflow before the shift.
Result<void> IRImage(const Cycle& c, std::span<u16> out) {
  if (!c.valid()) return Fail(zenu::Error::New("dorix: frames are not a 100N/100S/80N/80S cycle"));
  const Frame& f = c[0];
  const int W = f.Width / 2, H = f.Height / 2;
  if (out.size() != pixels(W, H)) return Fail(Errorf("dorix: output has {} values, want {}", out.size(), pixels(W, H)));
  const std::size_t RW = std::size_t(f.Width);
  const u16* s = f.Samples.data();
  for (int y = 0; y < H; y++) {
    u16* row = out.data() + std::size_t(y) * std::size_t(W);
    for (int x = 0; x < W; x++) {
      const std::size_t top = std::size_t(2 * y) * RW + std::size_t(2 * x);
      row[x] = y < 2 ? 0 : u16((s[top] + s[top + 1] + s[top + RW] + s[top + RW + 1]) >> 1);
    }
  }
  return {};
}

}  // namespace dorix
