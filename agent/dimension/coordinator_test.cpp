#include "agent/dimension/coordinator.h"

#include <atomic>
#include <filesystem>
#include <cmath>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "base/net/server.h"
#include "testing/eventually.h"
#include "testing/tempdir.h"
#include "testing/webhook_receiver.h"
#include "testing/scene/scene.h"
#include "testing/scene/scripted_coordinator.h"
#include "testing/scene/scripted_session.h"

namespace zenu::dimension {

// Reaches the Coordinator's inner steps.
struct CoordinatorPeer {
  static void deliver(Coordinator& c, const MeasurementPtr& r, const OrderMeta* meta) { c.deliver(r, meta); }
  static void setExposureChanged(Coordinator& c, SysTime t) {
    std::lock_guard lk(c.mu_);
    c.exposure_.Changed = t;
  }
  // As an entry without order does.
  static void holdBusy(Coordinator& c, bool on) {
    c.busy_.store(on);
    std::lock_guard lk(c.mu_);
    c.busyOrder_.clear();
  }
  static void addLog(Coordinator& c, const std::string& s) { c.addLog(s); }
  static void setCalibration(Coordinator& c, CalibrationPtr cal) {
    std::lock_guard lk(c.mu_);
    c.calibration_ = std::move(cal);
  }
  static size_t tasksRunning(Coordinator& c) { return c.tasks_.Running(); }
  static void waitTasks(Coordinator& c) { c.tasks_.Wait(); }
  static MeasurementPtr withPreset(Coordinator& c, const MeasurementPtr& r) { return c.withPreset(r); }
  // The live loop's tick is always pending while it runs.
  static size_t loopTimers(Coordinator& c) {
    std::lock_guard lk(c.mu_);
    return c.live_.run != nullptr ? 1 : 0;
  }
};

namespace {

using namespace std::chrono_literals;
using testing::Eventually;

// The Sensor opens the camera 640 wide.
testing::Scene emptyTable(double distance = 1000, double sigma = 2, int width = 640) {
  testing::Scene s;
  s.camera = testing::Camera::Mode(width);
  s.tableDistance = distance;
  s.artefacts.noiseSigma = sigma;
  return s;
}

testing::Scene boxOnTable(int width = 640) {
  testing::Scene s = emptyTable(1000, 2, width);
  s.boxes.push_back(testing::Box{.length = 300, .width = 200, .height = 150});
  return s;
}

// The log lines without their time.
std::vector<std::string> bare(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(l.size() > 11 ? l.substr(11) : l);
  return out;
}

bool hasLine(const std::vector<std::string>& lines, std::string_view text) {
  for (const auto& l : bare(lines)) {
    if (l == text) return true;
  }
  return false;
}

bool anyContains(const std::vector<std::string>& lines, std::string_view text) {
  for (const auto& l : lines) {
    if (l.find(text) != std::string::npos) return true;
  }
  return false;
}

// The scripted Coordinator, driven past every wait but its live loop's tick.
struct Fixture : testing::ScriptedCoordinator {
  template <class F>
  auto drive(F fn) -> decltype(fn()) {
    return ScriptedCoordinator::drive(std::move(fn), idle());
  }

  zenu::Error connect() {
    return drive([this] { return c->Connect(); });
  }
  Result<CalibrationPtr> calibrate() {
    return drive([this] { return c->Calibrate(); });
  }
  // The calibration started on another task, driven to its end.
  template <class T>
  T finish(std::future<T>& fut) {
    return wait(fut, idle());
  }

 private:
  IdleTimers idle() {
    return [this] { return CoordinatorPeer::loopTimers(*c); };
  }
};

// ---- Connection

TEST(CoordinatorConnect, FailuresShowInStatusUntilALaterSuccess) {
  struct Case {
    const char* name;
    std::function<void(Fixture&)> set;
    std::string code;
    std::string message;  // empty: not checked
  };
  const std::vector<Case> cases = {
      {"library missing", [](Fixture& f) { f.script->versionError = zenu::Error::New("dlopen failed"); },
       "no_camera", std::string(text::NoCamera)},
      {"not found", [](Fixture& f) { f.script->openError = testing::CameraLibraryError(-1, "no camera attached"); },
       "no_camera", std::string(text::NoCamera)},
      {"disconnected", [](Fixture& f) { f.script->openError = testing::CameraLibraryError(-8, "unplugged"); },
       "no_camera", std::string(text::NoCamera)},
      {"permission",
       [](Fixture& f) { f.script->openError = testing::CameraLibraryError(-3, "camera held elsewhere"); },
       "camera_access", ""},
      {"other", [](Fixture& f) { f.script->openError = zenu::Error::New("dorix: calibration unreadable"); },
       "not_connected", "Camera not connected: dorix: calibration unreadable"},
      {"no frames", [](Fixture& f) { f.blank(); }, "no_camera", std::string(text::NoCamera)},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Fixture f;
    tc.set(f);
    const SysTime t0 = f.clock.Now();
    zenu::Error err = f.connect();
    ASSERT_TRUE(err);
    EXPECT_EQ(ErrorCode(err), tc.code);
    Status st = f.c->GetStatus();
    EXPECT_FALSE(st.Connected);
    EXPECT_FALSE(f.c->IsConnected());
    EXPECT_EQ(st.ErrorCode, tc.code);
    if (!tc.message.empty()) {
      EXPECT_EQ(st.Error, tc.message);
    }
    EXPECT_TRUE(anyContains(f.c->GetLogs(), "ERROR: "));
    if (std::string(tc.name) == "no frames") {
      EXPECT_GE(f.clock.Now() - t0, 75s);
      EXPECT_LT(f.clock.Now() - t0, 76s);
    }
    if (std::string(tc.name) == "permission") {
      EXPECT_EQ(st.Error, "libdorix: camera held elsewhere (code -3)");
    }

    // The camera comes back: the next connection shows no error.
    f.script->versionError.reset();
    f.script->openError.reset();
    f.show(emptyTable());
    ASSERT_FALSE(f.connect());
    st = f.c->GetStatus();
    EXPECT_TRUE(st.Connected);
    EXPECT_EQ(st.Error, "");
    EXPECT_EQ(st.ErrorCode, "");
    json::Writer w;
    st.WriteJSON(w);
    EXPECT_EQ(w.str(), R"({"connected":true,"device_id":0,"calibrated":false,"busy":false})");
  }
}

TEST(CoordinatorConnect, SuspendedAndAlreadyConnected) {
  Fixture f;
  f.c->SetSuspended(true);
  f.c->SetSuspended(true);
  EXPECT_EQ(f.c->Connect(), ErrSuspended);
  EXPECT_EQ(f.script->Recorded().openedWidths.size(), 0u);
  f.c->SetSuspended(false);
  ASSERT_FALSE(f.connect());
  EXPECT_FALSE(f.c->Connect());
  EXPECT_EQ(f.script->Recorded().openedWidths.size(), 1u);
  const auto lines = bare(f.c->GetLogs());
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Paused: company disabled"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Resumed: company enabled"), 1);
  EXPECT_EQ(lines.back(), "Already connected");

