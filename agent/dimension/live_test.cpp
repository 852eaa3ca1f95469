// The live measuring loop and the steady measurement, driven on a manual clock
// with a scripted frame source.
#include "agent/dimension/live.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "agent/dimension/coordinator.h"
#include "testing/eventually.h"
#include "testing/scene/fake_frames.h"
#include "testing/scene/scene.h"
#include "testing/scene/scripted_session.h"

namespace zenu::dimension {

// Reaches the Coordinator's live state.
struct CoordinatorPeer {
  // Copies the newest live result under the Coordinator's mutex, so a test thread reads it without
  // racing the loop; the tests read a null pointer as no result held.
  static LivePtr latest(Coordinator& c) {
    std::lock_guard lk(c.mu_);
    return c.live_.latest;
  }
  static uint64_t seq(Coordinator& c) {
    std::lock_guard lk(c.mu_);
    return c.live_.seq;
  }
  // A loop runs and waits with nothing left to do.
  static bool idle(Coordinator& c) {
    // Copies the run pointer under the Coordinator's mutex and releases that lock before taking
    // the run's own mutex, so the two locks are never held together here.
    std::shared_ptr<liveRun> run;
    {
      std::lock_guard lk(c.mu_);
      run = c.live_.run;
    }
    // No run means no loop, which is never idle.
    if (!run) return false;
    std::lock_guard lk(run->mu);
    // Idle means exactly one waiter parked on the run, with neither a tick nor a kick pending; the
    // helpers below poll this to know the loop has finished its pass.
    return run->waiting == 1 && !run->tick && !run->liveKick;
  }
  static bool looping(Coordinator& c) {
    std::lock_guard lk(c.mu_);
    return c.live_.run != nullptr;
  }
  static int waiters(Coordinator& c) {
    std::lock_guard lk(c.mu_);
    return c.live_.waiters;
  }
  static int64_t stale(Coordinator& c) {
    std::lock_guard lk(c.mu_);
    return c.live_.stale;
  }
  static std::optional<pendingMeasure> pending(Coordinator& c) {
    std::lock_guard lk(c.mu_);
    return c.live_.pending;
  }
  static std::vector<HistoryEntry> history(Coordinator& c) {
    std::lock_guard lk(c.mu_);
    return c.live_.history;
  }
  static std::vector<recentPoint> recent(Coordinator& c) {
    std::lock_guard lk(c.mu_);
    return c.live_.recent;
  }
  // Calls deliver without taking mu_ here, unlike the readers around it, so any locking deliver
  // needs is its own.
  static void deliver(Coordinator& c, const MeasurementPtr& r, const OrderMeta* meta) { c.deliver(r, meta); }
  static Duration measureInterval(Coordinator& c) {
    std::lock_guard lk(c.mu_);
    // measureInterval is called with mu_ held, since it reads the guarded live state.
    return c.measureInterval();
  }
};

namespace {

using namespace std::chrono_literals;
using testing::Eventually;

// Width of the live frames. The tests expect hooks and results at this width, 240 rows tall, while
// the camera connects at 640.
constexpr int kWidth = 320;

// An empty table at 1000 mm with depth noise; every scene in this file starts from it.
testing::Scene table() {
  testing::Scene s;
  s.camera = testing::Camera::Mode(kWidth);
  s.tableDistance = 1000;
  s.artefacts.noiseSigma = 2;
  return s;
}

// The same table seen at 640 wide, the mode the scripted session renders while connecting.
testing::Scene connectScene() {
  testing::Scene s = table();
  s.camera = testing::Camera::Mode(640);
  return s;
}

testing::Box kBox{.length = 300, .width = 200, .height = 150};

// Puts one kBox on the table at offsets a and b; tests slide it by stepping a, for example -60,
// -40, -20 in 20 mm steps.
testing::Scene boxAt(double a, double b = 0) {
  testing::Scene s = table();
  testing::Box box = kBox;
  box.a = a;
  box.b = b;
  s.boxes.push_back(box);
  return s;
}

// Renders frame 0 of the empty table and calibrates on the whole default ROI; calibrate() asserts
// the result is not an error.
CalibrationResult tableCalibration() {
  const testing::Frame f = testing::SceneRenderer(table()).Render(0);
  return calibrateCloud(f.cloud, f.width, f.height, nullptr, ROI{});
}

// Compares the text after a fixed 11-character prefix with the whole of text; lines of 11
// characters or fewer never match.
bool anyLine(const std::vector<std::string>& lines, std::string_view text) {
  for (const auto& l : lines) {
    if (l.size() > 11 && l.substr(11) == text) return true;
  }
  return false;
}

// Counts lines that contain text anywhere, so a message logged twice counts 2.
size_t countContaining(const std::vector<std::string>& lines, std::string_view text) {
  size_t n = 0;
  for (const auto& l : lines) n += l.find(text) != std::string::npos;
  return n;
}

// A Coordinator that connects through a scripted camera and whose live loop
// takes its frames from a scripted frame source, on a manual clock. The test
// moves the clock one tick at a time and waits until the loop has done its pass.
struct Live {
  // The Coordinator gets this clock, so time moves only when the test calls Advance, which lets
  // each pass of the loop be stepped one at a time.
  ManualClock clock;
  // The Sensor opens its camera 640 wide.
  std::shared_ptr<testing::ScriptedSession> script = std::make_shared<testing::ScriptedSession>(connectScene());
  // The live loop's frame source, showing the empty table until a test calls Show.
  testing::FakeFrames frames{table()};
  // Three rendered 640-wide frames, cycled while Connect warms the camera up.
  std::vector<testing::Frame> connectFrames;
  std::shared_ptr<Coordinator> c;

