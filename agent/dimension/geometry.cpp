// Built with -ffp-contract=off: a fused multiply-add rounds differently, and a
// point just at a threshold must fall on the same side on every platform.
#include "agent/dimension/geometry.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <thread>

#include "agent/dimension/random.h"
#include "base/task_group.h"

namespace zenu::dimension {

namespace {

Point3 sub(const Point3& a, const Point3& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
Point3 cross(const Point3& a, const Point3& b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
double dot(const Point3& a, const Point3& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
double norm(const Point3& a) { return std::sqrt(dot(a, a)); }

}  // namespace

// ---- Plane

Plane Plane::TowardCamera() const {
  if (D < 0) return {-A, -B, -C, -D};
  return *this;
}

double Plane::TiltAngleDeg() const {
  double m = std::min(std::fabs(C), 1.0);
  return 180 / std::numbers::pi * (std::numbers::pi / 2 - std::asin(m));
}

std::pair<Point3, Point3> Plane::Basis() const {
  const Point3 n{A, B, C};
  // The auxiliary axis must not be near the normal, or u would vanish.
  const Point3 h = std::fabs(A) > 0.9 ? Point3{0, 1, 0} : Point3{1, 0, 0};
  const double hn = dot(h, n);
  Point3 u{h.x - hn * n.x, h.y - hn * n.y, h.z - hn * n.z};
  const double len = norm(u);
  u = {u.x / len, u.y / len, u.z / len};
  return {u, cross(n, u)};
}

std::optional<Plane> planeThrough(const Point3& p1, const Point3& p2, const Point3& p3) {
  const Point3 n = cross(sub(p2, p1), sub(p3, p1));
  const double len = norm(n);
  if (!(len >= 1e-10)) return std::nullopt;  // collinear, coincident, or not numbers
  const Point3 u{n.x / len, n.y / len, n.z / len};
  return Plane{u.x, u.y, u.z, -dot(u, p1)};
}

std::optional<Plane> FitPlaneLSQ(std::span<const Point3> points, std::span<const int> indices) {
  if (indices.size() < 3) return std::nullopt;
  double mx = 0, my = 0, mz = 0;
  for (int i : indices) {
    if (i < 0 || static_cast<size_t>(i) >= points.size()) return std::nullopt;
    mx += points[i].x;
    my += points[i].y;
    mz += points[i].z;
  }
  const double cnt = static_cast<double>(indices.size());
  mx /= cnt;
  my /= cnt;
  mz /= cnt;
  double sxx = 0, syy = 0, sxy = 0, sxz = 0, syz = 0;
  for (int i : indices) {
    const double dx = points[i].x - mx, dy = points[i].y - my, dz = points[i].z - mz;
    sxx += dx * dx;
    syy += dy * dy;
    sxy += dx * dy;
    sxz += dx * dz;
    syz += dy * dz;
  }
  const double det = sxx * syy - sxy * sxy;
  if (!(std::fabs(det) >= 1e-9)) return std::nullopt;
  const double gx = (syy * sxz - sxy * syz) / det;
  const double gy = (sxx * syz - sxy * sxz) / det;
  const double g = std::sqrt(gx * gx + gy * gy + 1);
  return Plane{gx / g, gy / g, -1 / g, (mz - mx * gx - my * gy) / g};
}

// ---- RansacPlane
//
// The plain search counts, for each drawn plane, the points with |distance| <
// threshold in double precision, and keeps the first plane with the highest
// count. The fast search below gives exactly that result:
//  - the points are screened in single precision, structure-of-arrays, eight
//    at a time and branch-free. A rigorous bound on the screen's rounding error
//    (eps) sorts each point as surely in (|d| < t - eps), surely out
//    (|d| >= t + eps) or unsure; a block holding any unsure point is counted
//    again exactly, with Plane::Distance in double precision. Half the memory
//    traffic of doubles and twice the lanes;
//  - after each chunk an iteration gives up once even all remaining points
//    could not beat the best so far (ties go to the earlier iteration, so an
//    earlier iteration keeps going where a later one would stop);
//  - iterations are shared among workers; the best is one 64-bit key, count
//    in the high half and the inverted iteration number in the low half, so the
//    largest key is the highest count with the earliest iteration.

namespace {

constexpr size_t kBlock = 512;   // points screened before unsure ones are rechecked
constexpr size_t kChunk = 8192;  // points counted between two give-up checks
constexpr int kMaxWorkers = 8;
constexpr double kWorkPerWorker = 1 << 22;  // point distances per worker, at least
// Coordinates beyond this never take the screen (their block is always
// rechecked), so no single-precision sum can overflow.
constexpr double kScreenLimit = 1e18;

// Eight lanes where the machine has AVX2, else four (SSE2, every x86-64).
using v8f = float __attribute__((vector_size(32)));
using v8i = int32_t __attribute__((vector_size(32)));
using v4f = float __attribute__((vector_size(16)));
using v4i = int32_t __attribute__((vector_size(16)));

struct Cloud {
  std::span<const Point3> points;
  std::vector<float> x, y, z;  // padded to whole blocks with NaN, which is always unsure
  double maxX = 0, maxY = 0, maxZ = 0;  // largest magnitudes among screened points
};

Cloud toCloud(std::span<const Point3> points) {
  Cloud c;
  c.points = points;
  const size_t padded = (points.size() + kBlock - 1) / kBlock * kBlock;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  c.x.assign(padded, nan);
  c.y.assign(padded, nan);
  c.z.assign(padded, nan);
  for (size_t i = 0; i < points.size(); ++i) {
    const Point3& p = points[i];
    const double ax = std::fabs(p.x), ay = std::fabs(p.y), az = std::fabs(p.z);
    if (!(ax <= kScreenLimit && ay <= kScreenLimit && az <= kScreenLimit)) continue;  // NaN too
    c.x[i] = static_cast<float>(p.x);
    c.y[i] = static_cast<float>(p.y);
    c.z[i] = static_cast<float>(p.z);
    c.maxX = std::max(c.maxX, ax);
    c.maxY = std::max(c.maxY, ay);
    c.maxZ = std::max(c.maxZ, az);
  }
  return c;
}

// The single-precision thresholds of one plane: |d| < in is surely in, |d| >=
// out surely out.
struct Screen {
  float a, b, c, d, in, out;
};

// Every term and partial sum of the screen is within a few units of single
// precision rounding (2^-24) of the exact value, relative to s = |A|·X + |B|·Y
// + |C|·Z + |D|; 2^-20·s covers that with room to spare, and the double
// evaluation's own error (2^-51·s) as well. None when s is too large to bound.
std::optional<Screen> screenFor(const Cloud& c, const Plane& p, double t) {
  const double s = std::fabs(p.A) * c.maxX + std::fabs(p.B) * c.maxY + std::fabs(p.C) * c.maxZ +
                   std::fabs(p.D);
  if (!(s < 1e30)) return std::nullopt;
  const double eps = s * 0x1.0p-20 + 1e-30;
  float in = static_cast<float>(t - eps);
  if (static_cast<double>(in) > t - eps) in = std::nextafter(in, -std::numeric_limits<float>::infinity());
  float out = static_cast<float>(t + eps);
  if (static_cast<double>(out) < t + eps) out = std::nextafter(out, std::numeric_limits<float>::infinity());
  return Screen{static_cast<float>(p.A), static_cast<float>(p.B), static_cast<float>(p.C),
                static_cast<float>(p.D), in, out};
}

// Points of [begin, end) (clipped to the real points) within the threshold, in
// double precision exactly as the plain search decides.
int64_t countExact(const Cloud& c, const Plane& p, double t, size_t begin, size_t end) {
  end = std::min(end, c.points.size());
  int64_t n = 0;
  for (size_t i = begin; i < end; ++i) n += std::fabs(p.Distance(c.points[i])) < t;
  return n;
}

// One chunk [begin, end), whole blocks: screened, unsure blocks rechecked.
template <class VF, class VI>
__attribute__((always_inline)) inline int64_t countChunkImpl(const Cloud& c, const Screen& s,
                                                             const Plane& p, double t, size_t begin,
                                                             size_t end) {
  constexpr size_t lanes = sizeof(VF) / sizeof(float);
  const VF a = s.a - VF{}, b = s.b - VF{}, cc = s.c - VF{}, d = s.d - VF{};
  const VF in = s.in - VF{}, out = s.out - VF{};
  const VI absMask = 0x7FFFFFFF - VI{};
  int64_t total = 0;
  for (size_t blk = begin; blk < end; blk += kBlock) {
    VI inside{}, unsure{};
    for (size_t i = blk; i < blk + kBlock; i += lanes) {
      VF x, y, z;
      std::memcpy(&x, c.x.data() + i, sizeof x);
      std::memcpy(&y, c.y.data() + i, sizeof y);
      std::memcpy(&z, c.z.data() + i, sizeof z);
      const VF dist = a * x + b * y + cc * z + d;
      const VF mag = __builtin_bit_cast(VF, __builtin_bit_cast(VI, dist) & absMask);
      const VI isIn = mag < in, isOut = mag >= out;  // NaN: neither
      inside -= isIn;
      unsure |= ~(isIn | isOut);
    }
    int32_t any = 0, cnt = 0;
    for (size_t l = 0; l < lanes; ++l) {
      any |= unsure[l];
      cnt += inside[l];
    }
    total += any != 0 ? countExact(c, p, t, blk, blk + kBlock) : cnt;
  }
  return total;
}

int64_t countChunkPlain(const Cloud& c, const Screen& s, const Plane& p, double t, size_t begin,
                        size_t end) {
  return countChunkImpl<v4f, v4i>(c, s, p, t, begin, end);
}

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
__attribute__((target("avx2"))) int64_t countChunkAvx2(const Cloud& c, const Screen& s,
                                                       const Plane& p, double t, size_t begin,
                                                       size_t end) {
  return countChunkImpl<v8f, v8i>(c, s, p, t, begin, end);
}
using ChunkCounter = int64_t (*)(const Cloud&, const Screen&, const Plane&, double, size_t, size_t);
ChunkCounter pickChunkCounter() {
  return __builtin_cpu_supports("avx2") ? countChunkAvx2 : countChunkPlain;
}
#else
using ChunkCounter = int64_t (*)(const Cloud&, const Screen&, const Plane&, double, size_t, size_t);
ChunkCounter pickChunkCounter() { return countChunkPlain; }
#endif

uint64_t keyOf(uint64_t count, int iteration) {
  return (count << 32) | (0xFFFFFFFFULL - static_cast<uint32_t>(iteration));
}

struct Search {
  const Cloud& cloud;
  const std::vector<int>& draws;  // three per iteration
  double threshold;
  ChunkCounter countChunk;
  std::atomic<uint64_t> best{0};  // 0: nothing counted yet
  std::atomic<int> next{0};

  // Counts iteration it's plane unless it cannot beat the best.
  void run(int it) {
    const int i = draws[3 * it], j = draws[3 * it + 1], k = draws[3 * it + 2];
    if (i == j || i == k || j == k) return;
    const auto& pts = cloud.points;
    const auto plane = planeThrough(pts[i], pts[j], pts[k]);
    if (!plane) return;
    const auto screen = screenFor(cloud, *plane, threshold);
    const size_t n = pts.size(), padded = cloud.x.size();
    uint64_t count = 0;
    for (size_t begin = 0; begin < padded; begin += kChunk) {
      const size_t end = std::min(padded, begin + kChunk);
      count += static_cast<uint64_t>(screen ? countChunk(cloud, *screen, *plane, threshold, begin, end)
                                            : countExact(cloud, *plane, threshold, begin, end));
      const uint64_t reachable = count + (n - std::min(n, end));
      if (keyOf(reachable, it) < best.load(std::memory_order_relaxed)) return;
    }
    if (count == 0) return;
    const uint64_t key = keyOf(count, it);
    uint64_t cur = best.load(std::memory_order_relaxed);
    while (key > cur && !best.compare_exchange_weak(cur, key, std::memory_order_relaxed)) {
    }
  }

  void work(int iterations) {
    for (int it = next.fetch_add(1, std::memory_order_relaxed); it < iterations;
         it = next.fetch_add(1, std::memory_order_relaxed)) {
      run(it);
    }
  }
};

// The machine's cores, but a worker is worth its start only with a few
// milliseconds of counting to do (a box top of a few thousand points is
// counted faster alone).
int defaultWorkers(size_t points, int iterations) {
  const double work = static_cast<double>(iterations) * static_cast<double>(points);
  const double worthwhile = std::max(1.0, std::min(work / kWorkPerWorker, double{kMaxWorkers}));
  const unsigned hc = std::max(1u, std::thread::hardware_concurrency());
  return std::min(static_cast<int>(hc), static_cast<int>(worthwhile));
}

}  // namespace

RansacResult RansacPlane(std::span<const Point3> points, int iterations, double threshold) {
  return RansacPlaneWith(points, iterations, threshold, defaultWorkers(points.size(), iterations));
}

RansacResult RansacPlaneWith(std::span<const Point3> points, int iterations, double threshold,
                             int workers) {
  const size_t n = points.size();
  // Counts and iteration numbers share one 64-bit key, 32 bits each. Nothing
  // is strictly within a threshold that is not above 0 (or not a number).
  if (n < 3 || iterations <= 0 || n > std::numeric_limits<int>::max() || !(threshold > 0)) return {};

  // The draws do not depend on the counts, so they are made up front in the
  // generator's order: i, j, k per iteration.
  SplitMix64 rng(1);
  std::vector<int> draws(3 * static_cast<size_t>(iterations));
  for (int& d : draws) d = static_cast<int>(rng.Below(n));

  const Cloud cloud = toCloud(points);
  static const ChunkCounter counter = pickChunkCounter();
  Search search{cloud, draws, threshold, counter};
  workers = std::clamp(workers, 1, std::min(kMaxWorkers, iterations));
  if (workers == 1) {
    search.work(iterations);
  } else {
    TaskGroup group;
    for (int w = 0; w < workers; ++w) {
      group.Go("ransac plane", [&search, iterations] { search.work(iterations); });
    }
    group.Wait();
  }

  const uint64_t best = search.best.load();
  if (best == 0) return {};
  const int it = static_cast<int>(0xFFFFFFFFULL - (best & 0xFFFFFFFFULL));
  const Plane plane = *planeThrough(points[draws[3 * it]], points[draws[3 * it + 1]],
                                    points[draws[3 * it + 2]]);
  RansacResult res;
  res.plane = plane;
  res.inliers.reserve(best >> 32);
  for (size_t i = 0; i < n; ++i) {
    if (std::fabs(plane.Distance(points[i])) < threshold) res.inliers.push_back(static_cast<int>(i));
  }
  return res;
}

// ---- labelComponents

Components labelComponents(std::span<const uint8_t> mask, int width, int height) {
  Components out;
  if (width <= 0 || height <= 0) return out;
  const size_t total = static_cast<size_t>(width) * static_cast<size_t>(height);
  if (total > static_cast<size_t>(std::numeric_limits<int>::max())) return out;
  const int n = static_cast<int>(total);
  const int w = width;
  // Pixels the mask lacks are unset: work on a full-size copy only then.
  std::vector<uint8_t> padded;
  if (mask.size() < total) {
    padded.assign(total, 0);
    std::copy(mask.begin(), mask.end(), padded.begin());
    mask = padded;
  }
  const uint8_t* set = mask.data();
  out.labels.assign(total, -1);
  int* labels = out.labels.data();
  // Every pixel is pushed at most once. Each entry keeps its column beside its
  // index so no division is needed to find the picture's edges.
  struct Entry {
    int index;
    int column;
  };
  std::vector<Entry> stack(total);
  const int lastRowStart = n - w;

  for (int start = 0; start < n; ++start) {
    if (set[start] == 0 || labels[start] != -1) continue;
    const int comp = static_cast<int>(out.sizes.size());
    int size = 0;
    size_t top = 0;
    labels[start] = comp;
    stack[top++] = {start, start % w};
    auto visit = [&](int q, int column) {
      if (set[q] != 0 && labels[q] == -1) {
        labels[q] = comp;
        stack[top++] = {q, column};
      }
    };
    while (top > 0) {
      const Entry e = stack[--top];
      ++size;
      const int p = e.index, x = e.column;
      if (x > 0 && x < w - 1 && p >= w && p < lastRowStart) {
        // Inside the picture: all eight neighbours exist.
        visit(p - w - 1, x - 1), visit(p - w, x), visit(p - w + 1, x + 1);
        visit(p - 1, x - 1), visit(p + 1, x + 1);
        visit(p + w - 1, x - 1), visit(p + w, x), visit(p + w + 1, x + 1);
        continue;
      }
      for (int dy = -1; dy <= 1; ++dy) {
        const int rowStart = p - x + dy * w;
        if (rowStart < 0 || rowStart >= n) continue;
        for (int dx = -1; dx <= 1; ++dx) {
          const int nx = x + dx;
          if (nx >= 0 && nx < w && (dx != 0 || dy != 0)) visit(rowStart + nx, nx);
        }
      }
    }
    out.sizes.push_back(size);
  }
  return out;
}

// ---- convexHull2D, MinAreaRect

namespace {

// NaN sorts before every number and equal to NaN: a strict weak ordering, as
// std::sort requires.
bool lessNaNFirst(double a, double b) {
  if (std::isnan(a)) return !std::isnan(b);
  if (std::isnan(b)) return false;
  return a < b;
}

// The turn (c - b) x (a - b): b the chain's point before last, c its last, a the new point.
double turn(const Point2& b, const Point2& c, const Point2& a) {
  return (c.x - b.x) * (a.y - b.y) - (c.y - b.y) * (a.x - b.x);
}

}  // namespace

std::vector<Point2> convexHull2D(std::span<const Point2> points) {
  std::vector<Point2> pts(points.begin(), points.end());
  std::sort(pts.begin(), pts.end(), [](const Point2& p, const Point2& q) {
    if (lessNaNFirst(p.x, q.x)) return true;
    if (lessNaNFirst(q.x, p.x)) return false;
    return lessNaNFirst(p.y, q.y);
  });
  if (pts.size() < 3) return pts;

  std::vector<Point2> hull;
  hull.reserve(pts.size() + 1);
  for (const Point2& p : pts) {
    while (hull.size() >= 2 && turn(hull[hull.size() - 2], hull.back(), p) <= 0) hull.pop_back();
    hull.push_back(p);
  }
  const size_t lower = hull.size() + 1;
  for (size_t i = pts.size() - 1; i-- > 0;) {
    const Point2& p = pts[i];
    while (hull.size() >= lower && turn(hull[hull.size() - 2], hull.back(), p) <= 0) hull.pop_back();
    hull.push_back(p);
  }
  hull.pop_back();  // the closing point is the first one again
  return hull;
}

Rect2D MinAreaRect(std::span<const Point2> points) {
  const std::vector<Point2> hull = convexHull2D(points);
  if (hull.size() < 3) return {};
  double bestArea = std::numeric_limits<double>::max();
  Rect2D best;
  for (size_t i = 0; i < hull.size(); ++i) {
    const Point2& pi = hull[i];
    const Point2& pj = hull[(i + 1) % hull.size()];
    const double dx = pj.x - pi.x, dy = pj.y - pi.y;
    const double len = std::sqrt(dx * dx + dy * dy);
    if (!(len >= 1e-10)) continue;
    const double ex = dx / len, ey = dy / len;  // along the edge
    const double qx = -ey, qy = ex;             // across it
    double smin = std::numeric_limits<double>::infinity(), smax = -smin, tmin = smin, tmax = -smin;
    for (const Point2& p : hull) {
      const double s = ex * (p.x - pi.x) + ey * (p.y - pi.y);
      const double t = qx * (p.x - pi.x) + qy * (p.y - pi.y);
      smin = std::min(smin, s);
      smax = std::max(smax, s);
      tmin = std::min(tmin, t);
      tmax = std::max(tmax, t);
    }
    const double along = smax - smin, across = tmax - tmin;
    const double area = along * across;
    if (!(area < bestArea)) continue;
    bestArea = area;
    const double sm = (smin + smax) / 2, tm = (tmin + tmax) / 2;
    best.CenterX = pi.x + ex * sm + qx * tm;
    best.CenterY = pi.y + ey * sm + qy * tm;
    best.Width = std::min(along, across);
    best.Height = std::max(along, across);
    const double deg = std::atan2(ey, ex) * 180 / std::numbers::pi;
    best.Angle = along > across ? deg : deg + 90;
  }
  return best;
}

double regressionSlope(std::span<const double> xs, std::span<const double> ys) {
  const size_t n = std::min(xs.size(), ys.size());
  if (n < 2) return 0;
  double mx = 0, my = 0;
  for (size_t i = 0; i < n; ++i) {
    mx += xs[i];
    my += ys[i];
  }
  mx /= static_cast<double>(n);
  my /= static_cast<double>(n);
  double sxx = 0, sxy = 0;
  for (size_t i = 0; i < n; ++i) {
    sxx += (xs[i] - mx) * (xs[i] - mx);
    sxy += (xs[i] - mx) * (ys[i] - my);
  }
  if (sxx == 0) return 0;
  return sxy / sxx;
}

}  // namespace zenu::dimension
