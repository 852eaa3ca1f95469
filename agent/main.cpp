// ZenuPrint: the tray agent's entry point. Starts the services in a fixed
// order, wires them together and hands the main thread to the tray.
#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <memory>
#include <mutex>

#include "agent/applog/applog.h"
#include "agent/autostart/autostart.h"
#include "agent/client/client.h"
#include "agent/client/cloud_ws.h"
#include "agent/client/commands.h"
#include "agent/config/config.h"
#include "agent/dimension/coordinator.h"
#include "agent/dimension_setup.h"
#include "agent/errreport/errreport.h"
#include "agent/instance/console_port.h"
#include "agent/instance/instance.h"
#include "agent/jobs/pipeline.h"
#include "agent/scale/scale.h"
#include "agent/scale_coordinator.h"
#include "agent/server/server.h"
#include "agent/shell.h"
#include "agent/tray/tray.h"
#include "agent/updater/updater.h"
#include "agent/ws_manager.h"
#include "base/context.h"
#include "base/file.h"
#include "base/log.h"
#include "base/task_group.h"

namespace {

using namespace zenu;

constexpr const char* kClientVersion = client::ClientVersion;

// Ends the process without running static destructors under live tasks.
[[noreturn]] void exitProcess(int code) {
  log::Flush();
  _exit(code);
}

// SIGINT and SIGTERM only cancel the root context; later ones are absorbed.
void startSignalWaiter(TaskGroup& tasks, const sigset_t& set, CancelFunc cancelRoot) {
  tasks.Go("signal waiter", [set, cancelRoot] {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) return;
    applog::Info("Shutdown signal received");
    cancelRoot();
    for (;;) {
      if (sigwait(&set, &sig) != 0) return;
    }
  });
}

// Error reporting, when an address is built in.
void initSentry() {
  if (std::string_view(client::SentryDSN).empty()) return;
  errreport::Options o;
  o.dsn = client::SentryDSN;
  o.release = std::string("zenuprint-client@") + client::ClientVersion;
  o.enableTracing = true;
  o.tracesSampleRate = 0.1;
  if (Error err = errreport::Init(std::move(o))) {
    applog::Warn("Sentry initialization failed: {}", err);
    return;
  }
  applog::Info("Sentry initialized");
}

// A panic in a task of this group is reported, flushed for up to 2 s, and
// ends only that task, quietly; the process goes on.
void reportPanic(const std::string&, const std::string& what) {
  if (errreport::Client* c = errreport::Current()) {
    c->CapturePanic(what);
    c->Flush(std::chrono::seconds(2));
  }
}

void safeGo(TaskGroup& guarded, std::string name, std::function<void()> fn) {
  guarded.Go(std::move(name), std::move(fn));
}

// The update offer in the tray, the tray's check item, the periodic checks
// and the server's forced update.
void setupUpdater(TaskGroup& tasks, updater::Updater& up, client::Client& cloud) {
  up.SetCallback([&up](const std::string& version) {
    tray::ShowUpdateAvailable(version, [&up, version] {
      applog::Info("Applying update to version {}", version);
      if (Error err = up.ApplyUpdate()) applog::Error("Failed to apply update: {}", err);
    });
  });
  tray::SetCheckUpdateCallback([&up] {
    applog::Info("Manual update check triggered from tray");
    up.CheckNow();
  });
  tasks.Go("updater", [&up] { up.Start(); });
  cloud.SetForceUpdateCallback([&up] {
    applog::Warn("Server requested force update — applying now");
    if (Error err = up.ApplyUpdate()) applog::Error("Failed to apply forced update: {}", err);
  });
}

}  // namespace