  Live() {
    const testing::SceneRenderer r(connectScene());
    for (uint64_t k = 0; k < 3; ++k) connectFrames.push_back(r.Render(k));
    Coordinator::Options o;
    o.clock = &clock;
    o.library = script->Library();
    o.executableDir = "/nonexistent";
    // liveFrames makes the loop take its frames from the fake source, not from the scripted
    // session.
    o.liveFrames = &frames;
    c = NewCoordinator(std::move(o));
  }
  ~Live() {
    // The Coordinator holds pointers to clock and frames, so it is shut down here, before any
    // member is destroyed, even when an assertion ended the test early.
    if (c) c->Shutdown();
  }

  // Connects, driving the camera's warm-up; then the loop is idle.
  void connect() {
    // Connect runs on its own task because it waits on the manual clock, which only this thread
    // advances.
    auto fut = std::async(std::launch::async, [this] { return c->Connect(); });
    size_t k = 0;
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (fut.wait_for(1ms) != std::future_status::ready) {
      ASSERT_LT(std::chrono::steady_clock::now(), end) << "Connect did not return";
      // The clock is advanced only once something waits on it, so no timer is skipped before it
      // has been set.
      if (clock.Pending() == 0) continue;
      // Frames go in only while the scripted camera runs; k cycles 0, 1, 2, 0, ...
      if (script->Recorded().running) (void)script->Deliver(connectFrames[k++ % connectFrames.size()], 2s);
      clock.Advance(100ms);
    }
    // Connect's result is empty on success, hence the ASSERT_FALSE.
    ASSERT_FALSE(fut.get());
    ASSERT_TRUE(Eventually([&] { return CoordinatorPeer::idle(*c); }));
  }
  void calibrate() {
    const auto cal = tableCalibration();
    ASSERT_NE(cal.Status, "error") << cal.Message;
    ASSERT_FALSE(c->SetCalibration(cal));
  }
  // One tick of the loop, waited out.
  void tick() {
    // One tick, then a wait until the loop is parked again or has ended, so a tick that stops the
    // loop does not leave this waiting.
    clock.Advance(kLiveTick);
    ASSERT_TRUE(Eventually([&] { return CoordinatorPeer::idle(*c) || !CoordinatorPeer::looping(*c); }));
  }
  void ticks(int n) {
    for (int i = 0; i < n; ++i) tick();
  }
  // A request on another task, registered and its wake-up taken by the loop.
  template <class F>
  auto request(F fn) {
    // Captures are counted first, so the wait below needs at least one capture after the request,
    // proof that the loop woke for it.
    const int captures = frames.Captures();
    auto fut = std::async(std::launch::async, std::move(fn));
    EXPECT_TRUE(Eventually([&] {
      // All three must hold together: the request is the single waiter, the loop captured since,
      // and it is parked again.
      return CoordinatorPeer::waiters(*c) == 1 && frames.Captures() > captures && CoordinatorPeer::idle(*c);
    }));
    return fut;
  }
  // Ticks until the request answers (at most `limit` ticks).
  template <class T>
  T answer(std::future<T>& fut, int limit = 60) {
    // Checks the future for 20 ms between ticks and stops after limit ticks; the final 10 s wait
    // still accepts an answer from the last pass.
    for (int i = 0; i < limit && fut.wait_for(20ms) != std::future_status::ready; ++i) tick();
    EXPECT_EQ(fut.wait_for(10s), std::future_status::ready) << "no answer";
    return fut.get();
  }
};

// ---- Frame averaging

CapturedFrame frameOf(std::vector<uint16_t> depth, std::vector<uint16_t> ir, int w = 2, int h = 2) {
  // Two by two unless told otherwise, matching the expected size of every average below.
  return CapturedFrame{.Depth = std::move(depth), .IR = std::move(ir), .Width = w, .Height = h};
}

TEST(LiveAverage, RoundsSkipsAndTakesInfrared) {
  struct Case {
    const char* name;
    std::vector<CapturedFrame> frames;
    std::vector<uint16_t> depth;
    std::vector<uint16_t> ir;
  };
  // In the first case 99 is under the 100 mm cutoff and becomes 0 while 65535 passes; in the size
  // case the 2×1 frame is dropped, so depth (802 + 1) / 2 gives 401 and infrared (6 + 1) / 2 gives
  // 3.
  const std::vector<Case> cases = {
      {"one frame", {frameOf({100, 99, 0, 65535}, {1, 2, 3, 4})}, {100, 0, 0, 65535}, {1, 2, 3, 4}},
      // (sum + count/2) / count: 201/2 rounds up, 200.5 of (200, 201) too; (100, 101, 101) → 101.
      {"rounded mean",
       {frameOf({200, 200, 100, 1000}, {10, 0, 0, 0}), frameOf({201, 201, 101, 1000}, {11, 0, 0, 0}),
        frameOf({200, 201, 101, 1000}, {11, 0, 0, 1})},
       {200, 201, 101, 1000},
       {11, 0, 0, 0}},
      {"samples under 100 mm left out",
       {frameOf({1, 500, 0, 99}, {}), frameOf({300, 1, 0, 100}, {})},
       {300, 500, 0, 100},
       {}},
      {"a frame of another size skipped",
       {frameOf({400, 400, 400, 400}, {2, 2, 2, 2}), frameOf({900, 900}, {9, 9}, 2, 1),
        frameOf({402, 402, 402, 402}, {4, 4, 4, 4})},
       {401, 401, 401, 401},
       {3, 3, 3, 3}},
      {"infrared only from the frames that carry it",
       {frameOf({400, 400, 400, 400}, {}), frameOf({400, 400, 400, 400}, {7, 8, 9, 10})},
       {400, 400, 400, 400},
       {7, 8, 9, 10}},
      {"no full infrared: the newest frame's",
       {frameOf({400, 400, 400, 400}, {1}), frameOf({400, 400, 400, 400}, {5, 6})},
       {400, 400, 400, 400},
       {5, 6}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::deque<stampedFrame> ring;
    // Only the frame is filled; the stamps keep their defaults.
    for (const auto& f : tc.frames) ring.push_back(stampedFrame{.frame = f});
    const CapturedFrame avg = averageFrames(ring);
    EXPECT_EQ(avg.Depth, tc.depth);
    EXPECT_EQ(avg.IR, tc.ir);
    // The size comes from the 2×2 frames even when a frame of another size sits in the ring.
    EXPECT_EQ(avg.Width, 2);
    EXPECT_EQ(avg.Height, 2);
  }
}

TEST(LiveAverage, RoundedMeanOverTheWholeSampleRange) {
  // Every count from 1 to 5 over sums across the 16-bit range, against a plain division.
  constexpr int kSide = 256;
  for (uint32_t c = 1; c <= 5; ++c) {
    SCOPED_TRACE(c);
    std::deque<stampedFrame> ring;
    std::vector<uint32_t> sum(kSide * kSide, 0);
    for (uint32_t k = 0; k < c; ++k) {
      CapturedFrame f{.Width = kSide, .Height = kSide};
      f.Depth.resize(sum.size());
      for (size_t i = 0; i < sum.size(); ++i) {
        // The offset stays below 65436, so every sample lies in 100..65535 and none falls under
        // the cutoff.
        f.Depth[i] = static_cast<uint16_t>(100 + (i * 7919 + k * 104729) % 65436);
        // At most 5 × 65535, far inside 32 bits, so the reference sum never overflows.
        sum[i] += f.Depth[i];
      }
      ring.push_back(stampedFrame{.frame = std::move(f)});
    }
    const CapturedFrame avg = averageFrames(ring);
    size_t wrong = 0;
    // The same rounding as the code under test: for c = 2 and sum 201, (201 + 1) / 2 gives 101.
    for (size_t i = 0; i < sum.size(); ++i) wrong += avg.Depth[i] != (sum[i] + c / 2) / c;
    EXPECT_EQ(wrong, 0u);
  }
}

// ---- Steady measurement

TEST(LiveMeasure, StillBoxAnswersTheFirstSteadyResultFromAfterTheRequest) {
  Live f;
  f.connect();
  f.calibrate();
  std::atomic<int> hooked{0};
  f.c->SetFrameHook([&](const CapturedFrame& fr) {
    EXPECT_EQ(fr.Width, kWidth);
    hooked++;
  });
  f.frames.Show(boxAt(0));
  // Fresh frames are counted from here, so the hook count can be held against the frames made
  // during the ticks.
  const int fresh = f.frames.Fresh();
  // Nobody waits: frames are taken, nothing is measured.
  f.ticks(25);
  EXPECT_EQ(CoordinatorPeer::seq(*f.c), 0u);
  EXPECT_EQ(hooked.load(), f.frames.Fresh() - fresh);
  // Exactly one hooked frame per tick.
  EXPECT_EQ(hooked.load(), 25);
  // One frame a tick is read as about 5 frames a second, within 0.21.
  EXPECT_NEAR(f.c->LiveFPS(), 5.0, 0.21);

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    f.tick();  // the request comes after the last measurement
    const SysTime t = f.clock.Now();
    auto fut = f.request([&] { return f.c->Measure(); });
    // The forced pass measured the frames from before the request at once.
    LivePtr forced = CoordinatorPeer::latest(*f.c);
    ASSERT_TRUE(forced);
    // The forced result covers frames taken before the request and ends at its time t.
    EXPECT_LT(forced->from, t);
    EXPECT_EQ(forced->to, t);
    EXPECT_EQ(forced->steady, round == 1);  // after the first answer it is even steady
    // The pending request keeps its time t until it is answered, after which pending is empty.
    ASSERT_EQ(CoordinatorPeer::pending(*f.c)->at, t);

    auto r = f.answer(fut);
    ASSERT_TRUE(r) << r.error();
    LivePtr answered = CoordinatorPeer::latest(*f.c);
    ASSERT_TRUE(answered);
    EXPECT_TRUE(answered->steady);
    EXPECT_GE(answered->from, t);
    // The answer's frames were all taken at or after t and span exactly four ticks.
    EXPECT_EQ(answered->to - answered->from, 4 * kLiveTick);
    EXPECT_EQ(answered->cal, f.c->GetCalibration());
    EXPECT_GE(f.clock.Now() - t, 1s);  // not before the ring held only new frames
    const MeasurementResult& m = **r;
    EXPECT_EQ(m.Status, "ok") << m.Message;
    EXPECT_NEAR(m.LengthMM, kBox.length, 2);
    EXPECT_NEAR(m.WidthMM, kBox.width, 2);
    EXPECT_NEAR(m.HeightMM, kBox.height, 2);
    EXPECT_EQ(m.CloudWidth, kWidth);
    // A full cloud of 240 rows at the live width.
    EXPECT_EQ(m.Cloud.size(), size_t(kWidth) * 240);
    EXPECT_EQ(m.IRImage->size(), size_t(kWidth) * 240);
    // The infrared image is scaled so that its brightest pixel is 255.
    EXPECT_EQ(*std::max_element(m.IRImage->begin(), m.IRImage->end()), 255);
    EXPECT_EQ(CoordinatorPeer::waiters(*f.c), 0);
    EXPECT_FALSE(CoordinatorPeer::pending(*f.c));
  }
  // Nobody waits any more: no further results.
  const uint64_t seq = CoordinatorPeer::seq(*f.c);
  f.ticks(10);
  // With no waiter, ticks still take frames but the result sequence stands still.
  EXPECT_EQ(CoordinatorPeer::seq(*f.c), seq);
  EXPECT_EQ(f.c->GetStatus().Busy, false);
}

TEST(LiveMeasure, SlidingBoxIsNotStableAfterFiveSecondsAtOneSecondIntervals) {
  Live f;
  f.connect();
  f.calibrate();
  // Asks for a measurement every 3 s while nobody waits.
  f.c->SetMeasureEvery(3s);
  EXPECT_EQ(CoordinatorPeer::measureInterval(*f.c), 3s);
  f.frames.Show(boxAt(-60));
  f.ticks(5);
  const SysTime t = f.clock.Now();
  const uint64_t seq0 = CoordinatorPeer::seq(*f.c);
  auto fut = f.request([&] { return f.c->MeasureSteady(); });
  EXPECT_EQ(CoordinatorPeer::measureInterval(*f.c), 1s);  // a request waits
  // The box moves 20 mm after every measurement.
  double a = -60;
  for (int i = 0; i < 60 && fut.wait_for(20ms) != std::future_status::ready; ++i) {
    // Every fifth tick the box moves 20 mm and the source gives one frame of it.
    if (i % 5 == 0) f.frames.Show(boxAt(a += 20), 1);
    f.tick();
  }
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  auto r = fut.get();
  ASSERT_TRUE(r) << r.error();
  // The not-stable answer comes only after kSteadyWait has passed.
  EXPECT_GE(f.clock.Now() - t, kSteadyWait);
  const MeasurementResult& m = **r;
  EXPECT_EQ(m.Status, "error");
  EXPECT_EQ(m.ErrorCode, "not_stable");
  EXPECT_EQ(m.WidthMM, 0);
  EXPECT_EQ(m.LengthMM, 0);
  EXPECT_EQ(m.HeightMM, 0);
  EXPECT_TRUE(m.Message.starts_with("The object kept moving (moved ")) << m.Message;
  EXPECT_TRUE(m.Message.ends_with(" mm) — hold it still, then measure again")) << m.Message;
  LivePtr last = CoordinatorPeer::latest(*f.c);
  ASSERT_TRUE(last);
  EXPECT_FALSE(last->steady);
  // The last result moved about one 20 mm step.
  EXPECT_NEAR(last->moved, 20, 3);
  // The forced pass, then one a second rather than one every 3 s.
  EXPECT_GE(CoordinatorPeer::seq(*f.c) - seq0, 5u);
  EXPECT_LE(CoordinatorPeer::seq(*f.c) - seq0, 6u);
  // Once no request waits, the interval set before applies again.
  EXPECT_EQ(CoordinatorPeer::measureInterval(*f.c), 3s);
}

TEST(LiveMeasure, EmptyTableAnswersNoObjectWithoutError) {
  Live f;
  f.connect();
  f.calibrate();
  f.ticks(5);
  const SysTime t = f.clock.Now();
  auto fut = f.request([&] { return f.c->MeasureSteady(); });
  auto r = f.answer(fut);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)->Status, "error");
  EXPECT_EQ((*r)->ErrorCode, "no_object");
  // On an empty table the answer is no_object, and the latest result is flagged repeated.
  EXPECT_TRUE(CoordinatorPeer::latest(*f.c)->repeated);
  // Even with nothing to measure, the answer waits out kSteadyWait.
  EXPECT_GE(f.clock.Now() - t, kSteadyWait);
}