  // Suspended while connected: the camera stays connected, requests are refused.
  f.c->SetSuspended(true);
  EXPECT_TRUE(f.c->IsConnected());
  EXPECT_EQ(f.c->Calibrate().error(), ErrSuspended);
  EXPECT_EQ(f.c->Measure().error(), ErrSuspended);
}

TEST(CoordinatorConnect, LostCameraKeepsCalibrationDisconnectDropsIt) {
  Fixture f;
  ASSERT_FALSE(f.connect());
  auto cal = f.calibrate();
  ASSERT_TRUE(cal) << cal.error();
  ASSERT_TRUE(f.c->GetStatus().Calibrated);

  // The scripted run ends as an unplugged camera does.
  ASSERT_TRUE(f.script->EndRun(testing::CameraLibraryError(-8, "device disconnected")));
  auto again = f.calibrate();
  ASSERT_FALSE(again);
  EXPECT_EQ(ErrorCode(again.error()), "no_camera");
  Status st = f.c->GetStatus();
  EXPECT_FALSE(st.Connected);
  EXPECT_EQ(st.ErrorCode, "no_camera");
  EXPECT_TRUE(st.Calibrated);
  EXPECT_TRUE(anyContains(f.c->GetLogs(), "Camera lost: no camera detected"));
  EXPECT_TRUE(anyContains(f.c->GetLogs(), "(calibration kept)"));

  // Reconnecting keeps the calibration.
  ASSERT_FALSE(f.connect());
  EXPECT_TRUE(hasLine(f.c->GetLogs(), "Reconnecting camera..."));
  st = f.c->GetStatus();
  EXPECT_TRUE(st.Connected);
  EXPECT_TRUE(st.Calibrated);
  EXPECT_EQ(st.ErrorCode, "");
  EXPECT_EQ(f.c->GetCalibration(), *cal);

  f.c->Disconnect();
  st = f.c->GetStatus();
  EXPECT_FALSE(st.Connected);
  EXPECT_FALSE(st.Calibrated);
  EXPECT_EQ(st.ErrorCode, "");
  EXPECT_FALSE(f.script->Recorded().running);
  EXPECT_TRUE(hasLine(f.c->GetLogs(), "Sensor disconnected"));

  // A second Disconnect changes nothing and logs nothing.
  const size_t n = f.c->GetLogs().size();
  f.c->Disconnect();
  EXPECT_EQ(f.c->GetLogs().size(), n);
}

