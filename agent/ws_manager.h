// Owns the lifetime of the local WebSocket server. A server runs once, so every
// start makes a new one; the manager keeps the callbacks other parts of the
// shell registered and gives them to each new server, tells the console which
// server is current, and keeps the server off while the account is disabled.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "agent/config/config.h"
#include "agent/wsserver/wsserver.h"
#include "base/task_group.h"

namespace zenu {

class wsManager {
 public:
  struct Status {
    bool running = false;
    bool healthy = false;
    int64_t port = 0;
    int connections = 0;
  };
  // Tells the console the current server (null: none).
  using SetWSServerFunc = std::function<void(std::shared_ptr<wsserver::Server>)>;
  // Makes a server for a port; the tasks group owns its box-measure tasks.
  using ServerFactory = std::function<std::shared_ptr<wsserver::Server>(int port, TaskGroup& tasks)>;
  using ConfigFunc = std::function<config::Config()>;

  // Unset functions default to: no console, servers built from the
  // configuration (server_url, ws_allowed_origins) printing on the local
  // printers, and config::Get.
  explicit wsManager(SetWSServerFunc setWSServer = nullptr, ServerFactory make = nullptr,
                     ConfigFunc getConfig = nullptr);
  // Stops the server and waits for its tasks.
  ~wsManager();
  wsManager(const wsManager&) = delete;
  wsManager& operator=(const wsManager&) = delete;

  void Start(int port);
  void Stop();
  void Suspend();
  void Resume();
  std::shared_ptr<wsserver::Server> Server();

  void SetScaleSubChangeCallback(wsserver::SubChangeFunc f);
  void SetBoxMeasureHandler(wsserver::BoxMeasureFunc f);
  void SetBoxLiveSubChangeCallback(wsserver::SubChangeFunc f);

  Status WSStatus();

 private:
  // Both return the replaced server, to be released once mu_ is unlocked
  // (its destructor waits for its threads).
  std::shared_ptr<wsserver::Server> startLocked(int port);
  std::shared_ptr<wsserver::Server> stopLocked();

  std::mutex mu_;
  std::shared_ptr<wsserver::Server> server_;
  SetWSServerFunc web_;
  ServerFactory make_;
  ConfigFunc getConfig_;
  wsserver::SubChangeFunc scaleSubChanged_;
  wsserver::BoxMeasureFunc boxMeasureHandler_;
  wsserver::SubChangeFunc boxLiveSubChanged_;
  bool suspended_ = false;
  TaskGroup tasks_;  // each server's Start, and the box-measure tasks
};

std::unique_ptr<wsManager> newWSManager(wsManager::SetWSServerFunc setWSServer);

}  // namespace zenu