TEST(LiveMeasure, NoResultFromAfterTheRequestIsNotStable) {
  Live f;
  f.connect();
  f.calibrate();
  f.frames.Show(boxAt(0));
  f.ticks(5);
  // The failure is set before the request, so its first pass finds no new frame.
  f.frames.FailWith(ErrNoNewFrame);
  auto fut = f.request([&] { return f.c->MeasureSteady(); });
  // A fresh frame only every sixth tick: the ring always holds an older one.
  for (int i = 1; i < 60 && fut.wait_for(20ms) != std::future_status::ready; ++i) {
    // Ticks 6, 12, 18, ... give fresh frames; every other tick fails.
    if (i % 6 == 0) {
      f.frames.Resume();
    } else {
      f.frames.FailWith(ErrNoNewFrame);
    }
    f.tick();
  }
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  auto r = fut.get();
  // Here the request gets an error, not a result with an error status.
  ASSERT_FALSE(r);
  EXPECT_EQ(ErrorCode(r.error()), "not_stable");
  EXPECT_EQ(r.error().Message(), text::NoNewPicture);
  EXPECT_TRUE(CoordinatorPeer::looping(*f.c));
  EXPECT_GT(CoordinatorPeer::seq(*f.c), 3u);  // measured, but never on new frames only
}