TEST(CoordinatorConnect, ShutdownEndsAWarmUpAtOnce) {
  Fixture f;
  f.blank();  // the warm-up would wait 75 s
  auto connecting = std::async(std::launch::async, [&] { return f.c->Connect(); });
  ASSERT_TRUE(f.clock.BlockUntil(1));
  f.c->Shutdown();  // no clock moved
  ASSERT_EQ(connecting.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(connecting.get());
  EXPECT_FALSE(f.c->IsConnected());
  EXPECT_FALSE(f.script->Recorded().running);
}

// ---- Calibration

TEST(CoordinatorCalibrate, EmptyTableIsKeptABoxIsRefused) {
  Fixture f;
  ASSERT_FALSE(f.connect());
  const uint64_t v = f.c->Version();
  auto cal = f.calibrate();
  ASSERT_TRUE(cal) << cal.error();
  EXPECT_NE((*cal)->Status, "error") << (*cal)->Message;
  EXPECT_NEAR((*cal)->TableDistanceMM, 1000, 1);
  EXPECT_EQ(f.c->GetCalibration(), *cal);
  EXPECT_GT(f.c->Version(), v);
  const Status st = f.c->GetStatus();
  EXPECT_TRUE(st.Calibrated);
  EXPECT_EQ(st.Calibration, *cal);  // the same object, not a copy

  f.show(boxOnTable());
  auto refused = f.calibrate();
  ASSERT_TRUE(refused) << refused.error();
  EXPECT_EQ((*refused)->Status, "error");
  EXPECT_EQ((*refused)->ErrorCode, "calibration");
  EXPECT_EQ(f.c->GetCalibration(), *cal);  // the held one stays
}

TEST(CoordinatorCalibrate, NotConnected) {
  Fixture f;
  auto r = f.c->Calibrate();
  ASSERT_FALSE(r);
  EXPECT_EQ(ErrorCode(r.error()), "not_connected");
  EXPECT_EQ(r.error().Message(), text::NotConnected);
}

TEST(CoordinatorCalibrate, FrameMovedDuringCalibrationIsNotKept) {
  Fixture f;
  ASSERT_FALSE(f.connect());
  auto calibrating = std::async(std::launch::async, [&] { return f.c->Calibrate(); });
  ASSERT_TRUE(f.clock.BlockUntil(2));  // the live tick and the calibration's settle wait
  ASSERT_FALSE(f.c->SetROI(ROI{0.1, 0.1, 0.9, 0.9}));
  auto r = f.finish(calibrating);
  ASSERT_FALSE(r);
  EXPECT_EQ(ErrorCode(r.error()), "calibration");
  EXPECT_EQ(r.error().Message(), text::FrameChanged);
  EXPECT_FALSE(f.c->GetCalibration());
  EXPECT_TRUE(hasLine(f.c->GetLogs(), "Calibration not kept: the measuring frame changed while calibrating"));
}

TEST(CoordinatorCalibrate, WaitsForTheExposureToSettle) {
  Fixture f;
  ASSERT_FALSE(f.connect());
  CoordinatorPeer::setExposureChanged(*f.c, f.clock.Now() - 1s);
  std::mutex m;
  SysTime started{};
  f.c->SetLogHook([&](const std::string& line) {
    if (line == "Starting calibration...") {
      std::lock_guard lk(m);
      started = f.clock.Now();
    }
  });
  const SysTime t0 = f.clock.Now();
  auto calibrating = std::async(std::launch::async, [&] { return f.c->Calibrate(); });
  ASSERT_TRUE(f.clock.BlockUntil(2));
  f.clock.Advance(1499ms);
  EXPECT_EQ(f.clock.Pending(), 2u);  // still the live tick and the settle wait
  f.clock.Advance(1ms);
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lk(m);
    return started != SysTime{};
  }));
  {
    std::lock_guard lk(m);
    EXPECT_EQ(started - t0, 1500ms);
  }
  EXPECT_TRUE(f.finish(calibrating));
}

TEST(CoordinatorCalibrate, QuitWhileAveragingIsNoLostCamera) {
  Fixture f;
  ASSERT_FALSE(f.connect());
  std::mutex m;
  std::vector<std::string> streamed;  // error codes sent to size-stream subscribers
  f.c->SetStreamCallback([&](const DimensionJSON& d) {
    std::lock_guard lk(m);
    streamed.push_back(d.ErrorCode);
  });
  f.c->SetStreamSubscribers(1);
  std::atomic<bool> averaging{false};
  f.c->SetLogHook([&](const std::string& line) {
    if (line == "Capturing averaged frames...") averaging = true;
  });
  auto calibrating = std::async(std::launch::async, [&] { return f.c->Calibrate(); });
  // Past the settle and stale-frame waits, up to the first pause between averaged frames.
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (!averaging) {
    ASSERT_LT(std::chrono::steady_clock::now(), end) << "the calibration never began averaging";
    if (f.clock.Pending() > 1) f.step();
  }
  ASSERT_TRUE(f.clock.BlockUntil(2));  // the live tick and the averaging's pause
  f.c->Shutdown();
  ASSERT_EQ(calibrating.wait_for(30s), std::future_status::ready);
  auto r = calibrating.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ErrCanceled);
  EXPECT_FALSE(anyContains(f.c->GetLogs(), "Camera lost")) << ::testing::PrintToString(f.c->GetLogs());
  {
    std::lock_guard lk(m);
    EXPECT_EQ(std::count(streamed.begin(), streamed.end(), "no_camera"), 0);
  }
  EXPECT_EQ(f.c->GetStatus().ErrorCode, "");
}

TEST(CoordinatorCalibrate, ThrowingPointCloudIsInternalAndRecovers) {
  Fixture f;
  ASSERT_FALSE(f.connect());
  f.script->throwPointCloud = true;
  auto r = f.calibrate();
  ASSERT_FALSE(r);
  EXPECT_EQ(ErrorCode(r.error()), "internal");
  EXPECT_EQ(r.error().Message(), "calibration failed (internal): scripted point cloud failure");
  EXPECT_TRUE(hasLine(f.c->GetLogs(), "PANIC in calibration recovered: scripted point cloud failure"));
  f.script->throwPointCloud = false;
  auto again = f.calibrate();
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(f.c->GetStatus().Calibrated);
}

