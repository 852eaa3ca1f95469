// The Coordinator's live followers: subscribers and their frames, the size
// stream, the frame settings and the saves on demand.
#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/dimension/coordinator.h"
#include "testing/eventually.h"
#include "testing/scene/scripted_session.h"
#include "base/file.h"
#include "testing/tempdir.h"

namespace zenu::dimension {

// Reads the Coordinator's internal state for the tests, each read under the lock that guards it.
struct CoordinatorPeer {
  // The live loop waits with nothing to do.
  static bool loopIdle(Coordinator& c) {
    // The run is taken under c.mu_ and then inspected under its own lock, so the two locks are
    // never held together here.
    std::shared_ptr<liveRun> run;
    {
      std::lock_guard lk(c.mu_);
      run = c.live_.run;
    }
    if (!run) return true;
    std::lock_guard lk(run->mu);
    // Idle means one waiter and no pending tick or kick. The tests wait for this so that asserts
    // run only after the loop has fully handled a tick.
    return run->waiting == 1 && !run->tick && !run->liveKick;
  }
  static bool looping(Coordinator& c) {
    std::lock_guard lk(c.mu_);
    return c.live_.run != nullptr;
  }
  static int viewers(Coordinator& c) {
    std::lock_guard lk(c.mu_);
    return c.live_.viewers;
  }
  static uint64_t binSeq(Coordinator& c) {
    std::lock_guard lk(c.mu_);
    // Reports 0 when nothing is cached, which is also the seq of a frame with no result.
    return c.followers_.bin ? c.followers_.binSeq : 0;
  }
};

namespace {

using namespace std::chrono_literals;

// A Coordinator over the scripted camera on a manual clock, not connected.
struct Fixture {
  // Time moves only through Advance, so the live loop ticks only when a test says so.
  ManualClock clock;
  std::shared_ptr<testing::ScriptedSession> script;
  std::shared_ptr<Coordinator> c;

