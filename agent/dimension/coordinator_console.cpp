// The Coordinator's operations for the lidar bench console: attaching a box
// correction to the held calibration and saving a shown measurement.
#include <fmt/format.h>

#include "agent/dimension/coordinator.h"

namespace zenu::dimension {

zenu::Error Coordinator::SetBoxCorrection(const BoxCorrection& box) {
  {
    std::lock_guard lk(mu_);
    if (!calibration_) return NewError(code::NotCalibrated, std::string(text::NotCalibrated));
    auto copy = std::make_shared<CalibrationResult>(*calibration_);
    copy->Box = box;
    calibration_ = std::move(copy);
  }
  logf("Box correction set: heights {:.4f} × true {:+.1f} mm, sides ×(z/{:.4f} {:+.1f})/z {:+.1f} mm", box.A, box.B,
       box.A, box.Beta, box.Edge);
  changed();
  return {};
}

Result<std::string> Coordinator::SaveMeasurement(const MeasurementResult& res, const CalibrationResult* cal,
                                                 const std::string& label) {
  std::string saveDir;
  {
    std::lock_guard lk(mu_);
    saveDir = save_.saveDir;
  }
  if (saveDir.empty()) return Fail(zenu::Errorf("no save folder set"));
  const identity id = deviceIdentity();
  const OrderMeta meta{.OrderNumber = label, .Delay = 0, .TotalTimeMs = 0};
  return saveMeasurement(saveDir, true, id, res, &meta, cal, clock_.Now(), logFunc(), [this] { pruneSaved(); });
}

}  // namespace zenu::dimension