TEST(CoordinatorCalibrate, TableDistance) {
  Fixture f;
  EXPECT_FALSE(f.c->SetTableDistance(900));
  auto held = std::make_shared<CalibrationResult>();
  held->TableDistanceMM = 1000.04;
  held->Status = "ok";
  CoordinatorPeer::setCalibration(*f.c, held);
  ASSERT_TRUE(f.c->SetTableDistance(1005.26));
  EXPECT_EQ(held->TableDistanceMM, 1000.04);  // the handed-out one is unchanged
  EXPECT_EQ(f.c->GetCalibration()->TableDistanceMM, 1005.26);
  EXPECT_EQ(bare(f.c->GetLogs()).back(), "Table distance manually adjusted: 1000.0 → 1005.3 mm");
}

TEST(CoordinatorCalibrate, SavedCalibrationOnlyInItsFrames) {
  Fixture f;
  CalibrationResult cal;
  cal.Status = "ok";
  cal.Message = "Calibrated: table at 1000.0 mm";
  cal.PlaneC = -1;
  cal.PlaneD = 1000;
  cal.TableDistanceMM = cal.MedianZ = 1000;
  ASSERT_FALSE(f.c->SetCalibration(cal));
  EXPECT_EQ(f.c->GetCalibration()->Message, cal.Message);
  EXPECT_EQ(bare(f.c->GetLogs()).back(), "Calibration set by hand: Calibrated: table at 1000.0 mm");

  ASSERT_FALSE(f.c->SetROI(ROI{0.25, 0.25, 0.75, 0.75}));
  zenu::Error err = f.c->SetCalibration(cal);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "calibrated in another frame (whole picture, table whole picture; now x 25–75%, y 25–75% of the "
            "picture, table whole picture): calibrate again");
  EXPECT_FALSE(f.c->GetCalibration());
}

// ---- Measuring and reference frames

TEST(CoordinatorFrames, SetAndDropCalibration) {
  Fixture f;
  EXPECT_FALSE(f.c->SetROI(ROI{0, 0, 1, 1}));
  EXPECT_EQ(f.c->GetROI(), ROI{});
  EXPECT_EQ(bare(f.c->GetLogs()).back(), "Measuring frame: whole picture");

  zenu::Error bad = f.c->SetROI(ROI{0.2, 0.2, 0.24, 0.8});
  ASSERT_TRUE(bad);
  EXPECT_NE(bad.Message().find("outside the picture or narrower than 5%"), std::string::npos);
  EXPECT_EQ(f.c->GetROI(), ROI{});

  // A calibration made in the whole picture: setting it again keeps it, a real frame drops it.
  auto cal = std::make_shared<CalibrationResult>();
  cal->Status = "ok";
  CoordinatorPeer::setCalibration(*f.c, cal);
  ASSERT_FALSE(f.c->SetROI(ROI{}));
  EXPECT_TRUE(f.c->GetCalibration());
  const ROI frame{0.25, 0.25, 0.75, 0.75};
  ASSERT_FALSE(f.c->SetROI(frame));
  EXPECT_EQ(f.c->GetROI(), frame);
  EXPECT_FALSE(f.c->GetCalibration());
  auto lines = bare(f.c->GetLogs());
  EXPECT_EQ(lines[lines.size() - 2], "Measuring frame: x 25–75%, y 25–75% of the picture");
  EXPECT_EQ(lines.back(), "Calibration dropped (made in another frame): calibrate again");
  ASSERT_FALSE(f.c->SetROI(ROI{}));
  EXPECT_FALSE(f.c->GetCalibration());  // not brought back

  // The reference frame.
  CoordinatorPeer::setCalibration(*f.c, cal);
  ASSERT_FALSE(f.c->SetRefROI(ROI{0, 0, 1, 1}));
  EXPECT_TRUE(f.c->GetCalibration());
  EXPECT_EQ(bare(f.c->GetLogs()).back(), "Table read in the measuring frame");
  ASSERT_FALSE(f.c->SetRefROI(frame));
  EXPECT_EQ(f.c->GetRefROI(), frame);
  EXPECT_FALSE(f.c->GetCalibration());
  lines = bare(f.c->GetLogs());
  EXPECT_EQ(lines[lines.size() - 2], "Table read in: x 25–75%, y 25–75% of the picture");
  EXPECT_EQ(lines.back(), "Calibration dropped (table read elsewhere): calibrate again");
  EXPECT_TRUE(f.c->SetRefROI(ROI{-0.1, 0, 0.5, 0.5}));
  EXPECT_EQ(f.c->GetRefROI(), frame);
}

// ---- Measurement entries