int main() {
  // Signals are taken by the waiter task alone: block them before any thread starts.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  // Every line carries its GMT+7 time; until the log is open, standard error only.
  log::SetOutput(std::make_shared<log::GMT7Writer>(log::StderrWriter()));
  log::SetFlushHook(&applog::FlushFile);
  log::Print("[INFO]  ZenuPrint Client starting...");

  // One agent per machine: a second start hands over and ends with code 0.
  if (!instance::Lock()) instance::ShowAlreadyRunning();

  // Hand-overs open the dashboard. Its address is set first, so one that
  // arrives during start-up does not open an empty address.
  TaskGroup tasks;
  const int consolePort = instance::ConsolePort();
  const std::string dashboardURL = fmt::format("http://localhost:{}", consolePort);
  tray::SetDashboardURL(dashboardURL);
  tasks.Go("instance listener", [] { instance::ListenForCommands([] { tray::OpenDashboard(); }); });

  // Configuration: without it the agent cannot run.
  if (Error err = config::Init()) {
    log::Fatal(fmt::format("[ERROR] Failed to initialize config: {}", err));
  }

  // Log folder, then the ring (and its file) before standard error.
  std::filesystem::path home;
  if (auto h = fs::HomeDir()) home = *h;
  applog::Init(home / ".zenuprint" / "logs");
  log::SetOutput(std::make_shared<log::GMT7Writer>(std::make_shared<log::FanOut>(
      std::vector<std::shared_ptr<log::Writer>>{applog::RingWriter(), log::StderrWriter()})));

  // The version line, naming the log file.
  applog::Info("ZenuPrint Client v{} — log file: {}", kClientVersion, applog::LogFilePath().string());
  initSentry();

  // First run (no API key): start on login.
  const bool firstRun = !config::IsConfigured();
  if (firstRun) {
    if (Error err = autostart::Enable()) {
      applog::Warn("Failed to enable auto-start: {}", err);
    } else {
      applog::Info("Auto-start enabled for first run");
    }
  }

  // The cloud client (it reads the account state from the configuration)
  // with its print-job pipeline and the job store in ~/.zenuprint/queue.
  // Neither is ever destroyed: the process ends with _exit.
  auto pipeline = std::make_unique<jobs::Pipeline>(jobs::Pipeline::Options{});
  client::Options clientOpts;
  pipeline->InstallHooks(clientOpts.hooks);
  // The cloud WebSocket and the remote commands work on the client; their
  // hooks run only once Run has started, after `cloudClient` is set.
  client::Client* cloudClient = nullptr;
  clientOpts.hooks.wsLoop = [&cloudClient](const Context& ctx) { client::wsLoop(*cloudClient, ctx); };
  clientOpts.hooks.executeCommands = [&cloudClient](const std::vector<client::RemoteCmd>& cmds,
                                                    const config::Config& cfg) {
    client::executeCommands(*cloudClient, cmds, cfg);
  };
  clientOpts.hooks.collectPrintQueue = [] { return client::collectPrintQueue(); };
  std::unique_ptr<client::Client> cloud = client::New(std::move(clientOpts));
  cloudClient = cloud.get();
  pipeline->Attach(*cloud);
  std::unique_ptr<updater::Updater> updates = updater::New();

  // The web console (its pages are parsed here).
  auto webResult = server::New(fmt::format("127.0.0.1:{}", consolePort), cloud.get(), updates.get());
  if (!webResult) log::Fatal(fmt::format("Failed to create web server: {}", webResult.error()));
  server::Server* web = webResult->release();  // lives as long as the process

  // The account state the client read from the configuration, fixed for start-up.
  const bool accountDisabled = cloud->IsAccountDisabled();
  if (accountDisabled) {
    applog::Warn("Company is disabled — printing, WebSocket, scale and dimension paused until the server re-enables it");
  }

  // The local WebSocket server, which the console follows.
  auto ws = newWSManager([web](std::shared_ptr<wsserver::Server> s) { web->SetWSServer(std::move(s)); });
  if (accountDisabled) ws->Suspend();
  web->SetWSChangeCallback([&ws](bool enabled, int port) {
    if (enabled) {
      applog::Info("Starting WebSocket server on port {}", port);
      ws->Start(port);
    } else {
      applog::Info("Stopping WebSocket server");
      ws->Stop();
    }
  });
  const config::Config cfg = config::Get();
  if (cfg.WSEnabled && !accountDisabled) {
    applog::Info("Starting WebSocket server on port {}", cfg.WSPort);
    ws->Start(static_cast<int>(cfg.WSPort));
  }

  // Root context and the signal waiter.
  auto [rootCtx, cancelRoot] = WithCancel(Context::Background());
  startSignalWaiter(tasks, signals, cancelRoot);

  // The console's port is bound here, so that a dashboard opened at start
  // finds it listening; it serves on a task of its own. The agent runs on
  // without it.
  if (Error err = web->Listen()) {
    applog::Error("Web server error: {}", err);
  } else {
    tasks.Go("web server", [web] {
      if (Error serveErr = web->Start()) applog::Error("Web server error: {}", serveErr);
    });
  }

  setupUpdater(tasks, *updates, *cloud);

  // The tray shows the client's status; the heavy heartbeat reports the
  // local WebSocket server.
  cloud->SetStatusCallback([](bool connected, const std::string& message) { tray::SetStatus(connected, message); });
  cloud->SetWSStatusGetter([&ws] {
    wsManager::Status s = ws->WSStatus();
    return client::WSStatus{s.running, s.healthy, s.port, s.connections};
  });

  // The scale and its coordinator, before the client's loop reads what they
  // hand it. Suspended first when the account is disabled, so Setup makes no
  // connect attempt.
  auto scaleDevice = std::make_shared<scale::Scale>();
  auto scales = newScaleCoordinator(*scaleDevice, *ws, *cloud);
  if (accountDisabled) scales->Suspend();
  scales->Setup(rootCtx, ScaleConsole{
                             .SetScale = [web, scaleDevice](scale::Scale*) { web->SetScale(scaleDevice); },
                             .SetScaleConnectCallback =
                                 [web](std::function<void()> cb) { web->SetScaleConnectCallback(std::move(cb)); },
                         });

  // Box dimensioning and the lidar console; the camera waits for a console.
  DimensionServices dimensionServices = setupDimension(*web, *ws, *cloud);
  std::shared_ptr<dimension::Coordinator> dim = dimensionServices.coordinator;
  if (dim != nullptr) {
    dim->SetSuspended(accountDisabled);
    cloud->SetDimensionStatusGetter([dim] { return client::DimensionStatus{.Connected = dim->IsConnected()}; });
  }

  // Account changes pause and resume the local server, the scale and the camera.
  cloud->SetAccountDisabledCallback(
      [&ws, &scales, dim](bool disabled) { applyAccountState(disabled, *ws, *scales, dim.get()); });

  // The client's main loop, until the root context ends.
  TaskGroup guarded(&reportPanic);
  safeGo(guarded, "cloud client", [&cloud, ctx = rootCtx] { cloud->Run(ctx); });

  // The tray takes the main thread until Quit or the end of the session;
  // its exit hook is the shutdown function.
  // The ready hook runs on a task of its own, and an early end of the session
  // runs the exit hook at once: a ready line that has not come before the
  // shutdown does not come after it.
  std::mutex lifecycleMu;
  bool stopping = false;
  auto shutdown = [&, cancelRoot, dim, web] {
    std::lock_guard lk(lifecycleMu);
    stopping = true;
    shutdownServices(ShutdownTargets{
        .cancelRoot = cancelRoot, .scale = scales.get(), .dimension = dim.get(), .ws = ws.get(), .web = web});
  };
  auto ready = [&, dashboardURL] {
    std::lock_guard lk(lifecycleMu);
    if (!stopping) applog::Info("System tray ready — web UI at {}", dashboardURL);
  };
  tray::Start(dashboardURL, firstRun, ready, shutdown);

  // After the tray: end what is left and release the lock.
  cancelRoot();
  instance::Unlock();
  exitProcess(0);
}
