// The camera sensor over a scripted camera on a manual clock.
#include "agent/dimension/sensor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "agent/dimension/depth_checksum.h"
#include "agent/dimension/errors.h"
#include "testing/eventually.h"
#include "testing/scene/scripted_session.h"
#include "testing/tempdir.h"

namespace zenu::dimension {
namespace {

using namespace std::chrono_literals;
using zenu::testing::CameraLibraryError;
using zenu::testing::ScriptedSession;
using zenu::testing::TempDir;

// Every Rig's scripted scene: the camera mode for the width, with a bare table at 800 mm.
zenu::testing::Scene tableScene(int width) {
  zenu::testing::Scene s;
  s.camera = zenu::testing::Camera::Mode(width);
  s.tableDistance = 800;
  return s;
}

// A frame of the scripted camera's size with the given depth everywhere.
zenu::testing::Frame flatFrame(int width, uint16_t depth, uint16_t ir = 300) {
  zenu::testing::Frame f;
  f.width = width;
  // Height is three quarters of the width, so 320 gives 240 and 640 gives 480.
  f.height = width * 3 / 4;
  f.depth.assign(size_t(f.width) * size_t(f.height), depth);
  f.infrared.assign(f.depth.size(), ir);
  return f;
}

// A frame whose first `valid` samples have depth and the rest none.
zenu::testing::Frame sparseFrame(int width, size_t valid) {
  // Starts from an all-zero frame, so every sample past `valid` has no depth and the IR stays 300
  // everywhere.
  auto f = flatFrame(width, 0);
  for (size_t i = 0; i < valid; i++) f.depth[i] = 800;
  return f;
}

// One scripted camera and a sensor over it, on a manual clock, with a log collector. The
// executable folder is a fresh temporary folder, so no calibration file is found unless a test
// writes one.
struct Rig {
  explicit Rig(int width = 320, zenu::Context done = zenu::Context::Background())
      : cam(std::make_shared<ScriptedSession>(tableScene(width))) {
    sensor = std::make_unique<Sensor>(cam->Library(),
                                      SensorOptions{.Clock = &clock, .Done = done, .ExecutableDir = exe.path()});
    // Only the 320-wide rig runs low resolution. The default Rig is 320 wide, which is why later
    // checks see the amplitude threshold halved.
    sensor->LowRes = width == 320;
  }

  // Appends under mu because the sensor logs from the async task while the test thread may read
  // the lines.
  LogFunc log() {
    return [this](const std::string& s) {
      std::lock_guard lock(mu);
      lines.push_back(s);
    };
  }
  std::vector<std::string> logs() {
    std::lock_guard lock(mu);
    return lines;
  }

  // Runs fn on another task; every time the sensor sleeps, calls `between`
  // (when given) and moves the clock by `step`, until fn returns.
  template <class T>
  T driven(std::function<T()> fn, std::function<void()> between = {}, zenu::Duration step = 200ms) {
    // fn runs on its own thread, so this thread stays free to move the manual clock each time the
    // sensor sleeps.
    auto fut = std::async(std::launch::async, std::move(fn));
    // A wall-clock limit of 60 s. On expiry a failure is recorded and the loop stops, but fut.get
    // still waits for fn to return.
    const auto limit = std::chrono::steady_clock::now() + 60s;
    while (fut.wait_for(0s) != std::future_status::ready) {
      if (std::chrono::steady_clock::now() > limit) {
        ADD_FAILURE() << "the sensor call did not end";
        break;
      }
      // The clock moves only while a sleeper is waiting on it (waiting up to 5 ms for one), so
      // each step is one pause of the sensor. advanced sums the steps: 375 pauses of 200 ms make
      // 75 s.
      if (clock.BlockUntil(1, 5ms)) {
        if (between) between();
        clock.Advance(step);
        advanced += step;
      }
    }
    return fut.get();
  }

  // Init, with `between` run at each warm-up pause.
  zenu::Error init(std::function<void()> between = {}) {
    // Reset so each init reports only the clock time of its own warm-up.
    advanced = {};
    return driven<zenu::Error>([this] { return sensor->Init(log()); }, std::move(between));
  }
  // Init with one good frame delivered as soon as the session runs.
  void open() {
    // The exchange lets only the first pause deliver a frame; later pauses deliver nothing.
    std::atomic<bool> sent{false};
    zenu::Error err = init([&] {
      if (!sent.exchange(true)) cam->DeliverNext();
    });
    // A failing ASSERT returns only from open; the calling test goes on.
    ASSERT_FALSE(err) << err;
    ASSERT_TRUE(sensor->Running);
  }