TEST(CoordinatorEntries, RefusalsAndBusy) {
  Fixture f;
  for (int delay : {31, -1}) {
    SCOPED_TRACE(delay);
    OrderReply r = f.c->MeasureForOrder("A-1", delay);
    ASSERT_FALSE(r.Res);
    EXPECT_EQ(ErrorCode(r.Res.error()), "invalid_delay");
    EXPECT_EQ(r.Res.error().Message(), "delay must be 0–30 seconds");
    EXPECT_EQ(r.Meta.OrderNumber, "A-1");
    EXPECT_EQ(r.Meta.Delay, delay);
    EXPECT_EQ(r.Meta.TotalTimeMs, 0);  // no clock moved
    EXPECT_FALSE(f.c->GetStatus().Busy);
  }
  EXPECT_EQ(f.c->LastOrder().second, 0u);

  // Not connected, then not calibrated.
  EXPECT_EQ(ErrorCode(f.c->Measure().error()), "not_connected");
  EXPECT_EQ(ErrorCode(f.c->MeasureSteady().error()), "not_connected");
  ASSERT_FALSE(f.connect());
  EXPECT_EQ(ErrorCode(f.c->TryBoxMeasure().error()), "not_calibrated");
  OrderReply nc = f.c->MeasureForOrder("A-2", 0);
  EXPECT_EQ(ErrorCode(nc.Res.error()), "not_calibrated");
  auto [last, count] = f.c->LastOrder();
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(last.Seq, 1u);
  EXPECT_EQ(last.Order, "A-2");
  EXPECT_FALSE(last.Res);

  // An order parked in its delay: the others are told its number.
  auto order = std::async(std::launch::async, [&] { return f.c->MeasureForOrder("B-7", 3); });
  ASSERT_TRUE(f.clock.BlockUntil(2));
  EXPECT_TRUE(f.c->GetStatus().Busy);
  EXPECT_EQ(f.c->Measure().error().Message(), "Still measuring order B-7 — wait for its result");
  OrderReply busy = f.c->MeasureForOrder("C-1", 0);
  EXPECT_EQ(ErrorCode(busy.Res.error()), "busy");
  EXPECT_EQ(f.c->LastOrder().second, 2u);  // the refused one did not count
  // The camera goes on delivering meanwhile, so the live loop keeps it. The
  // machine's clock set back meanwhile does not shorten the order's time.
  f.clock.StepWall(-std::chrono::hours(1));
  for (int i = 0; i < 29; ++i) f.step();
  f.clock.Advance(100ms);
  OrderReply done = order.get();
  EXPECT_EQ(done.Meta.TotalTimeMs, 3000);
  EXPECT_EQ(ErrorCode(done.Res.error()), "not_calibrated");
  EXPECT_TRUE(hasLine(f.c->GetLogs(), "Order B-7: waiting 3 seconds..."));
  EXPECT_FALSE(f.c->GetStatus().Busy);

  // Another entry running: the generic text.
  CoordinatorPeer::holdBusy(*f.c, true);
  EXPECT_EQ(f.c->MeasureSteady().error().Message(), text::Busy);
  CoordinatorPeer::holdBusy(*f.c, false);

  // Suspended comes before everything but the delay check.
  f.c->SetSuspended(true);
  EXPECT_EQ(f.c->MeasureForOrder("D", 0).Res.error(), ErrSuspended);
}

TEST(CoordinatorEntries, ShutdownEndsAnOrdersDelay) {
  Fixture f;
  ASSERT_FALSE(f.connect());
  auto order = std::async(std::launch::async, [&] { return f.c->MeasureForOrder("Q", 30); });
  ASSERT_TRUE(f.clock.BlockUntil(2));
  f.c->Shutdown();
  ASSERT_EQ(order.wait_for(10s), std::future_status::ready);
  OrderReply r = order.get();
  EXPECT_EQ(ErrorCode(r.Res.error()), "not_connected");
}

// ---- Delivery

using Receiver = testing::WebhookReceiver;

MeasurementPtr measured(const testing::Scene& s) {
  const testing::SceneRenderer r(s);
  const testing::Frame fr = r.Render(0);
  testing::Scene table = s;
  table.boxes.clear();
  const testing::Frame tf = testing::SceneRenderer(table).Render(0);
  const CalibrationResult cal = calibrateCloud(tf.cloud, tf.width, tf.height, nullptr, ROI{});
  return std::make_shared<MeasurementResult>(
      measureCloudIR(fr.cloud, fr.infrared, fr.width, fr.height, &cal, nullptr));
}

struct Hooked {
  std::mutex m;
  std::condition_variable cv;
  struct Call {
    std::string order;
    int status;
    zenu::Error err;
  };
  std::vector<Call> calls;
  std::vector<std::thread::id> broadcastThreads;
  std::vector<std::string> broadcastOrders;

  void attach(Coordinator& c) {
    c.SetWebhookResultCallback([this](const std::string& order, int status, const zenu::Error& err) {
      std::lock_guard lk(m);
      calls.push_back({order, status, err});
      cv.notify_all();
    });
    c.SetBroadcastCallback([this](const MeasurementResult&, const OrderMeta* meta) {
      std::lock_guard lk(m);
      broadcastThreads.push_back(std::this_thread::get_id());
      broadcastOrders.push_back(meta ? meta->OrderNumber : "<none>");
    });
  }
  bool waitCalls(size_t n) {
    std::unique_lock lk(m);
    return cv.wait_for(lk, 20s, [&] { return calls.size() >= n; });
  }
};

