// The camera sensor: box dimensioning's adapter over one live camera session.
// It opens the session in the right mode with the right calibration file,
// waits until the camera delivers usable depth, keeps a private copy of the
// newest frame and hands out copies, tells a new frame from a repeated one,
// averages frames for the table calibration, turns depth into point clouds,
// passes the operator's filter settings on in the session's ranges, and reads
// and sets the integration time.
//
// The sensor reaches the camera through a narrow seam (CameraLibrary,
// CameraSession) so that tests can script a camera; sensor_camera.h gives the
// real one over the carried camera library.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "agent/dimension/captured_frame.h"
#include "agent/dimension/filter_config.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/task_group.h"
#include "dorix/filters.h"
#include "dorix/point.h"

namespace zenu::dimension {

// A log function: takes one finished line of text (the coordinator's addLog).
using LogFunc = std::function<void(const std::string&)>;

// ---- The seam to the camera.

// One depth frame as a session hands it to its callback: valid only during the
// call (the session reuses its buffers).
struct SessionFrame {
  std::span<const uint16_t> Depth;
  std::span<const uint16_t> IR;
  int Width = 0;
  int Height = 0;
};
using SessionFrameFunc = std::function<void(const SessionFrame&)>;

// One open live session.
class CameraSession {
 public:
  virtual ~CameraSession() = default;
  // The depth size (also the size of the session's depth pipeline).
  virtual int Width() const = 0;
  virtual int Height() const = 0;
  // The camera's description, where its calibration came from, and the
  // calibration's serial number.
  virtual std::string Source() const = 0;
  virtual std::string CalibSource() const = 0;
  virtual std::string Serial() const = 0;
  // Streams until stop is done (no error) or a failure (its error); fn runs on
  // the calling task for every depth frame.
  virtual zenu::Error Run(const zenu::Context& stop, const SessionFrameFunc& fn) = 0;
  // Closes the camera. Called after Run has returned.
  virtual void Close() = 0;
  // Any task, any time; the next frame uses the new settings.
  virtual void SetFilterConfig(const dorix::FilterConfig& cfg) = 0;
  // One point per pixel of a depth image of the session's size, row by row,
  // with rays outside the picture cropped to (0, 0, 0).
  virtual zenu::Error PointCloud(std::span<const uint16_t> depth, std::span<dorix::DXPointCloudData> out) = 0;
  // Microseconds.
  virtual zenu::Result<int> IntegrationTime() = 0;
  virtual zenu::Error SetIntegrationTime(int micros) = 0;
};

// The camera library: its version and the opening of a session.
class CameraLibrary {
 public:
  virtual ~CameraLibrary() = default;
  // The library's version word: major in bits 16 and up, minor 8-15, patch 0-7.
  virtual zenu::Result<int> Version() = 0;
  // Opens the first camera in the mode of this width (320 or 640) with
  // filters and undistortion off. An empty calibration path lets the session
  // choose its calibration itself.
  virtual zenu::Result<std::unique_ptr<CameraSession>> Open(int width, const std::filesystem::path& calibPath) = 0;
};

// ---- What the live loop and auto exposure see of the sensor.

class frameSource {
 public:
  virtual ~frameSource() = default;
  // A copy of the newest frame only when it is new and has depth.
  virtual Result<CapturedFrame> CaptureFresh() = 0;
  virtual Result<std::vector<dorix::DXPointCloudData>> DepthToPointCloud(const CapturedFrame& f) = 0;
};

class exposureControl {
 public:
  virtual ~exposureControl() = default;
  // Microseconds.
  virtual Result<int> IntegralTime() = 0;
  virtual zenu::Error SetIntegralTime(int micros) = 0;
};

// ---- The sensor.

// The filter parameters in the session's ranges.
struct sdkParams {
  int amplitude = 6;
  int medianSize = 3;
  int medianIter = 1;
  int edge = 80;
  int speckleDiff = 40;
  int speckleSz = 100;
  int timeFrames = 5;

  friend bool operator==(const sdkParams&, const sdkParams&) = default;
};

struct SensorOptions {
  zenu::Clock* Clock = nullptr;  // null: the real clock
  // Ends every wait of the sensor early (the warm-up, the pauses of averaging).
  zenu::Context Done = zenu::Context::Background();
  // The executable's folder for the calibration file; empty: the real one.
  std::filesystem::path ExecutableDir;
};

// The calibration file "calib_<W>x<H>.pb": in envDir when that is not empty
// and holds it, else in exeDir when that holds it, else the empty path.
std::filesystem::path calibrationPath(int width, int height, const std::filesystem::path& envDir,
                                      const std::filesystem::path& exeDir);

// The pipeline settings for the operator's filter settings (previous holds
// the parameters kept for switched-off filters and is updated), and the log
// line that names them. width: the depth mode's width.
struct appliedFilters {
  dorix::FilterConfig config;
  std::string logLine;
};
appliedFilters applyFilterSettings(const FilterConfig& f, sdkParams& params, int width);

// Opening, closing, filter changes, captures and point-cloud conversions come
// from one task at a time (the coordinator's camera lock); the integration-time
// calls may come from another task meanwhile; the session task writes the
// newest frame and its final error under mu.
class Sensor : public frameSource, public exposureControl, public CalibrationSensor {
 public:
  explicit Sensor(std::shared_ptr<CameraLibrary> library, SensorOptions opt = {});
  ~Sensor() override;
  Sensor(const Sensor&) = delete;
  Sensor& operator=(const Sensor&) = delete;

  uint32_t DeviceID = 0;  // 0 after every open
  int Width = 0;          // depth size of the open session
  int Height = 0;
  bool Running = false;   // usable depth came and the session is open
  FilterConfig Filters;   // the operator's settings, copied in by the coordinator
  bool LowRes = false;    // 320 x 240 in place of 640 x 480

  // Opens the camera and warms it up; the log function gets the progress lines.
  zenu::Error Init(const LogFunc& log);
  // Stops the session task, closes the session; safe when nothing is open.
  void Close();
  // Turns Filters into the session's settings and logs them.
  void ApplyFilters(const LogFunc& log);

  Result<CapturedFrame> CaptureFrame() override;
  Result<CapturedFrame> CaptureFresh() override;
  Result<CapturedFrame> CaptureAveraged(int n) override;
  Result<std::vector<dorix::DXPointCloudData>> DepthToPointCloud(const CapturedFrame& f) override;
  Result<int> IntegralTime() override;
  zenu::Error SetIntegralTime(int micros) override;

  // A frame was delivered since the session started.
  bool hasFrame();
  // The session task's final error, or none.
  zenu::Error streamError();

  // The filter parameters in force (for tests and the consoles' diagnostics).
  sdkParams params() const { return params_; }

 private:
  std::shared_ptr<CameraSession> currentSession();
  // The newest frame itself (never written again), or the capture error.
  Result<std::shared_ptr<const CapturedFrame>> heldFrame();
  void onFrame(const SessionFrame& f);
  bool sleep(zenu::Duration d);

  std::shared_ptr<CameraLibrary> library_;
  zenu::Clock& clock_;
  SensorOptions opt_;

  std::mutex mu;  // guards latest, runErr, ended and session
  std::shared_ptr<CameraSession> session;
  std::shared_ptr<const CapturedFrame> latest;
  zenu::Error runErr;
  bool ended = false;  // the session task has returned

  zenu::CancelFunc stop;   // the stop signal of the session task
  zenu::TaskGroup tasks;   // the session task; waited for by Close

  sdkParams params_;
  uint32_t lastDepthSum = 0;
};

}  // namespace zenu::dimension