TEST(LiveMeasure, FramesStopTheLoopEndsAfterFifteenFailedCaptures) {
  struct Case {
    const char* name;
    zenu::Error err;
    int64_t stale;
  };
  // Only ErrNoNewFrame is expected to leave the stale count at 15; the other failures leave it at
  // 0.
  const std::vector<Case> cases = {
      {"no new frame", ErrNoNewFrame, 15},
      {"frame without depth", ErrFrameWithoutDepth, 0},
      {"session ended", NewError(code::NoCamera, "no camera detected: unplugged", ErrNoCamera), 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Live f;
    f.connect();
    f.calibrate();
    f.frames.Show(boxAt(0));
    f.ticks(3);
    f.frames.FailWith(tc.err);
    auto fut = f.request([&] { return f.c->Measure(); });  // its wake-up is the first failed pass
    // With the wake-up pass, 13 ticks make 14 failed passes; the loop still runs and the request
    // still waits.
    f.ticks(13);
    EXPECT_TRUE(CoordinatorPeer::looping(*f.c));
    EXPECT_EQ(fut.wait_for(0s), std::future_status::timeout);
    // The 15th failed pass ends the loop and answers the request.
    f.tick();
    EXPECT_FALSE(CoordinatorPeer::looping(*f.c));
    ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
    auto r = fut.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(ErrorCode(r.error()), "no_camera");
    const Status st = f.c->GetStatus();
    EXPECT_FALSE(st.Connected);
    EXPECT_EQ(st.ErrorCode, "no_camera");
    EXPECT_TRUE(st.Calibrated);
    // Ending the loop clears the latest result.
    EXPECT_FALSE(CoordinatorPeer::latest(*f.c));
    EXPECT_EQ(CoordinatorPeer::stale(*f.c), tc.stale);
    // Every case is expected to log 15 tries, whichever error came last.
    EXPECT_TRUE(anyLine(f.c->GetLogs(), fmt::format("Camera lost: no new frame in 15 tries (last: {}) (calibration kept)",
                                                     tc.err)));
    EXPECT_EQ(f.clock.Pending(), 0u);  // no tick left behind
  }
}

TEST(LiveMeasure, SuspensionAndDisconnectionAnswerAWaitingRequestAtOnce) {
  Live f;
  f.connect();
  f.calibrate();
  f.frames.Show(boxAt(0), 1);  // one frame only: the captures find nothing new
  f.ticks(2);
  auto fut = f.request([&] { return f.c->MeasureSteady(); });
  // Suspending answers the waiting request at once, with no tick in between.
  f.c->SetSuspended(true);
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(fut.get().error(), ErrSuspended);
  EXPECT_EQ(CoordinatorPeer::waiters(*f.c), 0);
  f.c->SetSuspended(false);

  // A loop stopped while a request waits: the request hears it at once.
  auto fut2 = f.request([&] { return f.c->MeasureSteady(); });
  // Disconnecting stops the loop, and the waiting request is answered not_connected without a
  // tick.
  f.c->Disconnect();
  ASSERT_EQ(fut2.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(ErrorCode(fut2.get().error()), "not_connected");
  EXPECT_FALSE(CoordinatorPeer::looping(*f.c));
}

TEST(LiveMeasure, ExposureChangeEmptiesTheRing) {
  Live f;
  f.connect();
  f.calibrate();
  f.frames.Show(boxAt(0));
  f.ticks(5);
  const SysTime t = f.clock.Now();
  auto fut = f.request([&] { return f.c->MeasureSteady(); });
  // The sequence after the forced pass; the answer must be the very next result.
  const uint64_t forced = CoordinatorPeer::seq(*f.c);
  // The next frame makes the auto exposure change.
  f.frames.DazzleNext();
  f.tick();
  const SysTime changed = f.clock.Now();
  EXPECT_EQ(f.c->Exposure(), 348);
  // The change is stamped at the tick that took the dazzled frame.
  EXPECT_EQ(f.c->exposureChanged(), changed);
  auto r = f.answer(fut);
  ASSERT_TRUE(r) << r.error() << ::testing::PrintToString(f.frames.IntegrationSets());
  EXPECT_EQ((*r)->Status, "ok");
  LivePtr answered = CoordinatorPeer::latest(*f.c);
  // Nothing measured while the exposure settled; the answer's frames all came after it.
  EXPECT_EQ(answered->seq, forced + 1);
  EXPECT_GT(answered->from, changed);
  // The answer waits at least kExposureSettle after the change.
  EXPECT_GE(f.clock.Now() - changed, kExposureSettle);
  EXPECT_GE(answered->from, t);
}

TEST(LiveMeasure, NewCalibrationMakesTheNextResultUnsteady) {
  Live f;
  f.connect();
  f.calibrate();
  f.frames.Show(boxAt(0));
  f.ticks(5);
  auto fut = f.request([&] { return f.c->MeasureSteady(); });
  ASSERT_TRUE(f.answer(fut));
  const CalibrationPtr before = f.c->GetCalibration();
  ASSERT_TRUE(f.c->SetTableDistance(before->TableDistanceMM));  // the same values, a new object
  f.tick();  // the next request comes after the last measurement

  auto again = f.request([&] { return f.c->MeasureSteady(); });
  // The forced pass right after the new calibration.
  LivePtr first = CoordinatorPeer::latest(*f.c);
  EXPECT_NE(first->cal, before);
  EXPECT_EQ(first->cal, f.c->GetCalibration());
  EXPECT_FALSE(first->steady);
  // Every diff is within kStableTolMM, yet the result is not steady: the new calibration object
  // alone breaks steadiness.
  EXPECT_LE(*std::max_element(first->diff.begin(), first->diff.end()), kStableTolMM);
  auto r = f.answer(again);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(CoordinatorPeer::latest(*f.c)->steady);
}

TEST(LiveMeasure, PointCloudFailuresAreLoggedOnceAndPanicsRecovered) {
  Live f;
  f.connect();
  f.calibrate();
  f.frames.Show(boxAt(0));
  f.ticks(5);
  f.frames.FailCloud(zenu::Error::New("conversion refused"));
  auto waiting = f.request([&] { return f.c->MeasureSteady(); });
  f.ticks(5);  // two live measurements
  // Two failed conversions, one log line.
  EXPECT_EQ(countContaining(f.c->GetLogs(), "Live: point cloud failed: conversion refused"), 1u);
  // A failed conversion yields no result, so the sequence stays at 0.
  EXPECT_EQ(CoordinatorPeer::seq(*f.c), 0u);
  f.frames.FailCloud(std::nullopt);
  // A throw from the conversion is caught and logged as a recovered panic, and the loop goes on.
  f.frames.ThrowCloud(true);
  f.ticks(5);
  EXPECT_TRUE(anyLine(f.c->GetLogs(), "PANIC in live measurement recovered: scripted point cloud failure"));
  EXPECT_TRUE(CoordinatorPeer::looping(*f.c));
  // With both failures cleared, the request that waited through them is answered.
  f.frames.ThrowCloud(false);
  auto r = f.answer(waiting);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)->Status, "ok");
}

