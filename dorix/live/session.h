// The live session: one depth camera (or a replay folder of recorded raw
// frames) with its chosen calibration and depth pipeline, streamed cycle by
// cycle into depth and infrared images handed to a callback.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "dorix/assembler.h"
#include "dorix/calibration_format.h"
#include "dorix/camera/camera.h"
#include "dorix/filters.h"
#include "dorix/live/repair.h"
#include "dorix/pipeline.h"

namespace dorix::live {

// A calibration payload offered for matching.
struct candidate {
  std::string name;
  Bytes pb;
};

// Handed to the callback once per cycle; the same value, overwritten by the
// next cycle.
struct Frame {
  std::vector<std::uint16_t> Depth;  // mm; 0 none, 1 saturated
  std::vector<std::uint16_t> IR;
  int Width = 0, Height = 0;
  std::uint64_t Index = 0;  // 1 for a run's first delivered frame
  float TemperatureC = 0;
  double DepthMs = 0;   // time spent in Depth, filters included
  double FrameFPS = 0;  // raw frames per second over the last interval
  double DepthFPS = 0;  // delivered frames per second over the last interval
  AssemblerStats Stats;
  std::uint64_t Dropped = 0;  // the library's dropped-frame count (0 for a replay)
};

// Where a session's parts come from besides its arguments; the defaults are
// the program's own.
struct Options {
  zenu::Clock* Clock = nullptr;  // null: the real clock
  // Read time-outs: until the first frame of a run, and afterwards.
  std::chrono::nanoseconds FirstReadTimeout = std::chrono::seconds(15);
  std::chrono::nanoseconds ReadTimeout = std::chrono::seconds(3);
  camera::Loader* Loader = nullptr;  // null: the process-wide loader
  // The folder searched for "calib_<W>x<H>.pb" when no calibration path is
  // given; empty: the executable's folder.
  std::filesystem::path ExecutableDir;
  // The per-user cache folder for repaired calibrations; empty: the user's.
  std::filesystem::path CacheDir;
};

using FrameFunc = std::function<void(const Frame&)>;

class Session {
 public:
  int Width = 0, Height = 0;
  Calibration Calib;
  std::string CalibSource;
  std::string Source;

  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Streams until the stop signal or a failure; the callback runs on this
  // task and must copy what it keeps.
  zenu::Error Run(const zenu::Context& stop, const FrameFunc& callback);
  // Closes the camera; nothing for a replay.
  void Close();

  // Any task, any time; the next cycle uses the new settings.
  void SetFilters(bool on, bool undistort);
  void SetFilterConfig(const FilterConfig& cfg);
  // Whether any filter is on, and whether undistortion is.
  std::pair<bool, bool> Filters() const;
  dorix::Pipeline& Pipeline() { return *pipe; }
  // The pinhole rays without distortion, or the pipeline's undistorted ones.
  std::pair<std::span<const float>, std::span<const float>> Rays(bool pinhole) const;

  zenu::Result<int> IntegrationTime();
  zenu::Error SetIntegrationTime(int micros);

 private:
  friend zenu::Result<std::unique_ptr<Session>> Open(int, bool, bool, const std::filesystem::path&,
                                                     const std::filesystem::path&, const std::filesystem::path&,
                                                     const Options&);
  explicit Session(const Options& o);
  zenu::Error loadCalibration(std::span<const std::uint8_t> block, bool haveBlock, const zenu::Error& readErr,
                              const std::filesystem::path& calibPath);

  Options opt;
  zenu::Clock& clock;
  std::unique_ptr<camera::Device> dev;
  BlockReader readBlock;
  std::vector<Bytes> replay;
  std::unique_ptr<dorix::Pipeline> pipe;
  mutable std::mutex mu;  // guards cfg
  FilterConfig cfg;
  std::vector<float> pinholeX, pinholeY;
};

// Opens a session over the first attached camera, or over a replay folder when
// one is given. mode: 320 or 640. libraryPath: a camera library to load first
// (empty: the binding's own search).
zenu::Result<std::unique_ptr<Session>> Open(int mode, bool filters, bool undistort,
                                            const std::filesystem::path& calibPath,
                                            const std::filesystem::path& libraryPath,
                                            const std::filesystem::path& replayDir, const Options& opt = {});

// The replay pace: nanoseconds between raw frames of a depth mode.
std::chrono::nanoseconds replayPeriod(int width);

}  // namespace dorix::live
