#include "testing/scene/fake_frames.h"

#include <stdexcept>

namespace zenu::testing {

namespace {

// The rendered infrared is scaled into the band where auto exposure at the
// mode's longest integration time keeps it (its 99.5th percentile between
// the offset and 1000).
constexpr double kIRGain = 0.5;

int ceilingFor(int width) { return width < 640 ? 580 : 1800; }

}  // namespace

FakeFrames::FakeFrames(const Scene& scene, int count) : cam_(scene.camera), integration_(ceilingFor(scene.camera.width)) {
  Show(scene, count);
}

void FakeFrames::Show(const Scene& scene, int count) {
  const SceneRenderer r(scene);
  std::vector<dimension::CapturedFrame> fs;
  for (int k = 0; k < count; ++k) {
    Frame f = r.Render(static_cast<uint64_t>(k));
    dimension::CapturedFrame c;
    c.Width = f.width;
    c.Height = f.height;
    c.Depth = std::move(f.depth);
    c.IR.resize(f.infrared.size());
    for (size_t i = 0; i < c.IR.size(); ++i) c.IR[i] = static_cast<uint16_t>(f.infrared[i] * kIRGain);
    fs.push_back(std::move(c));
  }
  std::lock_guard lk(mu_);
  cam_ = scene.camera;
  frames_ = std::move(fs);
  next_ = 0;
}

void FakeFrames::FailWith(zenu::Error err) {
  std::lock_guard lk(mu_);
  fail_ = std::move(err);
}

void FakeFrames::Resume() {
  std::lock_guard lk(mu_);
  fail_.reset();
}

void FakeFrames::DazzleNext() {
  std::lock_guard lk(mu_);
  dazzle_ = true;
}

void FakeFrames::FailCloud(std::optional<zenu::Error> err) {
  std::lock_guard lk(mu_);
  cloudErr_ = std::move(err);
}

void FakeFrames::ThrowCloud(bool on) {
  std::lock_guard lk(mu_);
  throwCloud_ = on;
}

void FakeFrames::ThrowExposure(bool on) {
  std::lock_guard lk(mu_);
  throwExposure_ = on;
}

int FakeFrames::Captures() const {
  std::lock_guard lk(mu_);
  return captures_;
}

int FakeFrames::Fresh() const {
  std::lock_guard lk(mu_);
  return fresh_;
}

int FakeFrames::Integration() const {
  std::lock_guard lk(mu_);
  return integration_;
}

std::vector<int> FakeFrames::IntegrationSets() const {
  std::lock_guard lk(mu_);
  return sets_;
}

Result<dimension::CapturedFrame> FakeFrames::CaptureFresh() {
  std::lock_guard lk(mu_);
  ++captures_;
  if (fail_) return zenu::Fail(*fail_);
  if (frames_.empty()) return zenu::Fail(zenu::Error::New("no frames shown"));
  dimension::CapturedFrame f = frames_[next_++ % frames_.size()];
  if (dazzle_ || throwExposure_) {
    dazzle_ = false;
    for (size_t i = 0; i < f.Depth.size(); i += 100) f.Depth[i] = 1;
  }
  ++fresh_;
  return f;
}

Result<std::vector<dorix::DXPointCloudData>> FakeFrames::DepthToPointCloud(const dimension::CapturedFrame& f) {
  Camera c;
  {
    std::lock_guard lk(mu_);
    if (throwCloud_) throw std::runtime_error("scripted point cloud failure");
    if (cloudErr_) return zenu::Fail(*cloudErr_);
    c = cam_;
  }
  const size_t n = size_t(c.width) * size_t(c.height);
  if (f.Width != c.width || f.Height != c.height || f.Depth.size() != n) {
    return zenu::Fail(zenu::Errorf("frame is {}x{}, the camera runs {}x{}", f.Width, f.Height, c.width, c.height));
  }
  std::vector<dorix::DXPointCloudData> out(n);
  for (int y = 0; y < c.height; ++y) {
    for (int x = 0; x < c.width; ++x) {
      const size_t i = size_t(y) * size_t(c.width) + size_t(x);
      const auto z = static_cast<float>(f.Depth[i]);
      if (z == 0) continue;
      out[i] = {static_cast<float>((x - c.cx) / c.fx) * z, static_cast<float>((y - c.cy) / c.fy) * z, z};
    }
  }
  return out;
}

Result<int> FakeFrames::IntegralTime() {
  std::lock_guard lk(mu_);
  if (throwExposure_) throw std::runtime_error("scripted exposure failure");
  return integration_;
}

zenu::Error FakeFrames::SetIntegralTime(int micros) {
  std::lock_guard lk(mu_);
  if (throwExposure_) throw std::runtime_error("scripted exposure failure");
  if (micros <= 0 || micros > ceilingFor(cam_.width)) {
    return zenu::Errorf("integration time {} µs is outside 1 to {} µs", micros, ceilingFor(cam_.width));
  }
  integration_ = micros;
  sets_.push_back(micros);
  return {};
}

}  // namespace zenu::testing