  // The scripted session serves only the connect handshake; the live frames come from a separate
  // source or none.
  Fixture() : script(std::make_shared<testing::ScriptedSession>(testing::Scene{})) {
    Coordinator::Options o;
    o.clock = &clock;
    o.library = script->Library();
    o.executableDir = "/nonexistent";
    c = NewCoordinator(std::move(o));
  }
  ~Fixture() { c->Shutdown(); }
};

// Parses a frame's status document; this throws if JSON is not valid JSON.
nlohmann::json doc(const LiveFrame& f) { return nlohmann::json::parse(*f.JSON); }

// A frame now, bounded in real time.
[[maybe_unused]] std::optional<LiveFrame> next(LiveSub& s) { return s.Frames().RecvFor(Context::Background(), Clock::Real(), 5s); }

// The live loop's frames: the scene shown, rendered 320 wide, and its cloud
// computed from the averaged depth as the camera processing does.
class sceneSource : public frameSource {
 public:
  // Swapping the renderer changes what the next capture shows, which is how the tests place and
  // remove the box mid-run.
  void show(const testing::Scene& s) {
    std::lock_guard lk(mu_);
    renderer_ = std::make_shared<testing::SceneRenderer>(s);
    camera_ = s.camera;
  }
  void fail(bool on) {
    std::lock_guard lk(mu_);
    failing_ = on;
  }
  int captures() const {
    std::lock_guard lk(mu_);
    return captures_;
  }
  Result<CapturedFrame> CaptureFresh() override {
    std::lock_guard lk(mu_);
    ++captures_;
    // A failing capture still counts, so tick() can see that the loop tried.
    if (failing_) return Fail(ErrNoNewFrame);
    // k_ is the frame index handed to the renderer and rises with every successful capture.
    testing::Frame f = renderer_->Render(k_++);
    return CapturedFrame{.Depth = std::move(f.depth), .IR = std::move(f.infrared), .Width = f.width,
                         .Height = f.height};
  }
  Result<std::vector<dorix::DXPointCloudData>> DepthToPointCloud(const CapturedFrame& f) override {
    testing::Camera cam;
    {
      std::lock_guard lk(mu_);
      cam = camera_;
    }
    // One point per depth pixel; pixels with zero depth keep their value-initialized point.
    std::vector<dorix::DXPointCloudData> out(f.Depth.size());
    for (int r = 0; r < f.Height; ++r) {
      for (int c = 0; c < f.Width; ++c) {
        const size_t i = static_cast<size_t>(r) * static_cast<size_t>(f.Width) + static_cast<size_t>(c);
        if (f.Depth[i] == 0) continue;
        const float z = f.Depth[i];
        // Pinhole back-projection. For example, column 200 with cx 160, fx 200 and z 1000 gives x
        // = 0.2 × 1000 = 200.
        out[i] = {static_cast<float>((c - cam.cx) / cam.fx) * z, static_cast<float>((r - cam.cy) / cam.fy) * z, z};
      }
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<testing::SceneRenderer> renderer_;
  testing::Camera camera_;
  uint64_t k_ = 0;
  int captures_ = 0;
  bool failing_ = false;
};

// An empty table 1000 away, with the camera in its 320-wide mode.
testing::Scene table320() {
  testing::Scene s;
  s.camera = testing::Camera::Mode(320);
  s.tableDistance = 1000;
  return s;
}

testing::Scene box320(double length = 300) {
  testing::Scene s = table320();
  // A 300 × 200 × 150 box turned by 15°; the length parameter lets a test vary one side.
  s.boxes.push_back(testing::Box{.length = length, .width = 200, .height = 150, .yawDeg = 15});
  return s;
}

// A connected Coordinator whose live loop takes its frames from a scene
// source on a manual clock, calibrated on the empty table.
struct LiveFixture {
  ManualClock clock;
  std::shared_ptr<testing::ScriptedSession> script;
  sceneSource src;
  std::shared_ptr<Coordinator> c;
  std::mutex m;
  std::vector<DimensionJSON> payloads;

  LiveFixture() : script(std::make_shared<testing::ScriptedSession>(testing::Scene{})) {
    src.show(table320());
    Coordinator::Options o;
    o.clock = &clock;
    o.library = script->Library();
    o.executableDir = "/nonexistent";
    o.liveFrames = &src;
    c = NewCoordinator(std::move(o));
    // The loop thread invokes this, so payloads are guarded by m.
    c->SetStreamCallback([this](const DimensionJSON& d) {
      std::lock_guard lk(m);
      payloads.push_back(d);
    });
  }
  ~LiveFixture() { c->Shutdown(); }

  // Connects through the scripted camera, handing it frames while it waits.
  void connect() {
    const testing::SceneRenderer r(testing::Scene{});
    testing::Frame frame = r.Render(0);
    // Connect gets a frame without a point cloud.
    frame.cloud.clear();
    // Connect blocks on the manual clock, so it runs on another thread while this one advances
    // time by 100 ms and delivers a frame whenever something waits.
    auto fut = std::async(std::launch::async, [this] { return c->Connect(); });
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (fut.wait_for(1ms) != std::future_status::ready) {
      // A real-time bound, so a hung Connect fails the test instead of stalling it.
      ASSERT_LT(std::chrono::steady_clock::now(), end) << "connect did not return";
      if (clock.Pending() > 0) {
        if (script->Recorded().running) (void)script->Deliver(frame, 2s);
        clock.Advance(100ms);
      }
    }
    // Connect returns an error value, and false means success.
    ASSERT_FALSE(fut.get());
    // Connecting starts the loop; asserts proceed only once it has gone idle.
    ASSERT_TRUE(testing::Eventually([&] { return CoordinatorPeer::loopIdle(*c); }));
  }
  void calibrate() {
    const testing::Frame f = testing::SceneRenderer(table320()).Render(0);
    const CalibrationResult cal =
        calibrateCloud(f.cloud, f.width, f.height, [](const std::string&) {}, ROI{});
    ASSERT_FALSE(c->SetCalibration(cal));
  }
  // One tick of the loop, waited out: one capture.
  void tick() {
    const int before = src.captures();
    // One kLiveTick of fake time, then a real-time wait for the capture count to rise and the loop
    // to go idle.
    clock.Advance(kLiveTick);
    ASSERT_TRUE(testing::Eventually(
        [&] { return src.captures() > before && CoordinatorPeer::loopIdle(*c); }, 20s));
  }
  void ticks(int n) {
    for (int k = 0; k < n; ++k) ASSERT_NO_FATAL_FAILURE(tick());
  }
  std::vector<DimensionJSON> taken() {
    std::lock_guard lk(m);
    // Empties the list, so each call returns only the payloads since the previous call.
    return std::exchange(payloads, {});
  }
};

// The log lines without their time.
std::vector<std::string> bare(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  // Drops an 11-character time prefix; shorter lines are kept whole.
  for (const auto& l : lines) out.push_back(l.size() > 11 ? l.substr(11) : l);
  return out;
}

}  // namespace

TEST(LiveSubscribers, FirstFrameAtOnceThenNewestOnly) {
  Fixture f;
  auto sub = f.c->SubscribeLive();
  // The first frame is there at once, because SubscribeLive offers one without the loop running.
  auto first = sub->Frames().TryRecv();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Version, f.c->Version());
  // Without a camera the frame has seq 0 and no picture.
  EXPECT_EQ(first->Seq, 0u);
  EXPECT_FALSE(first->Binary);
  EXPECT_EQ(doc(*first)["state"], "not_connected");

