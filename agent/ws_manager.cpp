/*
 * Keeps at most one current WebSocket server under mu_: Start and Resume replace it with a new one
 * from the factory, and Stop and Suspend remove it. While suspended_ is set, Start does nothing.
 * Each new server gets the callbacks registered so far, is announced through web_, and runs its
 * blocking Start on tasks_. Replaced servers come back from startLocked and stopLocked into a
 * local that the callers declare before taking the lock, so they are destroyed only after mu_ is
 * released.
 */
#include "agent/ws_manager.h"

#include "agent/applog/applog.h"

namespace zenu {

namespace {

// Reads the configuration on each call, so every new server picks up the current server URL and,
// only when set, the allowed origins.
std::shared_ptr<wsserver::Server> fromConfig(int port, TaskGroup& tasks) {
  config::Config c = config::Get();
  wsserver::Options o;
  o.ServerURL = c.ServerURL;
  if (c.WSAllowedOrigins) o.AllowedOrigins = *c.WSAllowedOrigins;
  o.tasks = &tasks;
  return wsserver::Server::New(port, std::move(o));
}

}  // namespace

wsManager::wsManager(SetWSServerFunc setWSServer, ServerFactory make, ConfigFunc getConfig)
    : web_(std::move(setWSServer)),
      make_(make ? std::move(make) : ServerFactory(fromConfig)),
      getConfig_(getConfig ? std::move(getConfig) : ConfigFunc(config::Get)) {}

// Stop ends the current server so its Start task can return; only then can Wait on tasks_
// complete.
wsManager::~wsManager() {
  Stop();
  tasks_.Wait();
}

std::unique_ptr<wsManager> newWSManager(wsManager::SetWSServerFunc setWSServer) {
  return std::make_unique<wsManager>(std::move(setWSServer));
}

void wsManager::Start(int port) {
  std::shared_ptr<wsserver::Server> old;
  {
    std::lock_guard lk(mu_);
    if (suspended_) {
      applog::Info("WebSocket server stays off: company disabled");
      return;
    }
    old = startLocked(port);
  }
}

void wsManager::Stop() {
  std::shared_ptr<wsserver::Server> old;
  std::lock_guard lk(mu_);
  old = stopLocked();
}

void wsManager::Suspend() {
  std::shared_ptr<wsserver::Server> old;
  std::lock_guard lk(mu_);
  suspended_ = true;
  old = stopLocked();
}

void wsManager::Resume() {
  std::shared_ptr<wsserver::Server> old;
  std::lock_guard lk(mu_);
  if (!suspended_) return;
  suspended_ = false;
  // The port comes from the configuration at resume time, not from the last Start; with WSEnabled
  // off the manager is resumed but no server runs.
  config::Config c = getConfig_();
  if (c.WSEnabled) {
    applog::Info("Starting WebSocket server on port {}", c.WSPort);
    old = startLocked(static_cast<int>(c.WSPort));
  }
}

std::shared_ptr<wsserver::Server> wsManager::Server() {
  std::lock_guard lk(mu_);
  return server_;
}

void wsManager::SetScaleSubChangeCallback(wsserver::SubChangeFunc f) {
  std::lock_guard lk(mu_);
  scaleSubChanged_ = f;
  if (server_) server_->SetScaleSubChangeCallback(std::move(f));
}

void wsManager::SetBoxMeasureHandler(wsserver::BoxMeasureFunc f) {
  std::lock_guard lk(mu_);
  boxMeasureHandler_ = f;
  if (server_) server_->SetBoxMeasureHandler(std::move(f));
}

void wsManager::SetBoxLiveSubChangeCallback(wsserver::SubChangeFunc f) {
  std::lock_guard lk(mu_);
  boxLiveSubChanged_ = f;
  if (server_) server_->SetBoxLiveSubChangeCallback(std::move(f));
}

wsManager::Status wsManager::WSStatus() {
  std::lock_guard lk(mu_);
  if (!server_) return {};
  // The port reported is the configured one, not the server's bound port: a server started on port
  // 0 still reports WSPort.
  return {server_->IsRunning(), server_->IsHealthy(), getConfig_().WSPort, server_->ConnectionCount()};
}

std::shared_ptr<wsserver::Server> wsManager::startLocked(int port) {
  // The old server is stopped before the new one is made, so the new one can bind the same port.
  std::shared_ptr<wsserver::Server> old = server_;
  if (old) old->Stop();
  auto s = make_(port, tasks_);
  server_ = s;
  if (scaleSubChanged_) s->SetScaleSubChangeCallback(scaleSubChanged_);
  if (boxMeasureHandler_) s->SetBoxMeasureHandler(boxMeasureHandler_);
  if (boxLiveSubChanged_) s->SetBoxLiveSubChangeCallback(boxLiveSubChanged_);
  // The console is told only about the new server; on a restart it never sees null in between.
  if (web_) web_(s);
  // s is captured by value, so the task keeps the server alive until Start returns, even after
  // server_ has moved on. A Start failure, such as a port in use, is only logged, and the server
  // stays current.
  tasks_.Go("websocket server", [s] {
    if (Error e = s->Start()) applog::Error("WebSocket server error: {}", e);
  });
  return old;
}

// The console is told null only when a server was actually removed, so stopping with no server
// sends no notification.
std::shared_ptr<wsserver::Server> wsManager::stopLocked() {
  std::shared_ptr<wsserver::Server> old = std::move(server_);
  server_.reset();
  if (old) {
    old->Stop();
    if (web_) web_(nullptr);
  }
  return old;
}

}  // namespace zenu