TEST(CoordinatorDeliver, WebhookOutcomes) {
  const MeasurementPtr ok = measured(boxOnTable(320));
  ASSERT_EQ(ok->Status, "ok") << ok->Message;
  const MeasurementPtr empty = measured(emptyTable(1000, 0, 320));
  ASSERT_EQ(empty->Status, "error");

  struct Case {
    const char* name;
    int status;        // the receiver's answer; 0: nobody listens
    std::string line;  // the log line after the attempt
  };
  const std::vector<Case> cases = {
      {"accepted", 200, "Webhook sent → 200"},
      {"refused", 500, "Webhook failed: HTTP 500"},
      {"closed port", 0, "Webhook error: "},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Fixture f;
    Hooked h;
    h.attach(*f.c);
    std::optional<Receiver> rcv;
    uint16_t port = 1;  // nothing listens there
    if (tc.status != 0) {
      rcv.emplace(tc.status);
      port = rcv->Port();
    }
    f.c->SetDeviceIdentity("bench-pc", "3.3.0", [] { return std::make_pair(std::string("Acme"), int64_t{42}); });
    const std::string url = fmt::format("http://user:secret@127.0.0.1:{}/hook?token=abc123#frag", port);
    f.c->SetWebhook(true, url);
    EXPECT_EQ(bare(f.c->GetLogs()).back(), fmt::format("Webhook enabled: http://127.0.0.1:{}/hook", port));

    // An error result: logged, never broadcast, never posted.
    const OrderMeta meta{.OrderNumber = "ORD-9", .Delay = 0, .TotalTimeMs = 12};
    CoordinatorPeer::deliver(*f.c, empty, &meta);
    EXPECT_TRUE(hasLine(f.c->GetLogs(), "Not measured (ORD-9): " + empty->Message));
    CoordinatorPeer::waitTasks(*f.c);
    EXPECT_TRUE(h.calls.empty());
    EXPECT_TRUE(h.broadcastThreads.empty());

    // An ok result: broadcast on this task, one POST.
    CoordinatorPeer::deliver(*f.c, ok, &meta);
    EXPECT_TRUE(hasLine(f.c->GetLogs(), "Measured (ORD-9): " + ok->Message));
    ASSERT_TRUE(h.waitCalls(1));
    CoordinatorPeer::waitTasks(*f.c);
    {
      std::lock_guard lk(h.m);
      ASSERT_EQ(h.broadcastThreads.size(), 1u);
      EXPECT_EQ(h.broadcastThreads[0], std::this_thread::get_id());
      EXPECT_EQ(h.broadcastOrders[0], "ORD-9");
      ASSERT_EQ(h.calls.size(), 1u);
      EXPECT_EQ(h.calls[0].order, "ORD-9");
      EXPECT_EQ(h.calls[0].status, tc.status);
      EXPECT_EQ(bool(h.calls[0].err), tc.status == 0);
      if (h.calls[0].err) {
        EXPECT_EQ(h.calls[0].err.Message().find("secret"), std::string::npos) << h.calls[0].err;
        EXPECT_EQ(h.calls[0].err.Message().find("abc123"), std::string::npos) << h.calls[0].err;
      }
    }
    if (rcv) {
      ASSERT_EQ(rcv->bodies().size(), 1u);  // no retry
      EXPECT_EQ(rcv->contentTypes()[0], "application/json");
      const std::string body = rcv->bodies()[0];
      EXPECT_NE(body.find(R"("appver":"v3.3.0","company":"Acme","delay":0,"device_id":42,"desktop_name":"bench-pc")"),
                std::string::npos)
          << body;
      EXPECT_NE(body.find(R"("order_number":"ORD-9")"), std::string::npos) << body;
      EXPECT_NE(body.find(R"("status":"ok")"), std::string::npos) << body;
      EXPECT_NE(body.find(R"("total_time_ms":12,"type":"dimension")"), std::string::npos) << body;
      EXPECT_EQ(body.find("\"pcd\""), std::string::npos);
    }
    const auto logs = f.c->GetLogs();
    EXPECT_TRUE(anyContains(logs, tc.line));
    for (const auto& l : logs) {
      EXPECT_EQ(l.find("secret"), std::string::npos) << l;
      EXPECT_EQ(l.find("abc123"), std::string::npos) << l;
      EXPECT_EQ(l.find("user"), std::string::npos) << l;
    }
  }
}

TEST(CoordinatorDeliver, NoWebhookWithoutURLAndPageLabel) {
  const MeasurementPtr ok = measured(boxOnTable(320));
  Fixture f;
  Hooked h;
  h.attach(*f.c);
  f.c->SetWebhook(true, "");
  EXPECT_EQ(bare(f.c->GetLogs()).back(), "Webhook disabled");
  CoordinatorPeer::deliver(*f.c, ok, nullptr);
  EXPECT_TRUE(hasLine(f.c->GetLogs(), "Measured (page): " + ok->Message));
  EXPECT_EQ(CoordinatorPeer::tasksRunning(*f.c), 0u);
  ASSERT_EQ(h.broadcastOrders.size(), 1u);
  EXPECT_EQ(h.broadcastOrders[0], "<none>");

  // The console's measurement posts with an empty order.
  Receiver rcv(200);
  f.c->SetWebhook(true, fmt::format("http://127.0.0.1:{}/hook", rcv.Port()));
  CoordinatorPeer::deliver(*f.c, ok, nullptr);
  ASSERT_TRUE(h.waitCalls(1));
  EXPECT_EQ(h.calls[0].order, "");
  EXPECT_EQ(h.calls[0].status, 200);

  // Disabled with a URL: nothing posted.
  f.c->SetWebhook(false, fmt::format("http://127.0.0.1:{}/hook", rcv.Port()));
  EXPECT_EQ(bare(f.c->GetLogs()).back(), "Webhook disabled");
  CoordinatorPeer::deliver(*f.c, ok, nullptr);
  CoordinatorPeer::waitTasks(*f.c);
  EXPECT_EQ(rcv.bodies().size(), 1u);
}

