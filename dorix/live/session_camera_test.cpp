// The live session over the simulated camera, through a fresh copy of the
// carried library per test.
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include "dorix/calibration_format.h"
#include "dorix/camera/test_support.h"
#include "dorix/live/session.h"
#include "testing/camera/calib_builder.h"
#include "testing/camera/depth_scene.h"
#include "testing/camera/known_units.h"
#include "testing/camera/raw_frames.h"
#include "testing/camera/replay_folder.h"
#include "testing/eventually.h"
#include "testing/tempdir.h"
#include "testing/thread_wait.h"

namespace dorix::live {
namespace {

namespace cam = zenu::testing::camera;
using camera::testing::LibraryFolder;
using camera::testing::RecordingDynLib;
using zenu::testing::TempDir;
using namespace std::chrono_literals;

std::string hex(std::span<const std::uint8_t> b) {
  std::string out;
  for (std::uint8_t v : b) out += fmt::format("{:02x}", v);
  return out;
}

// The blocks of known unit 0, or of a unit like it under another serial number.
Bytes unitBlock(int width, const std::string& serial) {
  if (serial.empty()) return cam::BuildEEPROMBlock(cam::KnownUnitPayload(0, width));
  Calibration c = cam::KnownUnitCalibration(0, width);
  c.SerialNumber = serial;
  return cam::BuildEEPROMBlock(cam::BuildCalibrationPayload(c));
}

// A simulated camera holding such blocks, with more device keys.
struct Camera {
  explicit Camera(const std::string& deviceKeys = "", const std::string& serial = "")
      : serial(serial), folder(scenario(deviceKeys)) {
    loader = std::make_unique<camera::Loader>(dynlib, folder.exeDir(), nullptr);
  }

  std::string scenario(const std::string& keys) {
    for (int w : {320, 640}) {
      const auto p = blocks.path() / fmt::format("block_{}.bin", w);
      const auto b = unitBlock(w, serial);
      std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
    }
    return fmt::format(R"({{"devices": [{{"calibration_files": {{"320": "{}", "640": "{}"}}{}{}}}]}})",
                       (blocks.path() / "block_320.bin").string(), (blocks.path() / "block_640.bin").string(),
                       keys.empty() ? "" : ", ", keys);
  }

  Options options() { return {.Loader = loader.get(), .ExecutableDir = exe.path(), .CacheDir = cache.path()}; }

  zenu::Result<std::unique_ptr<Session>> open(int mode, bool filters = false) {
    return Open(mode, filters, false, "", "", "", options());
  }

  // A run-time command to the simulated camera.
  void control(const std::string& json) {
    auto probe = camera::SystemDynLib();
    auto lib = probe->Open(folder.path() / camera::kLibraryName);
    ASSERT_TRUE(lib) << lib.error();
    auto fn = reinterpret_cast<std::int32_t (*)(const char*, char*, std::uint32_t)>(
        *probe->Symbol(*lib, "dorix_sim_control"));
    char reply[128];
    ASSERT_EQ(fn(json.c_str(), reply, sizeof reply), 0) << reply;
  }