  // A reader that does not keep up holds only the newest frame.
  for (int k = 0; k < 5; ++k) f.c->SetSuspended(k % 2 == 0);
  // Five changes, each a new version, leave one unread frame.
  EXPECT_EQ(sub->Frames().Len(), 1u);
  auto last = sub->Frames().TryRecv();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Version, f.c->Version());
  EXPECT_GT(last->Version, first->Version);
  sub->Close();
}

TEST(LiveSubscribers, ChangesSubscriptionsAndClosesFromManyTasks) {
  Fixture f;
  // A slow reader that stays: versions only rise.
  auto slow = f.c->SubscribeLive();
  // The reader holds the strictly rising order that offer keeps for each subscriber.
  auto reader = std::async(std::launch::async, [&] {
    uint64_t last = 0;
    int seen = 0;
    while (auto fr = slow->Frames().Recv(Context::Background())) {
      EXPECT_GT(fr->Version, last);
      last = fr->Version;
      ++seen;
      std::this_thread::sleep_for(1ms);
    }
    return seen;
  });
  std::vector<std::future<void>> tasks;
  for (int t = 0; t < 3; ++t) {
    // Three writers toggle suspension to keep versions rising while subscribers come and go.
    tasks.push_back(std::async(std::launch::async, [&, t] {
      for (int k = 0; k < 200; ++k) f.c->SetSuspended((k + t) % 2 == 0);
    }));
  }
  for (int t = 0; t < 3; ++t) {
    tasks.push_back(std::async(std::launch::async, [&] {
      for (int k = 0; k < 50; ++k) {
        auto sub = f.c->SubscribeLive();
        uint64_t last = 0;
        for (int n = 0; n < 3; ++n) {
          auto fr = sub->Frames().TryRecv();
          if (!fr) continue;
          EXPECT_GT(fr->Version, last);
          last = fr->Version;
        }
        sub->Close();
        // A second Close on every other subscriber checks that closing twice changes nothing.
        if (k % 2 == 0) sub->Close();
      }
    }));
  }
  for (auto& t : tasks) t.get();
  slow->Close();
  ASSERT_EQ(reader.wait_for(10s), std::future_status::ready);
  EXPECT_GT(reader.get(), 0);
  // Back to zero means every subscriber was counted off exactly once, double closes included.
  EXPECT_EQ(CoordinatorPeer::viewers(*f.c), 0);
}

TEST(LiveSubscribers, CloseWakesABlockedReaderAndTwiceDoesNothing) {
  Fixture f;
  auto sub = f.c->SubscribeLive();
  ASSERT_TRUE(sub->Frames().TryRecv());
  // Blocks, since the one offered frame was already taken.
  auto reader = std::async(std::launch::async, [&] { return sub->Frames().Recv(Context::Background()); });
  while (sub->Frames().Waiting() == 0) std::this_thread::yield();
  // Closing wakes the blocked Recv, which then returns empty.
  sub->Close();
  ASSERT_EQ(reader.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(reader.get());
  sub->Close();
  // A closed subscriber gets nothing more.
  f.c->SetSuspended(true);
  // After closing, the subscriber is off the list, so the version bump from SetSuspended reaches
  // no channel.
  EXPECT_FALSE(sub->Frames().TryRecv());
}

// ---- With the live loop

TEST(LiveStream, EveryFifthFreshFrameAndStability) {
  LiveFixture f;
  ASSERT_NO_FATAL_FAILURE(f.connect());
  ASSERT_NO_FATAL_FAILURE(f.calibrate());
  f.src.show(box320());
  f.c->SetStreamSubscribers(1);
  EXPECT_EQ(bare(f.c->GetLogs()).back(), "Live stream on (1 subscriber(s))");

  // Four fresh frames fall short of the fifth, so nothing is emitted yet.
  ASSERT_NO_FATAL_FAILURE(f.ticks(4));
  EXPECT_TRUE(f.taken().empty());
  ASSERT_NO_FATAL_FAILURE(f.ticks(8));
  auto got = f.taken();
  // Twelve ticks in all: the fifth and tenth frames are due.
  ASSERT_EQ(got.size(), 2u);  // frames 5 and 10
  EXPECT_EQ(got[0].Status, "ok");
  EXPECT_EQ(got[0].Stable, false);  // nothing before it
  EXPECT_EQ(got[1].Stable, true);
  EXPECT_NEAR(*got[1].MeasuredLengthMM, 300, 5);
  EXPECT_EQ(got[1].OrderNumber, "");

  // Nothing on the table, then the box again: not stable at first. (The
  // averaged ring holds the last five frames: a due frame at 20 averages only
  // frames of the empty table.)
  ASSERT_NO_FATAL_FAILURE(f.ticks(3));
  // Ticks 13–15 bring the fifteenth frame.
  EXPECT_EQ(f.taken().size(), 1u);
  f.src.show(table320());
  // Ticks 16–20 on the empty table give one "empty" payload at frame 20.
  ASSERT_NO_FATAL_FAILURE(f.ticks(5));
  got = f.taken();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Status, "empty");
  EXPECT_EQ(got[0].Stable, false);
  EXPECT_EQ(got[0].ErrorCode, "");
  f.src.show(box320());
  // Frames 25 and 30: the first follows an empty table and is unstable, the second repeats it.
  ASSERT_NO_FATAL_FAILURE(f.ticks(10));
  got = f.taken();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Stable, false);
  EXPECT_EQ(got[1].Stable, true);