// A pass that throws outside the measuring step is logged and the loop goes on;
// one that keeps throwing ends the loop as a lost camera, never behind a status
// that still says connected.
TEST(LiveMeasure, ThrowingPassesAreRecoveredAndEndTheLoopAsALostCamera) {
  struct Case {
    const char* name;
    std::function<void(Live&, bool)> arm;  // makes each pass throw, or stops it
    std::string what;
  };
  const std::vector<Case> cases = {
      {"frame hook",
       [](Live& f, bool on) {
         if (on) {
           f.c->SetFrameHook([](const CapturedFrame&) { throw std::runtime_error("hook failure"); });
         } else {
           f.c->SetFrameHook(nullptr);
         }
       },
       "hook failure"},
      {"auto exposure", [](Live& f, bool on) { f.frames.ThrowExposure(on); }, "scripted exposure failure"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Live f;
    f.connect();
    f.calibrate();
    f.frames.Show(boxAt(0));
    f.ticks(2);

    tc.arm(f, true);
    // Two throwing passes, two log lines, below the limit that ends the loop.
    f.ticks(2);
    tc.arm(f, false);
    EXPECT_EQ(countContaining(f.c->GetLogs(), "PANIC in live pass recovered: " + tc.what), 2u);
    ASSERT_TRUE(CoordinatorPeer::looping(*f.c)) << "a throwing pass ended the loop";
    // Good passes after the throws, then a request that must measure normally.
    f.ticks(5);
    auto fut = f.request([&] { return f.c->MeasureSteady(); });
    auto r = f.answer(fut);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)->Status, "ok");

    tc.arm(f, true);
    // The failure count starts afresh after the good passes: kLiveMaxFailures - 1 throwing ticks
    // keep the loop, and one more ends it.
    f.ticks(kLiveMaxFailures - 1);
    EXPECT_TRUE(CoordinatorPeer::looping(*f.c));
    f.tick();
    EXPECT_FALSE(CoordinatorPeer::looping(*f.c));
    const Status st = f.c->GetStatus();
    EXPECT_FALSE(st.Connected);
    EXPECT_EQ(st.ErrorCode, "no_camera");
    EXPECT_TRUE(anyLine(f.c->GetLogs(), fmt::format("Camera lost: live pass failed {} times in a row (last: {}) "
                                                     "(calibration kept)",
                                                     kLiveMaxFailures, tc.what)));
    // The ended loop has no tick waiting on the clock.
    EXPECT_EQ(f.clock.Pending(), 0u);
    // Disarmed so the hook or exposure throw cannot reach the fixture's shutdown.
    tc.arm(f, false);
  }
}

