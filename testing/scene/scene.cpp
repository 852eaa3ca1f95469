/*
 * Ray-casts a synthetic scene through a pinhole camera into depth, infrared and point-cloud
 * images. The renderer's constructor turns the table's axes by the scene tilt once. cast then
 * expresses each pixel's ray in those table axes, intersects the table, floor, boxes and cylinder,
 * and keeps the nearest hit. Render calls cast per pixel, then layers the seeded artefacts on top,
 * each drawn from its own random stream keyed by seed, frame number and artefact, so one frame
 * number always gives the same frame. ObjectMask reuses cast without artefacts.
 */
#include "testing/scene/scene.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "agent/dimension/random.h"

namespace zenu::testing {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kDeg = std::numbers::pi / 180;

// Infrared model: brightness = kIRScale × albedo × cos(incidence) / (z in m)².
constexpr double kIRScale = 1400;
constexpr double kIRMax = 2046;
constexpr double kAlbedoTable = 0.6, kAlbedoFloor = 0.35, kAlbedoObject = 0.8;

Point3 add(const Point3& a, const Point3& b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
Point3 scale(const Point3& a, double s) { return {a.x * s, a.y * s, a.z * s}; }
double dot(const Point3& a, const Point3& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

// Turn about the x axis, then about the y axis.
Point3 tilt(const Point3& p, double ax, double ay) {
  const double y1 = p.y * std::cos(ax) - p.z * std::sin(ax);
  const double z1 = p.y * std::sin(ax) + p.z * std::cos(ax);
  return {p.x * std::cos(ay) + z1 * std::sin(ay), y1, -p.x * std::sin(ay) + z1 * std::cos(ay)};
}

// Independent, repeatable random streams per frame and artefact.
class Stream {
 public:
  // Seed, frame and artefact are each multiplied by a fixed constant and combined into one
  // generator state, so each triple starts its own sequence; the frame is offset by 1 so frame 0
  // still contributes.
  Stream(uint64_t seed, uint64_t frame, uint64_t artefact)
      : g_(seed * 0x9E3779B97F4A7C15ULL ^ (frame + 1) * 0xD1B54A32D192ED03ULL ^ artefact * 0xA24BAED4963EE407ULL) {}
  // Keeps the top 53 bits and scales by 2^-53, giving a double in [0, 1).
  double Uniform() { return static_cast<double>(g_.Next() >> 11) * 0x1.0p-53; }
  double Normal() {  // Box-Muller
    // u is floored at 2^-53 so log never sees 0; each call uses two uniforms for one normal value.
    const double u = std::max(Uniform(), 0x1.0p-53), v = Uniform();
    return std::sqrt(-2 * std::log(u)) * std::cos(2 * std::numbers::pi * v);
  }

 private:
  dimension::SplitMix64 g_;
};

}  // namespace

Camera Camera::Mode(int width) {
  Camera c;
  c.width = width;
  c.height = width * 3 / 4;
  // Half the width over tan 29° gives a 58° horizontal view: for 640 that is 320 / 0.554 ≈ 577.3
  // pixels, and fy equals fx for square pixels.
  c.fx = c.fy = width / 2.0 / std::tan(29 * kDeg);
  // Pixel centres sit at whole numbers, so the centre of a 640 x 480 picture is (319.5, 239.5).
  c.cx = (c.width - 1) / 2.0;
  c.cy = (c.height - 1) / 2.0;
  return c;
}

std::pair<double, double> Camera::Project(const Point3& p) const {
  return {cx + fx * p.x / p.z, cy + fy * p.y / p.z};
}

SceneRenderer::SceneRenderer(Scene scene) : scene_(std::move(scene)) {
  // The table's a, b and up axes are the camera axes turned by both tilts, so they stay
  // orthonormal; up starts as −z, pointing back at the camera at the origin.
  const double ax = scene_.tiltXDeg * kDeg, ay = scene_.tiltYDeg * kDeg;
  ua_ = tilt({1, 0, 0}, ax, ay);
  ub_ = tilt({0, 1, 0}, ax, ay);
  up_ = tilt({0, 0, -1}, ax, ay);
  // The tilt does not move this point: the table turns about where the optical axis meets it.
  origin_ = {0, 0, scene_.tableDistance};
}

Point3 SceneRenderer::TablePoint(double a, double b, double h) const {
  return add(origin_, add(scale(ua_, a), add(scale(ub_, b), scale(up_, h))));
}

dimension::Plane SceneRenderer::TablePlane() const {
  return dimension::Plane{up_.x, up_.y, up_.z, -dot(up_, origin_)}.TowardCamera();
}

SceneRenderer::Hit SceneRenderer::cast(double rx, double ry) const {
  const Point3 dir{rx, ry, 1};
  // The ray in table coordinates: o + t·d, t being the depth z.
  const Point3 rel = scale(origin_, -1);
  const Point3 o{dot(rel, ua_), dot(rel, ub_), dot(rel, up_)};
  const Point3 d{dot(dir, ua_), dot(dir, ub_), dot(dir, up_)};
  const double rayLen = std::sqrt(dot(dir, dir));

  Hit best;
  double bestT = kInf;
  // Keeps only the nearest hit in front of the camera. shade is the albedo times the absolute
  // cosine between the ray and the surface normal, so a face seen edge-on goes dark.
  auto offer = [&](double t, int object, double cosine, double albedo, bool dark) {
    if (t > 0 && t < bestT) {
      bestT = t;
      best = Hit{t, object, dark, albedo * std::fabs(cosine)};
    }
  };

  // Table top (h = 0) within its size, and the floor below it.
  if (d.z != 0) {
    const double t = -o.z / d.z;
    const double a = o.x + t * d.x, b = o.y + t * d.y;
    // A size of 0 or less leaves that direction unbounded.
    const bool onTable = (scene_.tableLength <= 0 || std::fabs(a) <= scene_.tableLength / 2) &&
                         (scene_.tableWidth <= 0 || std::fabs(b) <= scene_.tableWidth / 2);
    if (onTable) offer(t, -1, d.z / rayLen, kAlbedoTable, false);
    // The floor is offered everywhere, but under the table its t is larger. The table therefore
    // wins there, and the floor shows only beyond the table's edges.
    if (scene_.floorDrop) offer((-*scene_.floorDrop - o.z) / d.z, -1, d.z / rayLen, kAlbedoFloor, false);
  }

  // Boxes: slab intersection in each box's own axes (u along its length, v across).
  for (size_t i = 0; i < scene_.boxes.size(); ++i) {
    const Box& bx = scene_.boxes[i];
    const double c = std::cos(bx.yawDeg * kDeg), s = std::sin(bx.yawDeg * kDeg);
    // Shifts the ray by the footprint centre and turns it by −yaw, so each box becomes
    // axis-aligned, spanning 0 to height in h.
    const double ou = (o.x - bx.a) * c + (o.y - bx.b) * s, ov = -(o.x - bx.a) * s + (o.y - bx.b) * c;
    const double du = d.x * c + d.y * s, dv = -d.x * s + d.y * c;
    const double lo[3] = {-bx.length / 2, -bx.width / 2, 0}, hi[3] = {bx.length / 2, bx.width / 2, bx.height};
    const double org[3] = {ou, ov, o.z}, dr[3] = {du, dv, d.z};
    double tin = -kInf, tout = kInf;
    int axis = -1;
    // Slab method: tin is the latest entry over the three axes and tout the earliest exit. The
    // axis of the latest entry is the face the ray hits. A ray parallel to an axis and outside
    // that slab sets tin to infinity.
    for (int k = 0; k < 3; ++k) {
      if (dr[k] == 0) {
        if (org[k] < lo[k] || org[k] > hi[k]) tin = kInf;
        continue;
      }
      double t0 = (lo[k] - org[k]) / dr[k], t1 = (hi[k] - org[k]) / dr[k];
      if (t0 > t1) std::swap(t0, t1);
      if (t0 > tin) tin = t0, axis = k;
      tout = std::min(tout, t1);
    }
    if (axis < 0 || !(tin <= tout) || tin <= 0) continue;
    const double cosine = dr[axis] / rayLen;
    bool dark = false;
    if (axis == 2 && bx.glossyRim > 0) {  // the top: glossy away from its rim
      const double u = ou + tin * du, v = ov + tin * dv;
      // A point on the top is dark when it lies farther than glossyRim from both pairs of edges: a
      // 240 x 180 top with a 10 mm rim is dark over its inner 220 x 160.
      dark = std::min(bx.length / 2 - std::fabs(u), bx.width / 2 - std::fabs(v)) > bx.glossyRim;
    }
    offer(tin, static_cast<int>(i), cosine, kAlbedoObject, dark);
  }

  if (scene_.cylinder) {
    const Cylinder& cy = *scene_.cylinder;
    // The cylinder's object number follows the boxes, matching ObjectMask's numbering.
    const int id = static_cast<int>(scene_.boxes.size());
    // Top cap.
    if (d.z != 0) {
      const double t = (cy.height - o.z) / d.z;
      const double a = o.x + t * d.x - cy.a, b = o.y + t * d.y - cy.b;
      if (a * a + b * b <= cy.radius * cy.radius) offer(t, id, d.z / rayLen, kAlbedoObject, false);
    }
    // Side: the nearer root of |(o + t·d) - centre|² = r² in the table's plane.
    const double pa = o.x - cy.a, pb = o.y - cy.b;
    // Coefficients of qa·t² + qb·t + qc = 0 for the distance from the axis in the table plane. qa
    // is 0 for a ray along the cylinder's axis, which the guard below excludes.
    const double qa = d.x * d.x + d.y * d.y, qb = 2 * (pa * d.x + pb * d.y);
    const double qc = pa * pa + pb * pb - cy.radius * cy.radius;
    const double disc = qb * qb - 4 * qa * qc;
    if (qa > 0 && disc >= 0) {
      const double t = (-qb - std::sqrt(disc)) / (2 * qa);
      const double h = o.z + t * d.z;
      if (h >= 0 && h <= cy.height) {
        // The unit outward normal at the hit, which has no h component.
        const double na = (pa + t * d.x) / cy.radius, nb = (pb + t * d.y) / cy.radius;
        offer(t, id, (na * d.x + nb * d.y) / rayLen, kAlbedoObject, false);
      }
    }
  }
  // With no surface hit, the default Hit has z 0, which Render treats as no depth.
  if (bestT == kInf) return {};
  // The depth is t itself: the ray's z component is 1.
  return best;
}

std::vector<uint8_t> SceneRenderer::ObjectMask(size_t i) const {
  const Camera& cam = scene_.camera;
  std::vector<uint8_t> mask(static_cast<size_t>(cam.width) * cam.height);
  for (int r = 0; r < cam.height; ++r) {
    for (int c = 0; c < cam.width; ++c) {
      const Hit h = cast((c - cam.cx) / cam.fx, (r - cam.cy) / cam.fy);
      mask[static_cast<size_t>(r) * cam.width + c] = h.object == static_cast<int>(i);
    }
  }
  return mask;
}

Frame SceneRenderer::Render(uint64_t k) const {
  const Camera& cam = scene_.camera;
  const Artefacts& art = scene_.artefacts;
  const int w = cam.width, h = cam.height;
  const size_t n = static_cast<size_t>(w) * h;

  std::vector<double> z(n, 0);
  std::vector<double> ir(n, 0);
  for (int r = 0; r < h; ++r) {
    for (int c = 0; c < w; ++c) {
      const size_t i = static_cast<size_t>(r) * w + c;
      const Hit hit = cast((c - cam.cx) / cam.fx, (r - cam.cy) / cam.fy);
      if (hit.z <= 0) continue;
      if (hit.dark) {
        ir[i] = kIRMax;  // a glossy top dazzles the sensor and gives no depth
        continue;
      }
      z[i] = hit.z;
      // Depth in metres for the inverse-square falloff. The untilted table at 1000 mm gives 1400 ×
      // 0.6 / 1 = 840; a box top at 900 mm gives 1400 × 0.8 / 0.81 ≈ 1383.
      const double m = hit.z / 1000;
      ir[i] = kIRScale * hit.shade / (m * m);
    }
  }

  // Mixed pixels: at a depth step a pixel sees both surfaces.
  if (art.mixedShare > 0) {
    Stream rng(scene_.seed, k, 1);
    // Neighbours are read from the unmixed copy, so a pixel already pulled toward one neighbour
    // does not affect the next pixel.
    const std::vector<double> clean = z;
    for (int r = 0; r < h; ++r) {
      for (int c = 0; c < w; ++c) {
        const size_t i = static_cast<size_t>(r) * w + c;
        // Both draws happen before any skip, so every pixel uses its same two numbers whatever the
        // scene. weight lies in [0.2, 0.8).
        const double pick = rng.Uniform(), weight = 0.2 + 0.6 * rng.Uniform();
        if (clean[i] == 0) continue;
        double other = 0, step = 0;
        const int nb[4][2] = {{0, -1}, {0, 1}, {-1, 0}, {1, 0}};
        for (const auto& o : nb) {
          const int nr = r + o[1], nc = c + o[0];
          if (nr < 0 || nr >= h || nc < 0 || nc >= w) continue;
          const double zn = clean[static_cast<size_t>(nr) * w + nc];
          if (zn > 0 && std::fabs(zn - clean[i]) > step) step = std::fabs(zn - clean[i]), other = zn;
        }
        // A top pixel at 850 next to the table at 1000, with weight 0.5, becomes 925.
        if (step > art.mixedStep && pick < art.mixedShare) z[i] += weight * (other - clean[i]);
      }
    }
  }

  // Separate streams keep the noise pattern unchanged when holes are switched on or off.
  Stream noise(scene_.seed, k, 2), holes(scene_.seed, k, 3);
  Frame f;
  f.width = w;
  f.height = h;
  f.depth.assign(n, 0);
  f.cloud.assign(n, {});
  f.infrared.assign(n, 0);
  for (int r = 0; r < h; ++r) {
    for (int c = 0; c < w; ++c) {
      const size_t i = static_cast<size_t>(r) * w + c;
      const double jitter = art.noiseSigma > 0 ? art.noiseSigma * noise.Normal() : 0;
      const bool hole = art.holeShare > 0 && holes.Uniform() < art.holeShare;
      const bool border = r < art.invalidBorder || c < art.invalidBorder ||
                          r >= h - art.invalidBorder || c >= w - art.invalidBorder;
      // Infrared gets the same jitter, so 1 mm of noise changes brightness by 2 %.
      const double irv = ir[i] * (1 + 0.02 * jitter);
      f.infrared[i] = static_cast<uint16_t>(std::clamp(std::round(irv), 0.0, kIRMax));
      if (z[i] <= 0 || hole || border) continue;
      // Clamped to at least 1 so a pixel with depth never reads as 0, the no-depth value.
      const double mm = std::clamp(std::round(z[i] + jitter), 1.0, 65535.0);
      f.depth[i] = static_cast<uint16_t>(mm);
      // As the camera processing does: the pixel's ray times the depth, in single precision.
      const float zf = static_cast<float>(f.depth[i]);
      f.cloud[i] = {static_cast<float>((c - cam.cx) / cam.fx) * zf,
                    static_cast<float>((r - cam.cy) / cam.fy) * zf, zf};
    }
  }
  return f;
}

}  // namespace zenu::testing