  // Off and on again forgets the sizes; -1 counts as 0 and logs once.
  f.c->SetStreamSubscribers(-1);
  EXPECT_EQ(bare(f.c->GetLogs()).back(), "Live stream off");
  const size_t lines = f.c->GetLogs().size();
  f.c->SetStreamSubscribers(-1);
  EXPECT_EQ(f.c->GetLogs().size(), lines);
  // While off, no frame is counted or sent.
  ASSERT_NO_FATAL_FAILURE(f.ticks(5));
  EXPECT_TRUE(f.taken().empty());
  // The counter and previous sizes were forgotten, so the fifth frame comes out unstable.
  f.c->SetStreamSubscribers(2);
  ASSERT_NO_FATAL_FAILURE(f.ticks(5));
  got = f.taken();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Status, "ok");
  EXPECT_EQ(got[0].Stable, false);
}

TEST(LiveStream, CameraLossEmitsOneNoCameraPayload) {
  LiveFixture f;
  ASSERT_NO_FATAL_FAILURE(f.connect());
  f.c->SetStreamSubscribers(1);
  f.src.fail(true);
  // Fourteen failed captures emit nothing; the loop is still running.
  ASSERT_NO_FATAL_FAILURE(f.ticks(14));
  EXPECT_TRUE(f.taken().empty());
  f.clock.Advance(kLiveTick);
  // The next failure ends the loop, which sends one no-camera payload.
  ASSERT_TRUE(testing::Eventually([&] { return !CoordinatorPeer::looping(*f.c); }, 20s));
  auto got = f.taken();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Status, "error");
  EXPECT_EQ(got[0].ErrorCode, "no_camera");
  EXPECT_EQ(got[0].ErrorText, text::NoCamera);
  EXPECT_EQ(got[0].Stable, false);
}

