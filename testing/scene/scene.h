// Synthetic depth-camera scenes for the box-dimensioning tests: a pinhole
// camera over a table with boxes (and optionally a cylinder and a floor),
// rendered by ray casting into a point cloud, a depth image and an infrared
// image, with switchable, seeded camera artefacts.
//
// Coordinates are the camera frame of the point clouds, in mm: x with the
// picture column, y with the row, z along the optical axis. Objects are placed
// in table coordinates: (a, b) on the table from the point where the optical
// axis meets it (a along the table's x direction, b along its y direction),
// h up from the table towards the camera. An untilted table gives a = x, b = y.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "agent/dimension/geometry.h"
#include "dorix/point.h"

namespace zenu::testing {

using dimension::Point3;

// A pinhole camera with square pixels; the principal point at the picture's centre.
struct Camera {
  int width = 640;
  int height = 480;
  double fx = 0;
  double fy = 0;
  double cx = 0;
  double cy = 0;

  // The camera of the given mode (640 x 480 or 320 x 240): a 58° horizontal
  // field of view, as the measurement assumes.
  static Camera Mode(int width);
  // The pixel (column, row) a point projects to.
  std::pair<double, double> Project(const Point3& p) const;
};

struct Box {
  double length = 200;  // along the yaw direction, mm
  double width = 150;   // across it, mm
  double height = 100;  // up from the table, mm
  double a = 0;         // centre of the footprint, table coordinates, mm
  double b = 0;
  double yawDeg = 0;    // turn of the length side from the table's a axis towards b
  // A glossy top returns depth only on a rim this wide (mm) along its edges;
  // 0 is a matte top.
  double glossyRim = 0;
};

// An upright cylinder (a tin, a roll) standing on the table.
struct Cylinder {
  double radius = 50;
  double height = 120;
  double a = 0;
  double b = 0;
};

// Camera artefacts; each is off at its zero value. Random ones are drawn anew
// for every frame, so frames of a still scene differ.
struct Artefacts {
  double noiseSigma = 0;    // depth noise per pixel, mm
  double holeShare = 0;     // share of pixels that give no depth
  double mixedShare = 0;    // share of pixels at a depth step that mix both depths
  double mixedStep = 40;    // the depth difference to a neighbour that makes a step, mm
  int invalidBorder = 0;    // band at the picture's edge without depth, pixels
};

struct Scene {
  Camera camera = Camera::Mode(640);
  double tableDistance = 1000;  // along the optical axis to the table, mm
  double tiltXDeg = 0;          // turn of the table about the camera's x axis
  double tiltYDeg = 0;          // turn of the table about the camera's y axis
  // The table's size in table coordinates around the axis point, mm; 0 means
  // it fills the view. Beyond it the floor, if any, else nothing.
  double tableLength = 0;  // along a
  double tableWidth = 0;   // along b
  // The floor this far below the table top (parallel to it), mm; none without.
  std::optional<double> floorDrop;
  std::vector<Box> boxes;
  std::optional<Cylinder> cylinder;
  Artefacts artefacts;
  uint64_t seed = 1;
};

struct Frame {
  int width = 0;
  int height = 0;
  std::vector<dorix::DXPointCloudData> cloud;  // one per pixel; all 0 without depth
  std::vector<uint16_t> depth;                 // mm; 0 without depth
  std::vector<uint16_t> infrared;              // 0 to 2046
};

class SceneRenderer {
 public:
  explicit SceneRenderer(Scene scene);

  // Frame number k: the same k always gives the same frame.
  Frame Render(uint64_t k) const;
  // The next frame of the sequence (0, 1, 2, ...).
  Frame Next() { return Render(next_++); }

  const Scene& scene() const { return scene_; }
  // The table top, turned towards the camera: heights above it are positive.
  dimension::Plane TablePlane() const;
  // A point given in table coordinates, in the camera frame.
  Point3 TablePoint(double a, double b, double h) const;
  // The pixel footprint of object i (boxes first, then the cylinder) in a
  // frame without artefacts: true where the object is the nearest surface.
  std::vector<uint8_t> ObjectMask(size_t i) const;

 private:
  struct Hit {
    double z = 0;       // depth along the optical axis; 0 for no return
    int object = -1;    // -1 table or floor, else the object number
    bool dark = false;  // glossy part of a top: no depth, bright infrared
    double shade = 0;   // infrared brightness factor
  };
  Hit cast(double rx, double ry) const;

  Scene scene_;
  Point3 origin_;  // where the optical axis meets the table
  Point3 ua_, ub_, up_;
  uint64_t next_ = 0;
};

}  // namespace zenu::testing