  // Declared before the sensor, so it is destroyed after the sensor that holds its address.
  zenu::ManualClock clock;
  TempDir exe;
  std::shared_ptr<ScriptedSession> cam;
  std::unique_ptr<Sensor> sensor;
  zenu::Duration advanced{};
  std::mutex mu;
  std::vector<std::string> lines;
};

TEST(Sensor, InitOpensWarmsUpAndLogs) {
  Rig rig(640);
  // Set before opening; after Init it reads 0.
  rig.sensor->DeviceID = 7;
  rig.open();
  EXPECT_EQ(rig.logs(), (std::vector<std::string>{
                            "Initializing sensor (dorix)...",
                            "libdorix 1.2.3",
                            "Camera scripted camera, calibration from camera EEPROM (serial SCRIPTED0001), "
                            "resolution 640x480",
                            "Filters: [Median(k=3,iter=1) Amplitude(t=6) Time(n=8)]",
                            "Warming up (waiting for valid frames)...",
                            "Warm-up complete (307200 valid depth pixels)",
                            "Sensor ready!",
                        }));
  EXPECT_EQ(rig.sensor->Width, 640);
  EXPECT_EQ(rig.sensor->Height, 480);
  EXPECT_EQ(rig.sensor->DeviceID, 0u);
  // Init replaced the all-zero default settings. After Init the settings held by the sensor equal
  // DefaultFilterConfig.
  EXPECT_EQ(rig.sensor->Filters, DefaultFilterConfig()) << "all-zero settings are replaced by the defaults";
  EXPECT_TRUE(rig.sensor->hasFrame());

  const auto rec = rig.cam->Recorded();
  EXPECT_EQ(rec.openedWidths, std::vector<int>{640});
  // No calibration file exists in the rig's folder, so the session is opened with an empty path
  // and the log names the camera's own copy.
  EXPECT_EQ(rec.calibPaths, std::vector<std::filesystem::path>{std::filesystem::path{}});
  // The default settings as the session receives them.
  dorix::FilterConfig want;
  want.AmplitudeThreshold = 6;
  want.Median = true;
  want.MedianSize = 3;
  want.MedianPasses = 1;
  want.EdgeThreshold = 80;
  want.SpeckleMaxSize = 100;
  want.SpeckleMaxDiff = 40;
  want.Time = true;
  want.TimeFrames = 8;
  // Init applies the filters to the session exactly once.
  ASSERT_EQ(rec.filters.size(), 1u);
  EXPECT_EQ(rec.filters[0], want);

  // The warm-up frame is the first fresh one.
  auto f = rig.sensor->CaptureFresh();
  ASSERT_TRUE(f) << f.error();
  EXPECT_EQ(f->Width, 640);
  // 640 × 480 = 307200 samples, the same count the warm-up line logged as valid.
  EXPECT_EQ(f->Depth.size(), 640u * 480);
  EXPECT_EQ(f->IR.size(), 640u * 480);

  rig.sensor->Close();
  EXPECT_FALSE(rig.sensor->Running);
  EXPECT_FALSE(rig.sensor->hasFrame());
  EXPECT_EQ(rig.cam->Recorded().closes, 1);
  // A second Close finds no session and does not call the camera again.
  rig.sensor->Close();  // nothing open: nothing happens
  EXPECT_EQ(rig.cam->Recorded().closes, 1);
}

TEST(Sensor, InitFailures) {
  struct Case {
    const char* name;
    std::function<void(ScriptedSession&)> script;
    std::string text;
    bool noCamera;
    // The category that ErrorCode derives from the error, e.g. "no_camera".
    std::string code;  // ErrorCode of the result
  };
  // Kept in one variable so the last check can compare the returned error with this very value.
  const zenu::Error other = CameraLibraryError(-2, "read failed");
  const Case cases[] = {
      {"library not loaded",
       [](ScriptedSession& s) { s.versionError = zenu::Error::New("libdorix.so: cannot open shared object file"); },
       "no camera detected: libdorix not loaded (libdorix.so: cannot open shared object file; on Windows N, install "
       "the Media Feature Pack)",
       true, "no_camera"},
      {"no camera", [](ScriptedSession& s) { s.openError = CameraLibraryError(-1, "no camera found"); },
       "no camera detected (libdorix: no camera found (code -1))", true, "no_camera"},
      {"unplugged while opening", [](ScriptedSession& s) { s.openError = CameraLibraryError(-8, "device gone"); },
       "no camera detected (libdorix: device gone (code -8))", true, "no_camera"},
      {"access refused", [](ScriptedSession& s) { s.openError = CameraLibraryError(-3, "access denied"); },
       "libdorix: access denied (code -3)", false, "camera_access"},
      {"another library error unchanged", [&](ScriptedSession& s) { s.openError = other; },
       "libdorix: read failed (code -2)", false, "internal"},
      {"a session error unchanged",
       [](ScriptedSession& s) { s.openError = zenu::Error::New("calibration: the camera's copy could not be read"); },
       "calibration: the camera's copy could not be read", false, "internal"},
  };
  // Each case gets a fresh Rig, so one case's scripted errors cannot reach the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    c.script(*rig.cam);
    zenu::Error err = rig.init();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.String(), c.text);
    EXPECT_EQ(Is(err, ErrNoCamera), c.noCamera);
    EXPECT_EQ(ErrorCode(err), c.code);
    EXPECT_FALSE(rig.sensor->Running);
    // Each of these failures happens before the session runs, so the clock is never moved.
    EXPECT_EQ(rig.cam->Recorded().runs, 0);
    EXPECT_EQ(rig.advanced, zenu::Duration::zero()) << "no warm-up";
  }
  // An error the sensor does not know is handed on as it is.
  Rig rig;
  rig.cam->openError = other;
  EXPECT_EQ(rig.init(), other);
}