TEST(LiveFrames, StatesBinaryAndCache) {
  LiveFixture f;
  ASSERT_NO_FATAL_FAILURE(f.connect());
  auto sub = f.c->SubscribeLive();
  // A subscriber counts as a viewer at once.
  EXPECT_EQ(CoordinatorPeer::viewers(*f.c), 1);
  ASSERT_TRUE(testing::Eventually([&] { return CoordinatorPeer::loopIdle(*f.c); }));
  auto latest = [&] {
    std::optional<LiveFrame> out;
    while (auto fr = sub->Frames().TryRecv()) out = std::move(fr);
    return out;
  };
  // Right after connecting: no result yet, or already one measured on the kick.
  auto fr = latest();
  ASSERT_TRUE(fr);

  // Not calibrated: the state says so, and the picture still comes.
  ASSERT_NO_FATAL_FAILURE(f.ticks(6));
  fr = latest();
  ASSERT_TRUE(fr);
  EXPECT_EQ(doc(*fr)["state"], "not_calibrated");
  EXPECT_GT(fr->Seq, 0u);
  ASSERT_TRUE(fr->Binary);
  // The header plus 8 bytes per pixel at 320 × 240.
  EXPECT_EQ(fr->Binary->size(), kLiveHeader + 8 * 320 * 240);

  ASSERT_NO_FATAL_FAILURE(f.calibrate());
  f.src.show(box320());
  nlohmann::json d = nlohmann::json::object();
  // Up to 30 ticks for the box to settle into "steady".
  for (int k = 0; k < 30 && d.value("state", "") != "steady"; ++k) {
    ASSERT_NO_FATAL_FAILURE(f.tick());
    if (auto x = latest()) {
      fr = x;
      d = doc(*fr);
    }
  }
  ASSERT_EQ(d["state"], "steady");
  EXPECT_EQ(d["seq"], fr->Seq);
  EXPECT_EQ(d["w"], 320);
  EXPECT_EQ(d["box"].size(), 8u);
  EXPECT_EQ(d["rect"].size(), 4u);
  EXPECT_GT(d["diag"]["object_px"].get<int>(), 0);
  // The frame's binary is cached for its seq and reused by later frames.
  EXPECT_EQ(CoordinatorPeer::binSeq(*f.c), fr->Seq);
  // Neither call changes a setting, so no frame is sent and the one read next comes from
  // SetTableDistance.
  f.c->SetSuspended(false);  // no change: nothing new
  f.c->SetWebhook(false, "");
  const auto before = fr->Binary;
  // A new setting bumps the version but keeps the shown seq, so the frame reuses the cached bytes.
  ASSERT_TRUE(f.c->SetTableDistance(1000.5));
  auto again = latest();
  ASSERT_TRUE(again);
  EXPECT_GT(again->Version, fr->Version);
  EXPECT_EQ(again->Seq, fr->Seq);
  EXPECT_EQ(again->Binary.get(), before.get());  // the very same bytes
  sub->Close();
  EXPECT_EQ(CoordinatorPeer::viewers(*f.c), 0);
}

TEST(LiveFrames, NoCameraAfterAFailedConnection) {
  Fixture f;
  f.script->openError = testing::CameraLibraryError(-1, "no camera attached");
  auto sub = f.c->SubscribeLive();
  (void)sub->Frames().TryRecv();
  // The library's open error makes Connect return an error.
  EXPECT_TRUE(f.c->Connect());
  auto fr = sub->Frames().TryRecv();
  ASSERT_TRUE(fr);
  const auto d = doc(*fr);
  EXPECT_EQ(d["state"], "no_camera");
  EXPECT_EQ(d["error_code"], "no_camera");
  EXPECT_EQ(d["message"], text::NoCamera);
  EXPECT_FALSE(fr->Binary);
  sub->Close();
}

// ---- Frame settings and saves on demand