TEST(LiveMeasure, CalibrationDroppedWhileWaitingAnswersNotCalibratedWithItsCloud) {
  Live f;
  f.connect();
  f.calibrate();
  f.frames.Show(boxAt(0));
  f.ticks(5);
  auto fut = f.request([&] { return f.c->MeasureSteady(); });
  ASSERT_FALSE(f.c->SetROI(ROI{0.1, 0.1, 0.9, 0.9}));  // drops the calibration
  ASSERT_FALSE(f.c->GetCalibration());
  auto r = f.answer(fut);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)->ErrorCode, "not_calibrated");
  EXPECT_EQ((*r)->Message, text::NotCalibrated);
  // Even without calibration the answer still carries the full cloud.
  EXPECT_EQ((*r)->Cloud.size(), size_t(kWidth) * 240);
  LivePtr last = CoordinatorPeer::latest(*f.c);
  // The latest result has no calibration and is flagged repeated.
  EXPECT_FALSE(last->cal);
  EXPECT_TRUE(last->repeated);
}

// ---- History, recent results and numbering

TEST(LiveHistory, NewestTenFirstWithTheirJSON) {
  Live f;
  f.clock.Advance(7h);  // 2026-01-02 10:04:05 UTC, 17:04:05 in GMT+7
  for (int i = 1; i <= 12; ++i) {
    auto r = std::make_shared<MeasurementResult>();
    // Results 3, 7 and 11 are no_object errors; the rest are ok.
    r->Status = i % 4 == 3 ? "error" : "ok";
    r->ErrorCode = i % 4 == 3 ? "no_object" : "";
    r->WidthMM = i;
    r->LengthMM = 2 * i;
    r->HeightMM = 0.5;
    OrderMeta meta{.OrderNumber = fmt::format("O-{}", i), .Delay = 0, .TotalTimeMs = 1000 + i};
    // Even results carry order data; odd ones are delivered without it.
    CoordinatorPeer::deliver(*f.c, r, i % 2 == 0 ? &meta : nullptr);
  }
  const auto h = CoordinatorPeer::history(*f.c);
  // 12 delivered, 10 kept, newest first: h[0] is result 12 and h[9] is result 3.
  ASSERT_EQ(h.size(), 10u);
  for (size_t k = 0; k < h.size(); ++k) EXPECT_EQ(h[k].width_mm, double(12 - k));
  json::Writer w;
  w.BeginArray();
  h[0].WriteJSON(w);
  h[9].WriteJSON(w);
  w.EndArray();
  // Result 3 had no order data, so its order is empty and total_ms 0; only the error entry writes
  // error_code.
  EXPECT_EQ(w.str(),
            R"([{"time":"17:04:05","order":"O-12","width_mm":12,"length_mm":24,"height_mm":0.5,"status":"ok",)"
            R"("total_ms":1012},{"time":"17:04:05","order":"","width_mm":3,"length_mm":6,"height_mm":0.5,)"
            R"("status":"error","error_code":"no_object","total_ms":0}])");

  const recentPoint p{.w = 1.5, .l = 2, .h = 3, .ok = true, .steady = false};
  json::Writer pw;
  p.WriteJSON(pw);
  EXPECT_EQ(pw.str(), R"({"w":1.5,"l":2,"h":3,"ok":true,"steady":false})");
}