// How long the warm-up keeps trying, on the manual clock, and what it answers.
TEST(Sensor, WarmUpLimits) {
  // Ends the run with err and waits until the sensor has stored it.
  auto endRun = [](Rig& rig, zenu::Error err) {
    // EndRun ends the scripted run with err. The sensor stores the error on its session task
    // afterwards, so the check polls streamError instead of reading it once.
    ASSERT_TRUE(rig.cam->EndRun(std::move(err)));
    ASSERT_TRUE(zenu::testing::Eventually([&] { return bool(rig.sensor->streamError()); }));
  };
  struct Case {
    const char* name;
    std::function<void(Rig&)> first;  // at the first pause
    // Cases trace the pauses: 75 s is 375 pauses of 200 ms with no frame; 100 depth pixels still
    // fail after 15 s (75 pauses); 101 pixels succeed at the first pause, 200 ms.
    zenu::Duration until;             // clock time the warm-up took
    std::string text;                 // "" for success
    std::string code;
  };
  const Case cases[] = {
      {"no frame at all: 75 s", [](Rig&) {}, 75s, "no camera detected: no valid depth frames after warm-up",
       "no_camera"},
      {"frames with 100 depth pixels: 15 s", [](Rig& r) { r.cam->Deliver(sparseFrame(320, 100)); }, 15s,
       "no camera detected: no valid depth frames after warm-up", "no_camera"},
      {"101 depth pixels are enough", [](Rig& r) { r.cam->Deliver(sparseFrame(320, 101)); }, 200ms, "", ""},
      {"unplugged during warm-up", [&](Rig& r) { endRun(r, CameraLibraryError(-8, "device gone")); }, 200ms,
       "no camera detected: libdorix: device gone (code -8)", "no_camera"},
      {"access lost during warm-up", [&](Rig& r) { endRun(r, CameraLibraryError(-3, "access denied")); }, 200ms,
       "libdorix: access denied (code -3)", "camera_access"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    bool first = true;
    // std::exchange makes c.first run at the first pause only.
    zenu::Error err = rig.init([&] {
      if (std::exchange(first, false)) c.first(rig);
    });
    EXPECT_EQ(rig.advanced, c.until);
    if (c.text.empty()) {
      EXPECT_FALSE(err) << err;
      EXPECT_TRUE(rig.sensor->Running);
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(err.String(), c.text);
    EXPECT_EQ(ErrorCode(err), c.code);
    EXPECT_FALSE(rig.sensor->Running);
    // Every failed case leaves the scripted session closed once and no longer running.
    EXPECT_EQ(rig.cam->Recorded().closes, 1) << "a failed warm-up closes the session";
    EXPECT_FALSE(rig.cam->Recorded().running);
  }
}

// A camera lost while running reads as no camera at every capture; closing
// and opening again works (the old session's error does not fail the new one).
TEST(Sensor, UnplugThenReconnect) {
  Rig rig;
  rig.open();
  // Ends the running session's run as an unplugged camera would.
  ASSERT_TRUE(rig.cam->EndRun(CameraLibraryError(-8, "device gone")));
  // The run has returned; the session task stores its error right after.
  ASSERT_TRUE(zenu::testing::Eventually([&] { return bool(rig.sensor->streamError()); }));
  // A stored stream error makes CaptureFrame fail with ErrNoCamera, the text prefixed with "no
  // camera detected: ".
  auto f = rig.sensor->CaptureFrame();
  ASSERT_FALSE(f);
  EXPECT_TRUE(Is(f.error(), ErrNoCamera));
  EXPECT_EQ(f.error().String(), "no camera detected: libdorix: device gone (code -8)");
  auto fresh = rig.sensor->CaptureFresh();
  ASSERT_FALSE(fresh);
  EXPECT_TRUE(Is(fresh.error(), ErrNoCamera));
  // streamError itself keeps the library error without the prefix.
  EXPECT_EQ(rig.sensor->streamError().String(), "libdorix: device gone (code -8)");
  EXPECT_TRUE(rig.sensor->Running) << "a lost session stays open until closed";

  // Close and a new open start a second run; the first run's error is not carried into the new
  // session.
  rig.sensor->Close();
  rig.open();
  EXPECT_FALSE(rig.sensor->streamError());
  EXPECT_TRUE(rig.sensor->CaptureFresh());
  EXPECT_EQ(rig.cam->Recorded().runs, 2);
}

// calibrationPath takes the width, the height, the named folder and the executable's folder. It
// answers an empty path when neither folder holds calib_<w>x<h>.pb as a file.
TEST(Sensor, CalibrationFileLookup) {
  TempDir env, exe;
  const std::string name = "calib_640x480.pb";
  // The file's content is not looked at, only its presence; one byte is enough.
  auto put = [&](const TempDir& d) { std::ofstream(d.path() / name) << "x"; };
  EXPECT_EQ(calibrationPath(640, 480, env.path(), exe.path()), std::filesystem::path{}) << "neither has it";
  put(exe);
  EXPECT_EQ(calibrationPath(640, 480, env.path(), exe.path()), exe.path() / name) << "only the executable's";
  EXPECT_EQ(calibrationPath(640, 480, "", exe.path()), exe.path() / name) << "no folder named";
  // 320x240 looks for another file name, so the 640x480 file is not found.
  EXPECT_EQ(calibrationPath(320, 240, env.path(), exe.path()), std::filesystem::path{}) << "another mode";
  put(env);
  EXPECT_EQ(calibrationPath(640, 480, env.path(), exe.path()), env.path() / name) << "the named folder first";
  // A folder of that name is no file.
  TempDir dirs;
  std::filesystem::create_directory(dirs.path() / name);
  // A directory carrying the file's name does not count, and an empty executable folder adds
  // nothing.
  EXPECT_EQ(calibrationPath(640, 480, dirs.path(), ""), std::filesystem::path{});

  // Init takes DORIX_CALIB_DIR from the environment: set but without the
  // file, the executable's folder gives it; set empty, it is not looked at.
  for (const char* value : {"named", ""}) {
    SCOPED_TRACE(value);
    Rig rig(640);
    TempDir named;
    std::ofstream(rig.exe.path() / name) << "x";
    ::setenv("DORIX_CALIB_DIR", *value ? named.path().c_str() : "", 1);
    rig.open();
    ::unsetenv("DORIX_CALIB_DIR");
    EXPECT_EQ(rig.cam->Recorded().calibPaths, std::vector<std::filesystem::path>{rig.exe.path() / name});
  }
}

TEST(Sensor, FilterSettingsInTheSessionsRanges) {
  const FilterConfig def = DefaultFilterConfig();
  // Copies the defaults and applies one change, so each case differs from the defaults only where
  // it says.
  auto with = [&](std::function<void(FilterConfig&)> f) {
    FilterConfig c = def;
    f(c);
    return c;
  };
  struct Case {
    const char* name;
    FilterConfig f;
    int width;
    std::function<void(dorix::FilterConfig&)> want;  // changes from the defaults' config
    std::string log;
  };
  // The halved amplitude reaches the session only (6 becomes 3 at 320 wide); the log line keeps
  // the configured 6.
  const Case cases[] = {
      {"defaults", def, 640, [](dorix::FilterConfig&) {}, "Filters: [Median(k=3,iter=1) Amplitude(t=6) Time(n=8)]"},
      {"amplitude halved at 320 wide", def, 320, [](dorix::FilterConfig& c) { c.AmplitudeThreshold = 3; },
       "Filters: [Median(k=3,iter=1) Amplitude(t=6) Time(n=8)]"},
      {"median size 4 keeps the size", with([](FilterConfig& c) { c.median_ksize = 4; }), 640,
       [](dorix::FilterConfig&) {}, "Filters: [Median(k=4,iter=1) Amplitude(t=6) Time(n=8)]"},
      {"median size 9 gives 5", with([](FilterConfig& c) { c.median_ksize = 9; }), 640,
       [](dorix::FilterConfig& c) { c.MedianSize = 5; }, "Filters: [Median(k=9,iter=1) Amplitude(t=6) Time(n=8)]"},
      {"median passes capped, the setting logged as given",
       with([](FilterConfig& c) { c.median_iterations = 1000000; }), 640,
       [](dorix::FilterConfig& c) { c.MedianPasses = 5; },
       "Filters: [Median(k=3,iter=1000000) Amplitude(t=6) Time(n=8)]"},
      {"median passes at least 1", with([](FilterConfig& c) { c.median_iterations = -3; }), 640,
       [](dorix::FilterConfig& c) { c.MedianPasses = 1; }, "Filters: [Median(k=3,iter=-3) Amplitude(t=6) Time(n=8)]"},
      {"clamped numbers", with([](FilterConfig& c) {
         c.amplitude_threshold = 250;
         c.edge_enabled = true;
         c.edge_threshold = 5;
         c.time_frame_count = 0.5f;
       }),
       640,
       [](dorix::FilterConfig& c) {
         c.AmplitudeThreshold = 100;
         c.Edge = true;
         c.EdgeThreshold = 20;
         c.TimeFrames = 1;
       },
       "Filters: [Median(k=3,iter=1) Amplitude(t=250) Edge(t=5) Time(n=0)]"},
      {"speckle: the size limit from speckle_max_diff, the difference from speckle_size",
       with([](FilterConfig& c) {
         c.speckle_enabled = true;
         c.speckle_size = 30.9f;
         c.speckle_max_diff = 150;
       }),
       640,
       [](dorix::FilterConfig& c) {
         c.Speckle = true;
         c.SpeckleMaxDiff = 30;
         c.SpeckleMaxSize = 150;
       },
       "Filters: [Median(k=3,iter=1) Amplitude(t=6) Speckle(s=31,d=150) Time(n=8)]"},
      {"speckle clamped", with([](FilterConfig& c) {
         c.speckle_enabled = true;
         c.speckle_size = 10;
         c.speckle_max_diff = 500;
       }),
       640,
       [](dorix::FilterConfig& c) {
         c.Speckle = true;
         c.SpeckleMaxDiff = 24;
         c.SpeckleMaxSize = 200;
       },
       "Filters: [Median(k=3,iter=1) Amplitude(t=6) Speckle(s=10,d=500) Time(n=8)]"},
      {"amplitude off: threshold 0, not listed", with([](FilterConfig& c) {
         c.amplitude_enabled = false;
         c.amplitude_threshold = 50;
       }),
       640, [](dorix::FilterConfig& c) { c.AmplitudeThreshold = 0; }, "Filters: [Median(k=3,iter=1) Time(n=8)]"},
      {"switched-off settings keep the previous parameters", with([](FilterConfig& c) {
         c.median_enabled = false;
         c.median_ksize = 5;
         c.median_iterations = 4;
         c.time_enabled = false;
         c.time_frame_count = 2;
       }),
       640,
       [](dorix::FilterConfig& c) {
         c.Median = false;
         c.Time = false;
         c.TimeFrames = 5;
       },
       "Filters: [Amplitude(t=6)]"},
      {"all off", FilterConfig{}, 640, [](dorix::FilterConfig& c) {
         c = {};
         c.MedianSize = 3;
         c.MedianPasses = 1;
         c.EdgeThreshold = 80;
         c.SpeckleMaxSize = 100;
         c.SpeckleMaxDiff = 40;
         c.TimeFrames = 5;
       },
       "Filters: none"},
      {"not a number gives the lowest value", with([](FilterConfig& c) { c.amplitude_threshold = NAN; }), 640,
       [](dorix::FilterConfig& c) { c.AmplitudeThreshold = 0; },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh sdkParams per case, so values from one case cannot show up in the next.
    sdkParams p;
    dorix::FilterConfig want;
    want.AmplitudeThreshold = 6;
    want.Median = true;
    want.MedianSize = 3;
    want.MedianPasses = 1;
    want.EdgeThreshold = 80;
    want.SpeckleMaxSize = 100;
    want.SpeckleMaxDiff = 40;
    want.Time = true;
    want.TimeFrames = 8;
    c.want(want);
    // One call returns both the session's config and the log line.
    const appliedFilters got = applyFilterSettings(c.f, p, c.width);
    EXPECT_EQ(got.config, want);
    // An empty expected log means the line is not checked, as in the NaN case.
    if (!c.log.empty()) {
      EXPECT_EQ(got.logLine, c.log);
    }
  }
}

// Through a connected sensor: the session gets each application, the
// configured iterations stay as set, and an all-zero setting given while
// connected switches every filter off.
TEST(Sensor, ApplyFiltersWhileConnected) {
  Rig rig;
  rig.open();
  // The configured iteration count stays as set in params, while the session receives it capped at
  // 5.
  rig.sensor->Filters.median_iterations = 1000000;
  rig.sensor->ApplyFilters(rig.log());
  EXPECT_EQ(rig.sensor->params().medianIter, 1000000);
  rig.sensor->Filters = FilterConfig{};
  rig.sensor->ApplyFilters(rig.log());
  const auto rec = rig.cam->Recorded();
  // Three applications: the one made by Init and the two here.
  ASSERT_EQ(rec.filters.size(), 3u);
  EXPECT_EQ(rec.filters[1].MedianPasses, 5);
  EXPECT_EQ(rec.filters[1].AmplitudeThreshold, 3) << "halved at 320 wide";
  EXPECT_FALSE(rec.filters[2].Median || rec.filters[2].Edge || rec.filters[2].Speckle || rec.filters[2].Time);
  // With everything off the amplitude threshold goes to 0 as well.
  EXPECT_EQ(rec.filters[2].AmplitudeThreshold, 0);
  EXPECT_EQ(rig.logs().back(), "Filters: none");
  // While connected, an all-zero setting stays as given instead of being replaced by the defaults
  // as at Init.
  EXPECT_EQ(rig.sensor->Filters, FilterConfig{}) << "kept as set";
}

TEST(Sensor, FreshFrames) {
  Rig rig;
  // Before any open there is no frame at all, an error distinct from ErrNoNewFrame.
  EXPECT_EQ(rig.sensor->CaptureFrame().error().String(), "no frame yet");
  rig.open();
  auto first = rig.sensor->CaptureFresh();
  ASSERT_TRUE(first) << first.error();
  // Nothing new from the camera: the same frame again.
  EXPECT_EQ(rig.sensor->CaptureFresh().error(), ErrNoNewFrame);
  EXPECT_EQ(ErrNoNewFrame.String(), "no new frame yet");

  // Depths of 99 and 1 mm both lie below 100 mm, so neither frame has depth.
  const auto a = flatFrame(320, 900), noDepth = flatFrame(320, 99), saturated = flatFrame(320, 1);
  ASSERT_TRUE(rig.cam->Deliver(a));
  auto got = rig.sensor->CaptureFresh();
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->Depth, a.depth);
  EXPECT_EQ(got->IR, a.infrared);
  // A frame without a sample of 100 mm or more does not become the last one:
  // the earlier frame delivered again still counts as seen.
  for (const auto* f : {&noDepth, &saturated}) {
    ASSERT_TRUE(rig.cam->Deliver(*f));
    EXPECT_EQ(rig.sensor->CaptureFresh().error(), ErrFrameWithoutDepth);
  }
  EXPECT_EQ(ErrFrameWithoutDepth.String(), "frame without depth");
  // The same content as the last accepted frame reads as not new, even with rejected frames in
  // between.
  ASSERT_TRUE(rig.cam->Deliver(a));
  EXPECT_EQ(rig.sensor->CaptureFresh().error(), ErrNoNewFrame);

  // One sample of exactly 100 mm is depth.
  auto edge = flatFrame(320, 0);
  // 100 mm is the lowest depth that counts; one such sample is enough.
  edge.depth[5] = 100;
  ASSERT_TRUE(rig.cam->Deliver(edge));
  EXPECT_TRUE(rig.sensor->CaptureFresh());

  // Copies: a caller changing its frame changes nobody else's.
  auto c1 = rig.sensor->CaptureFrame();
  ASSERT_TRUE(c1);
  // Changing the returned copy leaves the sensor's frame untouched.
  c1->Depth[5] = 4000;
  EXPECT_EQ(rig.sensor->CaptureFrame()->Depth[5], 100);
}

TEST(Sensor, AveragedFrames) {
  {
    // Per pixel the mean of the samples of 100 mm or more, halves away from
    // zero; no sample gives 0; the IR of the last good frame.
    Rig rig;
    rig.open();
    // Takes the warm-up frame so that it is not counted among the averaged frames.
    ASSERT_TRUE(rig.sensor->CaptureFresh());  // the warm-up frame is seen
    auto f1 = flatFrame(320, 100, 11), f2 = flatFrame(320, 101, 22), f3 = flatFrame(320, 102, 33);
    f1.depth[1] = 50;    // too near: left out
    f2.depth[1] = 300;
    f3.depth[1] = 301;   // (300 + 301) / 2 = 300.5 -> 301
    f1.depth[2] = 0;
    f2.depth[2] = 99;
    f3.depth[2] = 1;     // no sample at all -> 0
    f1.depth[3] = 2000;
    f2.depth[3] = 2001;
    f3.depth[3] = 2001;  // 2000.67 -> 2001
    std::vector<zenu::testing::Frame> script{f1, f2, f3};
    size_t next = 0;
    // The first frame is there before the call; the other two arrive at the sensor's pauses.
    ASSERT_TRUE(rig.cam->Deliver(script[next++]));
    auto avg = rig.driven<Result<CapturedFrame>>([&] { return rig.sensor->CaptureAveraged(3); }, [&] {
      if (next < script.size()) rig.cam->Deliver(script[next++]);
    });
    ASSERT_TRUE(avg) << avg.error();
    EXPECT_EQ(avg->Width, 320);
    EXPECT_EQ(avg->Height, 240);
    // Pixel 0 averages 100, 101 and 102 to 101.
    EXPECT_EQ(avg->Depth[0], 101);
    EXPECT_EQ(avg->Depth[1], 301);
    EXPECT_EQ(avg->Depth[2], 0);
    EXPECT_EQ(avg->Depth[3], 2001);
    // The IR comes from f3, the last good frame.
    EXPECT_EQ(avg->IR, f3.infrared);
    // The last averaged frame is the last seen.
    EXPECT_EQ(rig.sensor->CaptureFresh().error(), ErrNoNewFrame);
  }
  {
    // A camera that repeats its frame: 5 attempts per wanted frame, then the counts.
    Rig rig;
    rig.open();
    ASSERT_TRUE(rig.sensor->CaptureFresh());
    // Nothing new arrives, so each of the 10 wanted frames uses 5 attempts: 50 stale in all.
    auto avg = rig.driven<Result<CapturedFrame>>([&] { return rig.sensor->CaptureAveraged(10); });
    ASSERT_FALSE(avg);
    EXPECT_TRUE(Is(avg.error(), ErrNoCamera));
    EXPECT_EQ(avg.error().String(), "no camera detected: 0 of 10 frames (50 stale, 0 failed, last error: <nil>)");
  }
  {
    // Half the frames (rounded up) are enough; frames without depth and a
    // lost camera count as failed.
    Rig rig;
    rig.open();
    ASSERT_TRUE(rig.sensor->CaptureFresh());
    int pause = 0;
    // 4 wanted needs 2 good frames. The 0-depth frame counts as failed, and 700 and 710 average to
    // 705.
    auto avg = rig.driven<Result<CapturedFrame>>([&] { return rig.sensor->CaptureAveraged(4); }, [&] {
      switch (pause++) {
        case 0: rig.cam->Deliver(flatFrame(320, 700)); break;
        case 1: rig.cam->Deliver(flatFrame(320, 0)); break;
        case 2: rig.cam->Deliver(flatFrame(320, 710)); break;
        default: break;
      }
    });
    ASSERT_TRUE(avg) << avg.error();
    EXPECT_EQ(avg->Depth[0], 705);

    pause = 0;
    // After one good frame (720) the camera is lost at the second pause. 1 good, 1 stale and 18
    // failed make the 20 attempts of 4 frames, and 1 is below the 2 needed.
    auto lost = rig.driven<Result<CapturedFrame>>([&] { return rig.sensor->CaptureAveraged(4); }, [&] {
      if (pause++ == 0) rig.cam->Deliver(flatFrame(320, 720));
      if (pause == 2) {
        rig.cam->EndRun(CameraLibraryError(-8, "device gone"));
        EXPECT_TRUE(zenu::testing::Eventually([&] { return bool(rig.sensor->streamError()); }));
      }
    });
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.error().String(),
              "no camera detected: 1 of 4 frames (1 stale, 18 failed, last error: no camera detected: libdorix: device "
              "gone (code -8))");
  }
  Rig rig;
  // A count of zero, on a sensor never opened, gives an error.
  EXPECT_FALSE(rig.sensor->CaptureAveraged(0));
}

TEST(Sensor, PointClouds) {
  Rig rig;
  CapturedFrame f{.Depth = std::vector<uint16_t>(5, 800), .IR = {}, .Width = 320, .Height = 240};
  // The pixel count is checked before the camera, so a wrong size fails even with nothing open.
  EXPECT_EQ(rig.sensor->DepthToPointCloud(f).error().String(), "depth frame has 5 pixels, expected 320x240");
  f.Depth.assign(320 * 240, 800);
  // A correctly sized frame without an open camera gives ErrNoCamera itself.
  EXPECT_EQ(rig.sensor->DepthToPointCloud(f).error(), ErrNoCamera);
  CapturedFrame empty;
  EXPECT_EQ(rig.sensor->DepthToPointCloud(empty).error().String(), "depth frame has 0 pixels, expected 0x0");

  rig.open();
  CapturedFrame big{.Depth = std::vector<uint16_t>(640 * 480, 800), .IR = {}, .Width = 640, .Height = 480};
  // With a camera open, the frame must match the camera's mode.
  EXPECT_EQ(rig.sensor->DepthToPointCloud(big).error().String(), "frame is 640x480, the camera runs 320x240");

  auto frame = rig.sensor->CaptureFrame();
  ASSERT_TRUE(frame);
  frame->Depth[0] = 0;
  auto cloud = rig.sensor->DepthToPointCloud(*frame);
  ASSERT_TRUE(cloud) << cloud.error();
  ASSERT_EQ(cloud->size(), 320u * 240);
  // A zero depth gives a point with Z of 0.
  EXPECT_EQ((*cloud)[0].Z, 0);
  // The middle of the empty table lies on the optical axis at 800 mm.
  const auto& mid = (*cloud)[120 * 320 + 160];
  EXPECT_NEAR(mid.Z, 800, 1);
  EXPECT_NEAR(mid.X, 0, 2);
  EXPECT_NEAR(mid.Y, 0, 2);
}

TEST(Sensor, IntegrationTime) {
  Rig rig;
  // Both calls need an open camera.
  EXPECT_EQ(rig.sensor->IntegralTime().error(), ErrNoCamera);
  EXPECT_EQ(rig.sensor->SetIntegralTime(400), ErrNoCamera);
  rig.open();
  ASSERT_FALSE(rig.sensor->SetIntegralTime(400));
  EXPECT_EQ(*rig.sensor->IntegralTime(), 400);
  EXPECT_TRUE(rig.sensor->SetIntegralTime(600)) << "above the 320-wide ceiling";
  // Only the accepted 400 reached the session; 600 was refused before it.
  EXPECT_EQ(rig.cam->Recorded().integrationTimes, std::vector<int>{400});
}

// The session task delivers frames while captures, the integration-time calls
// of another task, and finally a close run (for ThreadSanitizer).
TEST(Sensor, FramesAgainstCapturesAndClose) {
  Rig rig;
  rig.open();
  std::atomic<bool> stop{false};
  // Each delivered frame is flat, so its first and last samples are equal unless a frame were read
  // while only partly written.
  std::thread camera([&] {
    for (uint16_t d = 200; !stop; d++) rig.cam->Deliver(flatFrame(320, d), 100ms);
  });
  // Reads and sets the integration time continuously from a third thread while frames and captures
  // run.
  std::thread exposure([&] {
    while (!stop) {
      (void)rig.sensor->IntegralTime();
      (void)rig.sensor->SetIntegralTime(300);
    }
  });
  int fresh = 0;
  const auto limit = std::chrono::steady_clock::now() + 30s;
  while (fresh < 5) {
    auto f = rig.sensor->CaptureFresh();
    if (f) {
      fresh++;
      EXPECT_EQ(f->Depth.front(), f->Depth.back()) << "a frame is never seen half written";
    }
    if (std::chrono::steady_clock::now() > limit) {
      ADD_FAILURE() << "no fresh frames";
      break;
    }
    std::this_thread::yield();
  }
  // Closes while both threads are still running, so Close itself races the deliveries and the
  // exposure calls.
  rig.sensor->Close();
  stop = true;
  camera.join();
  exposure.join();
  EXPECT_FALSE(rig.sensor->Running);
  EXPECT_FALSE(rig.cam->Recorded().running);
}

// The context given to the sensor ends its waits.
TEST(Sensor, CancelledWaitsEndEarly) {
  // Built without a Rig, and nothing ever moves the clock, so Init would wait in its warm-up
  // indefinitely until cancelled.
  zenu::ManualClock clock;
  auto cam = std::make_shared<ScriptedSession>(tableScene(320));
  auto [ctx, cancel] = zenu::WithCancel(zenu::Context::Background());
  TempDir exe;
  Sensor s(cam->Library(), SensorOptions{.Clock = &clock, .Done = ctx, .ExecutableDir = exe.path()});
  s.LowRes = true;
  // Init accepts a null log function.
  auto fut = std::async(std::launch::async, [&] { return s.Init(nullptr); });
  // Waits until Init sleeps in its warm-up, so the cancellation lands in that wait.
  ASSERT_TRUE(clock.BlockUntil(1));
  cancel();
  ASSERT_EQ(fut.wait_for(30s), std::future_status::ready);
  zenu::Error err = fut.get();
  EXPECT_EQ(err.String(), "no camera detected: context canceled");
  EXPECT_TRUE(Is(err, ErrNoCamera));
  // The cancelled warm-up still closes the session it opened.
  EXPECT_EQ(cam->Recorded().closes, 1);
}

TEST(Sensor, CancelledAveragingReturnsTheCancellation) {
  // Quitting in the middle of an averaged capture is no lost camera.
  auto [ctx, cancel] = zenu::WithCancel(zenu::Context::Background());
  Rig rig(320, ctx);
  rig.open();
  ASSERT_TRUE(rig.sensor->CaptureFresh());
  ASSERT_TRUE(rig.cam->Deliver(flatFrame(320, 700)));
  auto fut = std::async(std::launch::async, [&] { return rig.sensor->CaptureAveraged(10); });
  ASSERT_TRUE(rig.clock.BlockUntil(1));  // the pause after the first good frame
  cancel();
  ASSERT_EQ(fut.wait_for(30s), std::future_status::ready);
  auto avg = fut.get();
  ASSERT_FALSE(avg);
  // The cancellation comes back as ErrCanceled itself, not wrapped in ErrNoCamera.
  EXPECT_EQ(avg.error(), zenu::ErrCanceled);
  EXPECT_FALSE(Is(avg.error(), ErrNoCamera)) << avg.error();
}

}  // namespace
}  // namespace zenu::dimension