TEST(FrameSettings, SavedCalibrationHeldOrRefused) {
  Fixture f;
  const testing::Frame fr = testing::SceneRenderer(table320()).Render(0);
  CalibrationResult cal = calibrateCloud(fr.cloud, fr.width, fr.height, [](const std::string&) {}, ROI{});
  ASSERT_NE(cal.Status, "error");

  // Not usable: refused before the frames are compared.
  CalibrationResult far = cal;
  // 6000 mm is outside 100–5000 mm, so the calibration is refused before its frames are checked.
  far.TableDistanceMM = 6000;
  far.ROI = ROI{0.1, 0.1, 0.9, 0.9};
  zenu::Error e = f.c->SetCalibration(far);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "calibration not usable: the table distance is outside 100–5000 mm");
  // A refused calibration leaves none held.
  EXPECT_FALSE(f.c->GetCalibration());

  // Made in other frames: the four frames named.
  CalibrationResult other = cal;
  other.ROI = ROI{0.1, 0.1, 0.9, 0.9};
  other.RefROI = ROI{0.25, 0.25, 0.75, 0.75};
  // The reference frame in force now differs from the one the calibration carries.
  ASSERT_FALSE(f.c->SetRefROI(ROI{0, 0, 0.5, 0.5}));
  e = f.c->SetCalibration(other);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(),
            "calibrated in another frame (x 10–90%, y 10–90% of the picture, table x 25–75%, y 25–75% of the "
            "picture; now whole picture, table x 0–50%, y 0–50% of the picture): calibrate again");

  // In the frames in force: held at once.
  ASSERT_FALSE(f.c->SetRefROI(ROI{0, 0, 1, 1}));
  // The reference frame has been set back, so the first calibration, made over the whole picture,
  // now matches and is held.
  ASSERT_FALSE(f.c->SetCalibration(cal));
  ASSERT_TRUE(f.c->GetCalibration());
  EXPECT_EQ(f.c->GetCalibration()->PlaneD, cal.PlaneD);
}

TEST(SavesOnDemand, WithoutAFolderAndWithOne) {
  Fixture f;
  MeasurementResult r;
  r.Status = "ok";
  r.WidthMM = 200, r.LengthMM = 300, r.HeightMM = 150;
  // No folder: the two texts, also before any live result.
  auto live = f.c->SaveLiveFrame();
  ASSERT_FALSE(live);
  EXPECT_EQ(live.error().Message(), "set a folder under Save measurements first");
  auto saved = f.c->SaveMeasurement(r, nullptr, "bench-1");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().Message(), "no save folder set");

  testing::TempDir dir;
  // Only the folder is set; false is passed as the second setting.
  ASSERT_FALSE(f.c->SetSaveSettings(dir.path().string(), false));
  live = f.c->SaveLiveFrame();
  ASSERT_FALSE(live);
  // With a folder but an unconnected camera, no live result exists yet.
  EXPECT_EQ(live.error().Message(), "no live picture yet");

  r.CloudWidth = 2;
  r.CloudHeight = 1;
  // A tiny 2 × 1 cloud is enough to write a point cloud file.
  r.Cloud = std::vector<dorix::DXPointCloudData>{{0, 0, 1000}, {1, 1, 1000}};
  saved = f.c->SaveMeasurement(r, nullptr, "bench-1");
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_NE(saved->find("_bench-1.json"), std::string::npos);
  const auto text = fs::ReadFile(*saved).value();
  EXPECT_EQ(nlohmann::json::parse(text)["order_number"], "bench-1");
  // The point cloud whatever the save setting says.
  std::string pcd = *saved;
  // Swaps the five-character ".json" ending for ".pcd".
  pcd.replace(pcd.size() - 5, 5, ".pcd");
  EXPECT_TRUE(std::filesystem::exists(pcd));
}

TEST(SavesOnDemand, TheLiveFrame) {
  LiveFixture f;
  testing::TempDir dir;
  // The folder is set before connecting, so it is in place once live results appear.
  ASSERT_FALSE(f.c->SetSaveSettings(dir.path().string(), false));
  ASSERT_NO_FATAL_FAILURE(f.connect());
  auto sub = f.c->SubscribeLive();
  // Six ticks give the live loop a latest result to save.
  ASSERT_NO_FATAL_FAILURE(f.ticks(6));
  auto saved = f.c->SaveLiveFrame();
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_NE(saved->find("_frame.json"), std::string::npos);
  std::string pcd = *saved;
  pcd.replace(pcd.size() - 5, 5, ".pcd");
  EXPECT_TRUE(std::filesystem::exists(pcd));
  sub->Close();
}

}  // namespace zenu::dimension