TEST(LiveHistory, RecentKeepsTheLastTenOldestFirstAndSeqGoesOnAfterAReconnection) {
  Live f;
  f.connect();
  f.calibrate();
  f.frames.Show(boxAt(-100));
  f.ticks(5);
  // Requests over a box that moves after every measurement: a dozen results.
  std::vector<std::pair<double, bool>> made;  // length and steadiness of each live result
  double a = -100;
  for (int round = 0; round < 3; ++round) {
    f.tick();
    auto fut = f.request([&] { return f.c->MeasureSteady(); });
    // The forced pass's result is recorded first.
    made.emplace_back(CoordinatorPeer::latest(*f.c)->res->LengthMM, CoordinatorPeer::latest(*f.c)->steady);
    uint64_t seen = CoordinatorPeer::seq(*f.c);
    for (int i = 0; i < 60 && fut.wait_for(20ms) != std::future_status::ready; ++i) {
      if (i % 5 == 0) f.frames.Show(boxAt(a += 20), 1);
      f.tick();
      // A change of sequence marks a new result, recorded with its length and steadiness.
      if (CoordinatorPeer::seq(*f.c) != seen) {
        seen = CoordinatorPeer::seq(*f.c);
        made.emplace_back(CoordinatorPeer::latest(*f.c)->res->LengthMM, CoordinatorPeer::latest(*f.c)->steady);
      }
    }
    ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  }
  const uint64_t seq = CoordinatorPeer::seq(*f.c);
  // As many records as results, so none was missed between ticks.
  ASSERT_EQ(made.size(), seq);
  ASSERT_GE(seq, 12u);
  const auto rec = CoordinatorPeer::recent(*f.c);
  ASSERT_EQ(rec.size(), 10u);
  for (size_t k = 0; k < rec.size(); ++k) {
    // Recent is oldest first: rec[0] is the tenth result from the end.
    EXPECT_EQ(rec[k].l, made[made.size() - 10 + k].first);
    EXPECT_EQ(rec[k].steady, made[made.size() - 10 + k].second);
    // A result counts as ok exactly when its length is positive.
    EXPECT_EQ(rec[k].ok, rec[k].l > 0);
  }

  f.c->Disconnect();
  // Disconnecting clears the latest result.
  EXPECT_FALSE(CoordinatorPeer::latest(*f.c));
  f.connect();
  f.calibrate();
  f.ticks(5);
  auto fut = f.request([&] { return f.c->MeasureSteady(); });
  ASSERT_TRUE(CoordinatorPeer::latest(*f.c));
  // After reconnecting, numbering goes on from the last sequence rather than starting again.
  EXPECT_EQ(CoordinatorPeer::latest(*f.c)->seq, seq + 1);
  (void)f.answer(fut);
}