TEST(CoordinatorLogURL, KeepsSchemeHostAndPathOnly) {
  EXPECT_EQ(logURL("https://u:p@hooks.example.com:8443/a/b?key=1#x"), "https://hooks.example.com:8443/a/b");
  EXPECT_EQ(logURL("http://example.com"), "http://example.com");
  EXPECT_EQ(logURL("not a url"), "(not a valid URL)");
  EXPECT_EQ(logURL("/relative/path"), "(not a valid URL)");
  EXPECT_EQ(logURL(""), "(not a valid URL)");
}

TEST(CoordinatorDeliver, WebhookWithPointCloud) {
  MeasurementResult withCloud = *measured(boxOnTable(320));
  const testing::Frame fr = testing::SceneRenderer(boxOnTable(320)).Render(0);
  withCloud.Cloud = fr.cloud;
  withCloud.CloudWidth = fr.width;
  withCloud.CloudHeight = fr.height;
  const auto ok = std::make_shared<const MeasurementResult>(withCloud);
  Fixture f;
  Hooked h;
  h.attach(*f.c);
  Receiver rcv(201);
  f.c->SetPcdSettings(true, false);
  f.c->SetWebhook(true, fmt::format("http://127.0.0.1:{}/hook", rcv.Port()));
  CoordinatorPeer::deliver(*f.c, ok, nullptr);
  ASSERT_TRUE(h.waitCalls(1));
  EXPECT_EQ(h.calls[0].status, 201);
  ASSERT_EQ(rcv.bodies().size(), 1u);
  EXPECT_NE(rcv.bodies()[0].find(R"("pcd":{"format":"pcd","encoding":"base64","points":)"), std::string::npos);
  EXPECT_TRUE(anyContains(f.c->GetLogs(), "Webhook: PCD included ("));
  EXPECT_TRUE(anyContains(f.c->GetLogs(), "Webhook sent → 201"));

  // A result without a cloud goes without one.
  CoordinatorPeer::deliver(*f.c, measured(boxOnTable(320)), nullptr);
  ASSERT_TRUE(h.waitCalls(2));
  EXPECT_TRUE(hasLine(f.c->GetLogs(), "Webhook: no point cloud to include"));
}

TEST(CoordinatorDeliver, SavesErrorResultsToo) {
  testing::TempDir dir;
  Fixture f;
  EXPECT_TRUE(f.c->SetSaveSettings("relative/folder", false));
  EXPECT_EQ(f.c->GetSaveSettings().first, "");
  ASSERT_FALSE(f.c->SetSaveSettings(dir.path().string(), false));
  EXPECT_EQ(f.c->GetSaveSettings(), std::make_pair(dir.path().string(), false));
  EXPECT_EQ(bare(f.c->GetLogs()).back(), "Saving measurements to " + dir.path().string() + " (point cloud: false)");
  EXPECT_TRUE(f.c->SetSaveDays(3651));
  ASSERT_FALSE(f.c->SetSaveDays(7));
  EXPECT_EQ(f.c->GetSaveDays(), 7);

  const OrderMeta meta{.OrderNumber = "SAVE-1", .Delay = 0, .TotalTimeMs = 5};
  CoordinatorPeer::deliver(*f.c, measured(emptyTable(1000, 0, 320)), &meta);
  CoordinatorPeer::waitTasks(*f.c);
  size_t files = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path())) {
    if (e.path().extension() == ".json") {
      ++files;
      EXPECT_NE(e.path().filename().string().find("SAVE-1"), std::string::npos) << e.path();
    }
  }
  EXPECT_EQ(files, 1u);
}

// ---- Presets and payloads

TEST(CoordinatorPresets, SetGetMatchAndApply) {
  Fixture f;
  EXPECT_EQ(f.c->GetPresets(), PresetSettings{});
  EXPECT_FALSE(f.c->MatchPreset(200, 300, 150).Matched);

  PresetSettings s{.Enabled = true, .TolMM = 20, .Presets = {{"  Carton M ", 200, 300, 150}, {"L", 400, 500, 300}}};
  ASSERT_FALSE(f.c->SetPresets(s));
  EXPECT_EQ(s.Presets[0].Alias, "Carton M");  // trimmed in the caller's list too
  EXPECT_EQ(f.c->GetPresets(), s);
  EXPECT_EQ(bare(f.c->GetLogs()).back(), "Box presets on: 2, within 20 mm");
  const MatchedPreset m = f.c->MatchPreset(205, 290, 160);
  EXPECT_TRUE(m.Matched);
  EXPECT_EQ(m.Alias, "Carton M");
  EXPECT_FALSE(f.c->MatchPreset(205, 290, 171).Matched);

  // A refused set keeps the settings in force.
  PresetSettings bad = s;
  bad.TolMM = 0;
  EXPECT_TRUE(f.c->SetPresets(bad));
  EXPECT_EQ(f.c->GetPresets(), s);

  // Every answer of the entries goes through the presets: a measured box is
  // reported as its carton.
  const MeasurementPtr raw = measured(boxOnTable(320));
  ASSERT_EQ(raw->Status, "ok");
  PresetSettings one{.Enabled = true, .TolMM = 20,
                     .Presets = {{"Box", std::round(raw->WidthMM), std::round(raw->LengthMM),
                                  std::round(raw->HeightMM)}}};
  ASSERT_FALSE(f.c->SetPresets(one));
  const MeasurementPtr applied = CoordinatorPeer::withPreset(*f.c, raw);
  ASSERT_TRUE(applied->Preset);
  EXPECT_EQ(applied->Preset->Alias, "Box");
  EXPECT_EQ(applied->WidthMM, std::round(raw->WidthMM));
  one.Enabled = false;
  ASSERT_FALSE(f.c->SetPresets(one));
  EXPECT_EQ(bare(f.c->GetLogs()).back(), "Box presets off (1 kept)");
  EXPECT_EQ(CoordinatorPeer::withPreset(*f.c, raw), raw);  // the very same result
}

