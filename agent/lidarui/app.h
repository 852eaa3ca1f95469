// The lidar bench console: the operator's tool for setting up and trying the
// depth camera (connect, measuring frame, table check, box calibration, bench
// and order measurements). One HTTP handler with its own page, a small JSON
// API and a live WebSocket, all over the dimension Coordinator.
//
// Camera actions block for seconds; the web console runs the routes on its
// worker pool, so the state and log routes keep answering meanwhile.
#pragma once

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/dimension/coordinator.h"
#include "agent/dimension/roi.h"
#include "agent/lidarui/messages.h"
#include "agent/server/server.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/net/server.h"
#include "base/task_group.h"

namespace zenu::lidarui {

// Given to New, kept unchanged.
struct Options {
  std::filesystem::path Dir;  // the console's state files; created at start
  std::string Name;           // product name shown by the page
  std::string Version;        // version shown by the page
  bool Embedded = false;      // shown inside the web console (the page drops its header)
  // The local WebSocket server's address for the page's order tests; empty
  // while that server is off. Unset: the state record says null.
  std::function<std::string()> WSURL;
  bool Commands = false;        // the page sends real order commands over that socket
  std::string DefaultLang;      // language when the viewer names none
  bool AutoStart = false;       // run the reconnect loop
  Clock* clock = nullptr;       // log times and the loops' timers; null: the real clock
};

// The console's modes.
inline constexpr std::string_view kModeIdle = "idle";
inline constexpr std::string_view kModeSetup = "setup";
inline constexpr std::string_view kModeRun = "run";

// The only camera model the console knows.
inline constexpr std::string_view kModel = "ZNL18";

// The saved box calibration (calibration.json): the calibration without its
// points, and the local time it was saved ("2026-12-14 09:05").
struct SavedCalibration {
  dimension::CalibrationResult Cal;
  std::string Saved;
};

// The measurement picture and its outlines (for the height and 3-D views).
struct ViewParts {
  std::string picture;                                  // empty: none
  std::optional<std::array<std::array<double, 2>, 4>> rect;  // top outline, picture points
  std::optional<std::array<std::array<double, 3>, 8>> box;   // box corners, mm
};

class App : public std::enable_shared_from_this<App> {
 public:
  // Use New.
  App(std::shared_ptr<dimension::Coordinator> coord, Options opt);
  // Raises stop and joins every task of the console.
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The routes, paths after "/lidar": plain requests and the upgrade of
  // /api/live. What the web console's SetLidarPage stores; it holds the App
  // weakly and answers 404 once the App is gone.
  std::shared_ptr<const server::LidarPage> Handler();

  // The plain-request half of Handler, for callers that route themselves.
  net::Response ServeHTTP(const net::Request& r);

  // The operator log (read side for tests and the logs route).
  const OperatorLog& Log() const { return log_; }

  // Appends one entry to the operator log.
  template <class... A>
  void logf(std::string key, A&&... args) {
    log_.logf(std::move(key), std::forward<A>(args)...);
  }

  std::string mode() const;

 private:
  friend std::shared_ptr<App> New(std::shared_ptr<dimension::Coordinator> coord, Options opt);
  friend struct AppPeer;  // tests

  // ---- Start-up (New's steps before the loops).
  void init();

  // ---- Routes (app.cpp).
  net::Response route(const net::Request& r);
  net::Response page() const;
  // The live loop's frame rate.
  double liveFPS() const;
  net::Response handleState();
  net::Response handleLogs(const net::Request& r);
  net::Response handleConnect(const net::Request& r);
  net::Response handleDisconnect();
  net::Response setFrame(const net::Request& r, bool ref);
  net::Response handleTable(const net::Request& r);
  net::Response handleBoxcal(const net::Request& r);
  net::Response handleRun(const net::Request& r);
  net::Response handleSetup();
  net::Response handleUseSaved(const net::Request& r);
  net::Response handleMeasure(const net::Request& r);
  net::Response handleOrders();
  net::Response handleOrdered(const net::Request& r);
  net::Response handleView();
  net::Response handleSave(const net::Request& r);

