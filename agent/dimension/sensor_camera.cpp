/*
 * Adapts the dorix live camera to the sensor's CameraLibrary and CameraSession interfaces.
 * LiveCamera stores the options in a liveCamera. Its Open passes the width and calibration path to
 * dorix::live::Open and wraps the resulting session in a liveSession, which owns it and forwards
 * every call to it. Run turns each dorix frame into a SessionFrame for the caller's callback.
 * Version asks the options' loader when one is set, otherwise the camera library directly.
 */
#include "agent/dimension/sensor_camera.h"

namespace zenu::dimension {

namespace {

class liveSession : public CameraSession {
 public:
  explicit liveSession(std::unique_ptr<dorix::live::Session> s) : s_(std::move(s)) {}

  int Width() const override { return s_->Width; }
  int Height() const override { return s_->Height; }
  std::string Source() const override { return s_->Source; }
  std::string CalibSource() const override { return s_->CalibSource; }
  std::string Serial() const override { return s_->Calib.SerialNumber; }

  zenu::Error Run(const zenu::Context& stop, const SessionFrameFunc& fn) override {
    // The lambda holds fn by reference and copies only the four frame fields into the SessionFrame
    // it hands on.
    return s_->Run(stop, [&fn](const dorix::live::Frame& f) {
      fn(SessionFrame{.Depth = f.Depth, .IR = f.IR, .Width = f.Width, .Height = f.Height});
    });
  }
  void Close() override { s_->Close(); }
  void SetFilterConfig(const dorix::FilterConfig& cfg) override { s_->SetFilterConfig(cfg); }
  zenu::Error PointCloud(std::span<const uint16_t> depth, std::span<dorix::DXPointCloudData> out) override {
    auto r = s_->Pipeline().PointCloud(depth, out, true);
    // A successful pipeline result becomes an empty Error, so callers test the returned Error for
    // failure.
    return r ? zenu::Error{} : r.error();
  }
  Result<int> IntegrationTime() override { return s_->IntegrationTime(); }
  zenu::Error SetIntegrationTime(int micros) override { return s_->SetIntegrationTime(micros); }

 private:
  std::unique_ptr<dorix::live::Session> s_;
};

class liveCamera : public CameraLibrary {
 public:
  explicit liveCamera(dorix::live::Options opt) : opt_(std::move(opt)) {}

  Result<int> Version() override {
    return opt_.Loader ? opt_.Loader->Version() : dorix::camera::Version();
  }
  Result<std::unique_ptr<CameraSession>> Open(int width, const std::filesystem::path& calibPath) override {
    auto s = dorix::live::Open(width, false, false, calibPath, "", "", opt_);
    // The open failure is handed on as it is; no wrapping happens here.
    if (!s) return Fail(s.error());
    return std::make_unique<liveSession>(std::move(*s));
  }

 private:
  dorix::live::Options opt_;
};

}  // namespace

std::shared_ptr<CameraLibrary> LiveCamera(dorix::live::Options opt) {
  return std::make_shared<liveCamera>(std::move(opt));
}

}  // namespace zenu::dimension