TEST(CoordinatorPayload, ReplyAndMeasurementJSON) {
  Fixture f;
  f.c->SetDeviceIdentity("pc-1", "1.2.3", nullptr);
  const OrderMeta meta{.OrderNumber = "X1", .Delay = 2, .TotalTimeMs = 2100};
  const DimensionJSON busy = f.c->BoxMeasureReply(nullptr, &meta, NewError(code::Busy, std::string(text::Busy)));
  EXPECT_EQ(busy.Status, "error");
  EXPECT_EQ(busy.ErrorCode, "busy");
  EXPECT_EQ(busy.ErrorText, text::Busy);
  EXPECT_EQ(busy.AppVer, "v1.2.3");
  EXPECT_EQ(busy.DesktopName, "pc-1");
  EXPECT_EQ(busy.Company, "");
  EXPECT_FALSE(busy.DeviceID);
  EXPECT_EQ(busy.OrderNumber, "X1");
  EXPECT_EQ(busy.TotalTimeMs, 2100);
  const MeasurementPtr ok = measured(boxOnTable(320));
  const DimensionJSON d = f.c->MeasurementJSON(ok.get(), nullptr, false);
  EXPECT_EQ(d.Status, "ok");
  EXPECT_FALSE(d.PCD);
  EXPECT_EQ(d.Timestamp.substr(d.Timestamp.size() - 6), "+07:00");
}

// ---- Log ring and status

TEST(CoordinatorLog, RingHookAndStatusFromTheHook) {
  Fixture f;
  std::vector<std::string> seen;
  f.c->SetLogHook([&](const std::string& text) {
    seen.push_back(text);
    (void)f.c->GetStatus();  // a hook may read the Coordinator
  });
  for (int i = 1; i <= 31; ++i) CoordinatorPeer::addLog(*f.c, fmt::format("line {}", i));
  const auto logs = f.c->GetLogs();
  ASSERT_EQ(logs.size(), 30u);
  EXPECT_EQ(bare(logs).front(), "line 2");
  EXPECT_EQ(bare(logs).back(), "line 31");
  // 2026-01-02 03:04:05 UTC is 10:04:05 in GMT+7.
  EXPECT_EQ(logs.back(), "[10:04:05] line 31");
  ASSERT_EQ(seen.size(), 31u);
  EXPECT_EQ(seen.back(), "line 31");

  // Setters log through the hook too.
  f.c->SetWebhook(false, "");
  f.c->SetSuspended(true);
  EXPECT_EQ(seen.back(), "Paused: company disabled");
}

TEST(CoordinatorSettings, StoredAndReadBack) {
  Fixture f;
  EXPECT_EQ(f.c->GetFilters(), DefaultFilterConfig());
  FilterConfig fc = DefaultFilterConfig();
  fc.edge_enabled = true;
  f.c->SetFilters(fc);
  EXPECT_EQ(f.c->GetFilters(), fc);
  EXPECT_EQ(f.c->GetPcdSettings(), std::make_pair(false, true));
  f.c->SetPcdSettings(true, false);
  EXPECT_EQ(f.c->GetPcdSettings(), std::make_pair(true, false));
  f.c->SetWebhook(true, "http://h/x");
  EXPECT_EQ(f.c->GetWebhookConfig(), std::make_pair(true, std::string("http://h/x")));
  EXPECT_EQ(f.c->Exposure(), 0);
  EXPECT_FALSE(f.c->exposureSettling(f.clock.Now()));
}

// ---- Concurrency

TEST(CoordinatorConcurrency, ConnectDisconnectShutdownFromSeveralTasks) {
  Fixture f;
  std::atomic<bool> stop{false};
  std::thread ticker([&] {
    while (!stop.load()) {
      if (f.clock.Pending() > 0) f.step();
      std::this_thread::sleep_for(1ms);
    }
  });
  std::vector<std::thread> ts;
  for (int t = 0; t < 3; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 4; ++i) {
        if ((t + i) % 2 == 0) {
          (void)f.c->Connect();
        } else {
          f.c->Disconnect();
        }
        (void)f.c->GetStatus();
      }
    });
  }
  ts.emplace_back([&] {
    // Shut down while the others still connect and disconnect.
    EXPECT_TRUE(Eventually([&] { return f.script->Recorded().openedWidths.size() >= 3; }));
    f.c->Shutdown();
  });
  for (auto& t : ts) t.join();
  stop.store(true);
  ticker.join();
  f.c->Shutdown();
  EXPECT_FALSE(f.c->IsConnected());
  EXPECT_FALSE(f.script->Recorded().running);
  EXPECT_FALSE(f.c->GetStatus().Connected);
}

}  // namespace
}  // namespace zenu::dimension