  // Connects (automatic: the reconnect loop's attempt). The Coordinator's
  // error when the camera could not be connected.
  Error connect(bool automatic);
  // Applies calibration.json; not found, or the Coordinator's refusal.
  Error useSaved();
  void startRun();
  // The measurement record of a raw result, remembered for view and save.
  std::string showMeasurement(const dimension::MeasurementPtr& res, const dimension::CalibrationPtr& cal,
                              const std::string& order, std::string_view lang,
                              const std::optional<std::string>& reply);
  // Writes calibration.json from the calibration in force.
  Error saveCalibration(const dimension::CalibrationResult& cal);
  void clearPoses();
  std::string lang(const net::Request& r) const;
  net::Response fail(const msg& m, std::string_view lang) const;

  // ---- The page's HTML (page_html.cpp, replaced by the page's own build).
  std::string pageHTML() const;

  // ---- Seams of the live half (loops.cpp): the preview and reconnect loops,
  // the live socket and the live subscription.
  struct Loops;
  struct LoopsDeleter {
    void operator()(Loops* l) const;
  };
  // Makes the live half's state (from the constructor).
  void makeLoops();
  // Starts the preview loop, and the reconnect loop when AutoStart is set.
  void startLoops();
  // The reconnect loop.
  void autoLoop();
  // Registers onFrame as the Coordinator's frame hook (on every successful
  // connect), and removes it (on disconnect).
  void hookFrames();
  void unhookFrames();
  // Logs the Coordinator's webhook results while the App lives.
  void hookWebhookResults();
  // The live socket at /api/live.
  std::shared_ptr<net::WsEvents> serveLive(std::shared_ptr<net::WsConn> c, const net::Request& r);
  // Subscribes to live sizes while in run mode with a viewer; unsubscribes otherwise.
  void updateLive();
  // The measurement picture and its outlines.
  ViewParts measurementView(const dimension::MeasurementResult& res, const dimension::CalibrationResult* cal);

  std::shared_ptr<dimension::Coordinator> coord_;
  const Options opt_;
  Clock& clock_;
  OperatorLog log_;

  mutable std::mutex mu_;  // before the Coordinator's locks
  std::string mode_{kModeIdle};
  std::array<double, 3> box_{};
  std::array<dimension::MeasurementPtr, 2> poses_;
  dimension::MeasurementPtr snap_;
  dimension::CalibrationPtr snapCal_;
  std::string snapOrder_;
  std::shared_ptr<const std::string> snapView_;
  std::string live_;  // the last live status record as JSON; empty: none
  bool manualOff_ = false;
  bool autoQuiet_ = false;

  std::mutex connectMu_;  // one connection attempt at a time; before mu_
  // Ends the console's loops; raised by the destructor.
  std::pair<Context, CancelFunc> stopPair_ = WithCancel(Context::Background());
  Context& stop_ = stopPair_.first;
  CancelFunc& raiseStop_ = stopPair_.second;

  std::unique_ptr<Loops, LoopsDeleter> loops_;
  TaskGroup tasks_;  // last: joined before the rest goes
};

// Makes the console: state folder, saved frames, webhook result log, "ready",
// then the loops.
std::shared_ptr<App> New(std::shared_ptr<dimension::Coordinator> coord, Options opt);

// missing file: the zero frame; a read error as it is; a file that does not
// parse or fails the frame check: "<path>: <cause>".
Result<dimension::ROI> LoadROI(const std::filesystem::path& path);
// Writes a frame that is neither zero nor whole (making the folder); deletes
// the file otherwise (a missing file is no error).
Error SaveROI(const std::filesystem::path& path, const dimension::ROI& frame);

// calibration.json: none when missing, unreadable, not JSON, without
// calibration keys, without a box correction, or failing the checks applied
// to calibrations read from disk.
std::optional<SavedCalibration> LoadSavedCalibration(const std::filesystem::path& path);

// Both size triples sorted ascending differ by at most 0.5 mm in each place.
bool sameBox(std::array<double, 3> a, std::array<double, 3> b);

// The route guard: a loopback Host on every route (403 "forbidden"); on the
// guarded routes POST (405 "POST only") and an Origin absent or the Host's own.
// None when the request may pass.
std::optional<net::Response> localPage(const net::Request& r, bool guarded);

}  // namespace zenu::lidarui
