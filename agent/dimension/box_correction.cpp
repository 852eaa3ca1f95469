/*
 * Fits a BoxCorrection from two measurements of one carton of known size lying on different faces.
 * For each pose it chooses which box side stands upright by minimising a log-ratio cost. It then
 * fits the height scale A and offset B from the two top heights, or only an offset when the chosen
 * upright sides differ by under 30 mm. Next it fits the side correction Beta and Edge by least
 * squares over four side samples. Check holds the accepted ranges, side and height apply the
 * correction to measured values, and Fit keeps the corrected sizes of both poses.
 */
#include "agent/dimension/box_correction.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "agent/dimension/errors.h"
#include "agent/dimension/measure.h"
#include "base/fixed.h"

namespace zenu::dimension {

namespace {

// A must lie strictly between 0.8 and 1.2, and Edge strictly within ±25 mm.
constexpr double kMinScale = 0.8;
constexpr double kMaxScale = 1.2;
constexpr double kMaxEdgeMM = 25;
constexpr double kMaxBeta = 100;
constexpr double kMaxCartonMM = 2000;
constexpr double kScaledDeltaMM = 30;  // poses this far apart in height fit a scale
constexpr double kOffsetAgreeMM = 5;
// Below this spread of true side lengths, Edge cannot be told apart from Beta and is fixed at 0.
constexpr double kSideSpanMM = 50;

double round1(double v) { return std::round(v * 10) / 10; }
std::string f0(double v) { return FixedV(v, 0); }
std::string f1(double v) { return FixedV(v, 1); }
// Adds "+" for zero and positive values; negatives keep the sign FixedV writes.
std::string signed1(double v) { return (std::signbit(v) || std::isnan(v) ? "" : "+") + FixedV(v, 1); }

zenu::Error scaleRefused(double a) {
  return zenu::Error::New(fmt::format(
      "heights don't fit the box (scale {}): check the size entered and that the box lies flat", FixedV(a, 3)));
}

zenu::Error sidesRefused(double edge, double beta) {
  return zenu::Error::New(fmt::format(
      "widths and lengths don't fit the box ({} mm per side, distance {} mm): check the size entered", f1(edge),
      signed1(beta)));
}

bool scaleOK(double a) { return std::isfinite(a) && a > kMinScale && a < kMaxScale; }
bool sidesOK(double edge, double beta) {
  return std::isfinite(edge) && std::isfinite(beta) && edge > -kMaxEdgeMM && edge < kMaxEdgeMM &&
         std::fabs(beta) < kMaxBeta;
}

struct Pose {
  double mW = 0, mL = 0, top = 0, z = 0;
};

}  // namespace

double BoxCorrection::side(double s, double z) const {
  // With Beta and a positive depth, k is 1/A + Beta/z. For example, A=1, Beta=10, z=1000 and s=200
  // give k=1.01 and 202 plus Edge. Without Beta or depth, the result is s/A + Edge.
  const double k = Beta != 0 && z > 0 ? (z / A + Beta) / z : 1 / A;
  return k * s + Edge;
}

// Inverts top = A·H + B. For example, A=1.02, B=3 and S=105 give 100.
double BoxCorrection::height(double S) const { return (S - B) / A; }

zenu::Error BoxCorrection::Check() const {
  if (!scaleOK(A) || !std::isfinite(B)) return scaleRefused(A);
  if (!sidesOK(Edge, Beta)) return sidesRefused(Edge, Beta);
  return {};
}

Result<BoxCorrection> FitBoxCorrection(const MeasurementResult* pose1, const MeasurementResult* pose2,
                                       const std::array<double, 3>& box) {
  for (double s : box) {
    // Written so that NaN is refused too.
    if (!(s >= kMinSideMM && s <= kMaxCartonMM)) {
      return Fail(zenu::Error::New(fmt::format("box size {} × {} × {} mm: each side must be {}–2000 mm", f0(box[0]),
                                               f0(box[1]), f0(box[2]), f0(kMinSideMM))));
    }
  }
  std::array<Pose, 2> poses;
  const std::array<const MeasurementResult*, 2> given{pose1, pose2};
  for (int p = 0; p < 2; ++p) {
    const MeasurementResult* m = given[static_cast<size_t>(p)];
    // A pose is refused when missing, not "ok", without a rectangle, or with zTop not positive;
    // the negated test also catches a NaN zTop.
    if (!m || m->Status != "ok" || !m->hasRect || !(m->zTop > 0)) {
      const std::string why = m ? m->Message : std::string(text::NoMeasurement);
      return Fail(zenu::Error::New(fmt::format("pose {} was not measured: {}", p + 1, why)));
    }
    // The height the correction is later applied to: the top above the local
    // ground. Fitted on the height above the calibrated plane, an offset of
    // the ground next to the box would be taken off twice.
    poses[static_cast<size_t>(p)] = {std::min(m->sideW, m->sideL), std::max(m->sideW, m->sideL),
                                     m->topMM - m->groundMM, m->zTop};
  }

  // The other two sides of the carton, sorted, when side j stands upright.
  const auto lying = [&](size_t j) {
    double a = box[(j + 1) % 3], b = box[(j + 2) % 3];
    if (a > b) std::swap(a, b);
    return std::pair{a, b};
  };
  // The cost is scale-free: the |log| ratios of the measured short and long sides to the sorted
  // lying sides, plus half the |log| ratio of height to the upright side when a height was
  // measured.
  const auto poseCost = [&](const Pose& p, size_t j) {
    const auto [t1, t2] = lying(j);
    double c = std::fabs(std::log(p.mW / t1)) + std::fabs(std::log(p.mL / t2));
    if (p.top > 0) c += 0.5 * std::fabs(std::log(p.top / box[j]));
    return c;
  };
  double best = std::numeric_limits<double>::infinity();
  size_t b1 = 0, b2 = 0;
  // Tries all nine pairs, including the same upright side in both poses. The last term compares
  // the measured height change with the size difference, divided by max(20, 10% of that
  // difference). For example, a difference of 100 divides by 20 and one of 300 divides by 30. On
  // ties, the strict < keeps the earlier pair.
  for (size_t j1 = 0; j1 < 3; ++j1) {
    for (size_t j2 = 0; j2 < 3; ++j2) {
      const double dSide = box[j2] - box[j1];
      const double cost = poseCost(poses[0], j1) + poseCost(poses[1], j2) +
                          std::fabs((poses[1].top - poses[0].top) - dSide) / std::max(20.0, 0.1 * std::fabs(dSide));
      if (cost < best) {
        best = cost;
        b1 = j1;
        b2 = j2;
      }
    }
  }
  const std::array<size_t, 2> up{b1, b2};

  BoxCorrection c;
  const double H1 = box[b1], H2 = box[b2];
  const double dH = H2 - H1;
  if (std::fabs(dH) >= kScaledDeltaMM) {
    // For example, H1=100, H2=300 and tops 103 and 307 give A=204/200=1.02 and B=103−102=1.
    c.A = (poses[1].top - poses[0].top) / dH;
    if (!scaleOK(c.A)) return Fail(scaleRefused(c.A));
    c.B = poses[0].top - H1 * c.A;
  } else {
    // Each offset is the measured top minus the chosen side. The two must agree within 5 mm, and
    // their mean becomes B with A fixed at 1.
    const double o1 = poses[0].top - H1, o2 = poses[1].top - H2;
    if (std::fabs(o1 - o2) > kOffsetAgreeMM) {
      return Fail(zenu::Error::New(fmt::format(
          "the two poses' heights are off by {} and {} mm: check the size entered and that the box lies flat", f1(o1),
          f1(o2))));
    }
    c.A = 1;
    c.B = (o1 + o2) / 2;
    c.ScaleAssumed = true;
  }

  // Side samples: x = measured side over depth, y = what is missing after the scale.
  std::array<double, 4> xs{}, ys{}, truth{};
  for (size_t p = 0; p < 2; ++p) {
    const auto [t1, t2] = lying(up[p]);
    const Pose& q = poses[p];
    truth[2 * p] = t1;
    truth[2 * p + 1] = t2;
    xs[2 * p] = q.mW / q.z;
    xs[2 * p + 1] = q.mL / q.z;
    ys[2 * p] = t1 - q.mW / c.A;
    ys[2 * p + 1] = t2 - q.mL / c.A;
  }
  const auto [lo, hi] = std::minmax_element(truth.begin(), truth.end());
  // With enough spread, slope and intercept are fitted about the means. Otherwise the line is
  // forced through the origin.
  if (*hi - *lo >= kSideSpanMM) {
    double mx = 0, my = 0;
    for (size_t k = 0; k < 4; ++k) {
      mx += xs[k] / 4;
      my += ys[k] / 4;
    }
    double sxy = 0, sxx = 0;
    for (size_t k = 0; k < 4; ++k) {
      sxy += (xs[k] - mx) * (ys[k] - my);
      sxx += (xs[k] - mx) * (xs[k] - mx);
    }
    c.Beta = sxy / sxx;
    c.Edge = my - c.Beta * mx;
  } else {
    double sxy = 0, sxx = 0;
    for (size_t k = 0; k < 4; ++k) {
      sxy += xs[k] * ys[k];
      sxx += xs[k] * xs[k];
    }
    c.Beta = sxy / sxx;
    c.Edge = 0;
  }
  // Anything that cannot be applied (out of range, Inf, or 0/0 from equal
  // samples) ends the fit here.
  if (zenu::Error e = c.Check()) return Fail(e);

  for (size_t p = 0; p < 2; ++p) {
    const Pose& q = poses[p];
    // Each pose's corrected width, length and height are rounded to 0.1 mm.
    c.Fit[p] = {round1(c.side(q.mW, q.z)), round1(c.side(q.mL, q.z)), round1(c.height(q.top))};
  }
  c.Box = box;
  return c;
}

}  // namespace zenu::dimension
