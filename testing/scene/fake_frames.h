// A scripted frame source for the dimension live loop: it hands out rendered
// frames of a synthetic scene as fresh captures, or fails on demand as a camera
// does (no new frame, a frame without depth, a session that ended), turns depth
// into point clouds with the scene's pinhole camera, and answers the
// integration-time calls, with a dazzled frame on cue that makes auto exposure
// step down.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "agent/dimension/sensor.h"
#include "base/error.h"
#include "testing/scene/scene.h"

namespace zenu::testing {

class FakeFrames : public dimension::frameSource, public dimension::exposureControl {
 public:
  // Renders `count` frames of the scene; captures hand them out in turn.
  explicit FakeFrames(const Scene& scene, int count = 4);

  // ---- What the captures give.
  // Later captures show this scene (count frames rendered now, in turn).
  void Show(const Scene& scene, int count = 4);
  // Every capture fails with err until Resume.
  void FailWith(zenu::Error err);
  void Resume();
  // The next fresh frame has 1 % saturated pixels, as a too long exposure
  // gives, so auto exposure steps down.
  void DazzleNext();
  // The point-cloud conversion fails with err (none: works again).
  void FailCloud(std::optional<zenu::Error> err);
  // The point-cloud conversion throws.
  void ThrowCloud(bool on);
  // While on, every frame is dazzled and the integration-time calls throw, so
  // each auto-exposure step throws.
  void ThrowExposure(bool on);

  // ---- What was asked.
  int Captures() const;      // captures, failed ones included
  int Fresh() const;         // captures that gave a frame
  int Integration() const;   // microseconds
  std::vector<int> IntegrationSets() const;

  // The scene's camera.
  const Camera& camera() const { return cam_; }

  Result<dimension::CapturedFrame> CaptureFresh() override;
  Result<std::vector<dorix::DXPointCloudData>> DepthToPointCloud(const dimension::CapturedFrame& f) override;
  Result<int> IntegralTime() override;
  zenu::Error SetIntegralTime(int micros) override;

 private:
  Camera cam_;
  mutable std::mutex mu_;
  std::vector<dimension::CapturedFrame> frames_;
  size_t next_ = 0;
  std::optional<zenu::Error> fail_;
  std::optional<zenu::Error> cloudErr_;
  bool throwCloud_ = false;
  bool throwExposure_ = false;
  bool dazzle_ = false;
  int captures_ = 0;
  int fresh_ = 0;
  int integration_;
  std::vector<int> sets_;
};

}  // namespace zenu::testing