// ---- Concurrency

// Waits for every task to end, but not for ever: a task that has not ended
// by then is taken as a deadlock, which fails the test here instead of at the
// suite's time limit. The stuck threads cannot be joined, so the process ends.
void endOrDie(std::vector<std::future<void>>& tasks, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (size_t i = 0; i < tasks.size(); ++i) {
    if (tasks[i].wait_until(end) != std::future_status::ready) {
      ADD_FAILURE() << "task " << i << " has not ended after " << limit.count() << " s: a deadlock";
      // std::_Exit does not flush stdio, so the failure is flushed first.
      std::fflush(stdout);
      // _Exit skips destructors, so neither the stuck threads nor the fixture they use are torn
      // down.
      std::_Exit(1);
    }
    tasks[i].get();
  }
}

// Requests, interval and preset changes and reconnections from several tasks
// while the clock runs: nothing deadlocks, and every request answers with a
// measurement or one of the package's errors.
TEST(LiveConcurrency, RequestsSettingsAndReconnectionsTogether) {
  Live f;
  f.connect();
  f.calibrate();
  f.frames.Show(boxAt(0));
  std::atomic<bool> stop{false};
  std::vector<std::future<void>> ticker;
  // The ticker feeds the scripted camera while it runs and advances the clock one tick about every
  // millisecond.
  ticker.push_back(std::async(std::launch::async, [&] {
    for (size_t k = 0; !stop.load(); ++k) {
      if (f.script->Recorded().running) (void)f.script->Deliver(f.connectFrames[k % f.connectFrames.size()], 100ms);
      f.clock.Advance(kLiveTick);
      std::this_thread::sleep_for(1ms);
    }
  }));
  std::mutex mu;
  std::vector<std::string> faults;
  // An answer is a measurement, or an error of this package other than an
  // internal one (a reconnection in between may leave no camera, for one).
  auto check = [&](const std::string& what, const Result<MeasurementPtr>& r) {
    // Any measurement is fine, whatever its status.
    if (r && *r != nullptr) return;
    const std::string code = r ? "" : ErrorCode(r.error());
    // An error with a non-empty code other than Internal is an accepted answer.
    if (!r && !code.empty() && code != code::Internal) return;
    std::lock_guard lk(mu);
    // A success holding a null pointer is recorded as "no measurement".
    faults.push_back(what + ": " + (r ? "no measurement" : r.error().String()));
  };
  std::vector<std::future<void>> ts;
  ts.push_back(std::async(std::launch::async, [&] {
    for (int i = 0; i < 6; ++i) {
      check("steady", f.c->MeasureSteady());
      const std::string order = fmt::format("T-{}", i);
      check(order, f.c->MeasureForOrder(order, 0).Res);
    }
  }));
  ts.push_back(std::async(std::launch::async, [&] {
    for (int i = 0; i < 50; ++i) {
      // Cycles the interval through 0, 500 and 1000 ms.
      f.c->SetMeasureEvery(std::chrono::milliseconds(i % 3 * 500));
      // Presets are enabled on even rounds and disabled on odd ones.
      PresetSettings s{.Enabled = i % 2 == 0, .TolMM = 10,
                       .Presets = {BoxPreset{.Alias = "A", .W = 200, .L = 300, .H = 150}}};
      (void)f.c->SetPresets(s);
      (void)f.c->MatchPreset(200, 300, 150);
      (void)f.c->LiveFPS();
      std::this_thread::sleep_for(2ms);
    }
  }));
  ts.push_back(std::async(std::launch::async, [&] {
    for (int i = 0; i < 3; ++i) {
      std::this_thread::sleep_for(20ms);
      // Three reconnections, 20 ms apart, while requests wait.
      f.c->Disconnect();
      (void)f.c->Connect();
    }
  }));
  // The ticker is stopped only after the other tasks end, since waiting requests need ticks to be
  // answered.
  endOrDie(ts, 60s);
  stop.store(true);
  endOrDie(ticker, 60s);
  EXPECT_EQ(faults, std::vector<std::string>{});
  f.c->Shutdown();
  // Shutdown leaves no loop running.
  EXPECT_FALSE(CoordinatorPeer::looping(*f.c));
}

}  // namespace
}  // namespace zenu::dimension