  std::string serial;
  TempDir blocks, exe, cache;
  LibraryFolder folder;
  std::shared_ptr<RecordingDynLib> dynlib = std::make_shared<RecordingDynLib>();
  std::unique_ptr<camera::Loader> loader;
};

// Runs the session on another task; the callback's second argument stops it.
struct Running {
  Running(Session& s, std::function<void(const Frame&, const zenu::CancelFunc&)> cb) {
    auto [ctx, c] = zenu::WithCancel(zenu::Context::Background());
    cancel = c;
    done = std::async(std::launch::async, [&s, ctx = ctx, c = c, cb = std::move(cb), tid = &tid] {
      *tid = static_cast<pid_t>(::syscall(SYS_gettid));
      return s.Run(ctx, [&](const Frame& f) { cb(f, c); });
    });
  }
  // Whether the run sleeps in a read (seen twice, so not a passing wait).
  bool waitsInARead() const {
    if (tid == 0 || !zenu::testing::InTimedWait(tid)) return false;
    std::this_thread::yield();
    return zenu::testing::InTimedWait(tid);
  }
  // The run's result; fails the test when it does not end in time.
  zenu::Error wait() {
    if (done.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "the run did not end";
      cancel();
      done.wait();
    }
    return done.get();
  }
  std::atomic<pid_t> tid{0};
  zenu::CancelFunc cancel;
  std::future<zenu::Error> done;
};

TEST(SessionCamera, CalibrationChoice) {
  const Bytes unit0 = cam::KnownUnitPayload(0, 320);
  const Bytes block0 = cam::BuildEEPROMBlock(unit0);
  Bytes fiveOff(block0.begin(), block0.begin() + 16);
  std::fill(fiveOff.begin(), fiveOff.begin() + 5, 0xFF);

  struct Case {
    const char* name;
    int mode;
    std::string keys;
    bool exeFile;  // a calibration file (unit 1) beside the executable
    std::string source;
    std::string error;  // a prefix of the error
  };
  const Case cases[] = {
      {"good block beats the file", 320, "", true, "camera EEPROM", ""},
      {"three digest bytes unreadable: the built-in copy matches", 320,
       R"("eeprom_writes": [{"address": "0x0400", "hex": "ffffff"}])", true,
       "built-in repaired calibration CS20A24031700417_320x240.pb (matches the camera's checksum)", ""},
      {"five digest bytes unreadable: no match, the repair fails", 320,
       R"("eeprom_writes": [{"address": "0x0400", "hex": "ffffffffff"}])", true, "",
       "calibration: the camera's copy is damaged (MD5 " + hex(fiveOff) + ") and could not be repaired: "},
      {"an unreadable block is never replaced by a candidate", 320, R"("unreadable_eeprom": ["0x0410"])", true, "",
       "calibration: the camera's copy could not be read (libdorix: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Camera cam(c.keys);
    if (c.exeFile) {
      const Bytes unit1 = zenu::testing::camera::KnownUnitPayload(1, c.mode);
      std::ofstream(cam.exe.path() / fmt::format("calib_{}x{}.pb", c.mode, c.mode * 3 / 4), std::ios::binary)
          .write(reinterpret_cast<const char*>(unit1.data()), std::streamsize(unit1.size()));
    }
    auto s = cam.open(c.mode);
    if (!c.error.empty()) {
      ASSERT_FALSE(s);
      EXPECT_TRUE(s.error().String().starts_with(c.error)) << s.error();
      continue;
    }
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ((*s)->CalibSource, c.source);
    EXPECT_EQ((*s)->Source, "CS20 2222:0002");
  }
}

// One unreadable intrinsics byte in the 640 block of a unit the program does
// not know, the 320 block good: the repair rebuilds it and saves it, and the
// next session takes the saved copy.
TEST(SessionCamera, RepairSavedAndReused) {
  const std::string serial = "CS20A99000000001";
  Camera cam(R"("eeprom_writes": [{"address": "0x0c21", "hex": "ff"}])", serial);
  auto s = cam.open(640);
  ASSERT_TRUE(s) << s.error();
  const Bytes block = unitBlock(640, serial);
  const auto saved = repairCachePath(cam.cache.path(), std::span(block).first(16), 640, 480);
  EXPECT_EQ((*s)->CalibSource,
            "repaired from the camera's damaged calibration (matches the camera's checksum), saved to " +
                saved.string());
  EXPECT_EQ((*s)->Calib.Fx, cam::KnownUnitCalibration(0, 640).Fx);
  s->reset();
  auto again = cam.open(640);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ((*again)->CalibSource, "repaired copy of the camera's damaged calibration, " + saved.string() +
                                       " (matches the camera's checksum)");
}

TEST(SessionCamera, ModeCheckedBeforeTheCamera) {
  Camera cam;
  auto s = cam.open(400);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().String(), "mode must be 320 or 640, not 400");
  EXPECT_TRUE(cam.dynlib->Opened().empty());
}

// The modes whose scenes are streamed whole. Under ThreadSanitizer the 320 one
// alone: 640 runs the same tasks on four times the pixels at many times the
// cost, and the other builds stream both.
#if defined(__SANITIZE_THREAD__)
constexpr int kSceneModes[] = {320};
#else
constexpr int kSceneModes[] = {320, 640};
#endif

// The simulated camera's own scene: a table at 800 mm and a 150 mm box in the
// middle of the picture (its footprint 0.3 of the width and 0.25 of the height).
// Like a real camera's, consecutive depth images of the still scene differ.
TEST(SessionCamera, DefaultSceneDepth) {
  for (int mode : kSceneModes) {
    SCOPED_TRACE(mode);
    Camera cam;
    auto s = cam.open(mode);
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ((*s)->CalibSource, "camera EEPROM");
    const int w = mode, h = mode * 3 / 4;
    struct Counts {
      int box = 0, boxOk = 0, table = 0, tableOk = 0;
    };
    std::vector<Counts> counts;
    std::vector<std::vector<std::uint16_t>> depths;
    float temperature = 0;
    Running run(**s, [&](const Frame& f, const zenu::CancelFunc& stop) {
      temperature = f.TemperatureC;
      Counts& c = counts.emplace_back();
      for (int y = 2; y < h; y++) {
        for (int x = 0; x < w; x++) {
          // Away from the box's edges by two pixels.
          const double fx = (x + 0.5) / w, fy = (y + 0.5) / h;
          const double ex = std::abs(fx - 0.5) - 0.15, ey = std::abs(fy - 0.5) - 0.125;
          const int d = f.Depth[std::size_t(y) * std::size_t(w) + std::size_t(x)];
          if (ex < -2.0 / w && ey < -2.0 / h) {
            c.box++;
            c.boxOk += std::abs(d - 650) <= 2;
          } else if (ex > 2.0 / w || ey > 2.0 / h) {
            c.table++;
            c.tableOk += std::abs(d - 800) <= 2;
          }
        }
      }
      depths.push_back(f.Depth);
      if (depths.size() == 2) stop();
    });
    EXPECT_FALSE(run.wait());
    ASSERT_EQ(depths.size(), 2u);
    for (const Counts& c : counts) {
      ASSERT_GT(c.box, 0);
      ASSERT_GT(c.table, 0);
      EXPECT_GE(c.boxOk, c.box * 99 / 100) << "box top pixels at 650 mm";
      EXPECT_GE(c.tableOk, c.table * 99 / 100) << "table pixels at 800 mm";
    }
    EXPECT_NE(depths[0], depths[1]) << "a still scene's depth images vary";
    EXPECT_NEAR(temperature, 35, 0.5);
  }
}

// The first delivered depth image of a session over this camera.
std::vector<std::uint16_t> firstDepth(Camera& cam, int mode) {
  auto s = cam.open(mode);
  EXPECT_TRUE(s) << s.error();
  if (!s) return {};
  std::vector<std::uint16_t> depth;
  Running run(**s, [&](const Frame& f, const zenu::CancelFunc& stop) {
    depth = f.Depth;
    stop();
  });
  EXPECT_FALSE(run.wait());
  return depth;
}

// A scene chosen in the scenario, and a recording streamed in a loop.
TEST(SessionCamera, ScenarioSceneAndStreamedFolder) {
  {
    Camera cam(R"("scene": {"table_mm": 900, "box": {"length": 200, "width": 150, "height": 250, "yaw_deg": 30}})");
    const auto depth = firstDepth(cam, 320);
    ASSERT_EQ(depth.size(), 320u * 240);
    int centre = 0, centreOk = 0, corner = 0, cornerOk = 0;
    for (int y = 2; y < 240; y++) {
      for (int x = 0; x < 320; x++) {
        const int d = depth[std::size_t(y) * 320 + std::size_t(x)];
        const double rx = x - 160, ry = y - 120;
        if (rx * rx + ry * ry < 15 * 15) {
          centre++;
          centreOk += std::abs(d - 650) <= 2;
        } else if (std::abs(rx) > 120 && std::abs(ry) > 80) {
          corner++;
          cornerOk += std::abs(d - 900) <= 2;
        }
      }
    }
    ASSERT_GT(centre, 0);
    ASSERT_GT(corner, 0);
    EXPECT_GE(centreOk, centre * 99 / 100) << "the box top at 650 mm";
    EXPECT_GE(cornerOk, corner * 99 / 100) << "the table at 900 mm";
  }
  {
    // Twelve recorded frames of a bare table at 700 mm, looped.
    TempDir folder;
    const std::vector<float> flat(320 * 240, 700);
    const auto taps = cam::TapsForScene(cam::KnownUnitCalibration(0, 320), 320, 240, 25, flat);
    cam::RawStream stream({.Width = 320, .Height = 240, .Taps = taps.Func(), .TempHigh = taps.TempHigh,
                           .TempLow = taps.TempLow});
    ASSERT_EQ(cam::WriteReplayFolder(folder.path(), stream, 12), "");
    Camera cam(fmt::format(R"("replay_folder": "{}")", folder.path().string()));
    auto s = cam.open(320);
    ASSERT_TRUE(s) << s.error();
    int frames = 0, bad = 0, pixels = 0;
    Running run(**s, [&](const Frame& f, const zenu::CancelFunc& stop) {
      for (std::size_t i = 2 * 320; i < f.Depth.size(); i++) {
        pixels++;
        bad += taps.Miss[i] <= 0.5f && std::abs(int(f.Depth[i]) - 700) > 2;
      }
      // Past the first pass of the loop.
      if (++frames == 6) stop();
    });
    EXPECT_FALSE(run.wait());
    EXPECT_EQ(frames, 6);
    EXPECT_EQ(bad, 0) << "of " << pixels;
  }
}

TEST(SessionCamera, StreamsTornFramesRepaired) {
  Camera cam;
  auto s = cam.open(320);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ((*s)->CalibSource, "camera EEPROM");
  AssemblerStats last;
  std::uint64_t lastIndex = 0;
  Running run(**s, [&](const Frame& f, const zenu::CancelFunc& stop) {
    last = f.Stats;
    lastIndex = f.Index;
    if (f.Index == 2) cam.control(R"({"op": "tear_next"})");
    if (f.Stats.Torn > 0 && f.Index >= 6) stop();
    if (f.Index > 40) stop();  // the tear never showed
  });
  EXPECT_FALSE(run.wait());
  EXPECT_GE(last.Torn, 1u);
  EXPECT_EQ(last.Repaired, last.Torn);
  EXPECT_EQ(last.Breaks, 0u);
  EXPECT_LE(lastIndex, 40u);
}

TEST(SessionCamera, StopWhilePausedAndUnplug) {
  {
    // Paused before the first frame: the stop signal ends the run without error.
    Camera cam;
    auto s = cam.open(320);
    ASSERT_TRUE(s) << s.error();
    cam.control(R"({"op": "pause"})");
    int frames = 0;
    Running run(**s, [&](const Frame&, const zenu::CancelFunc&) { frames++; });
    // The stop comes while the run waits for its first frame.
    ASSERT_TRUE(zenu::testing::Eventually([&] { return run.waitsInARead(); })) << "the run never waited in a read";
    run.cancel();
    EXPECT_FALSE(run.wait());
    EXPECT_EQ(frames, 0);
    // The camera stays open: a second run streams again.
    cam.control(R"({"op": "resume"})");
    Running again(**s, [&](const Frame&, const zenu::CancelFunc& stop) { stop(); });
    EXPECT_FALSE(again.wait());
  }
  {
    // Paused after frames have come.
    Camera cam;
    auto s = cam.open(320);
    ASSERT_TRUE(s) << s.error();
    std::promise<void> paused;
    Running run(**s, [&](const Frame& f, const zenu::CancelFunc&) {
      if (f.Index == 1) {
        cam.control(R"({"op": "pause"})");
        paused.set_value();
      }
    });
    ASSERT_EQ(paused.get_future().wait_for(30s), std::future_status::ready);
    run.cancel();
    EXPECT_FALSE(run.wait());
  }
  {
    // A lost camera ends the run with the library's error unchanged.
    Camera cam;
    auto s = cam.open(320);
    ASSERT_TRUE(s) << s.error();
    Running run(**s, [&](const Frame& f, const zenu::CancelFunc&) {
      if (f.Index == 1) cam.control(R"({"op": "unplug"})");
    });
    zenu::Error err = run.wait();
    auto* e = zenu::As<camera::Error>(err);
    ASSERT_NE(e, nullptr) << err;
    EXPECT_EQ(e->Code, -8);
    EXPECT_EQ(err.String(), fmt::format("libdorix: {} (code -8)", e->Message));
  }
}

TEST(SessionCamera, IntegrationTimeRoundTrip) {
  Camera cam;
  for (int mode : {320, 640}) {
    SCOPED_TRACE(mode);
    auto s = cam.open(mode);
    ASSERT_TRUE(s) << s.error();
    ASSERT_FALSE((*s)->SetIntegrationTime(500));
    auto got = (*s)->IntegrationTime();
    ASSERT_TRUE(got) << got.error();
    EXPECT_NEAR(*got, 500, 5);
    s->reset();
  }
}

// Filter settings changed from another task reach the pipeline whole, at a
// cycle boundary, and each of them is used.
TEST(SessionCamera, FilterConfigFromAnotherTask) {
  Camera cam;
  auto s = cam.open(320);
  ASSERT_TRUE(s) << s.error();
  FilterConfig on = SDKFilters(320), off;
  on.Undistort = false;
  ASSERT_FALSE(on == off);
  // The session starts with `off`: the setter begins with `on`, so that
  // settings that never reach the pipeline leave every frame under `off`.
  std::atomic<bool> done{false};
  std::jthread setter([&] {
    for (int i = 0; !done; i++) {
      (*s)->SetFilterConfig(i % 2 ? off : on);
      std::this_thread::yield();
    }
  });
  // Frames under each; the run goes on until both have been used a few times
  // (every frame is a fresh draw between the two, so this comes soon).
  int underOn = 0, underOff = 0, bad = 0;
  Running run(**s, [&](const Frame& f, const zenu::CancelFunc& stop) {
    const FilterConfig& used = (*s)->Pipeline().Filters;
    if (used == on) {
      underOn++;
    } else if (used == off) {
      underOff++;
    } else {
      bad++;
    }
    if ((underOn >= 3 && underOff >= 3) || f.Index >= 100) stop();
  });
  EXPECT_FALSE(run.wait());
  done = true;
  EXPECT_EQ(bad, 0);
  EXPECT_GE(underOn, 3);
  EXPECT_GE(underOff, 3);
}

}  // namespace
}  // namespace dorix::live
