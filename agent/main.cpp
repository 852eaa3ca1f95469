// ZenuPrint: the tray agent's entry point.
#include <csignal>
#include <memory>

#include "agent/applog/applog.h"
#include "agent/config/config.h"
#include "agent/ws_manager.h"
#include "base/context.h"
#include "base/log.h"

int main() {
  using namespace zenu;
  log::SetOutput(std::make_shared<log::GMT7Writer>(log::StderrWriter()));
  log::Print("[INFO]  ZenuPrint Client starting...");
  if (Error e = config::Init()) log::Fatal(fmt::format("[ERROR] Failed to initialize config: {}", e));

  config::Config cfg = config::Get();
  auto ws = newWSManager(nullptr);
  if (cfg.AccountDisabled) ws->Suspend();
  if (cfg.WSEnabled && !cfg.AccountDisabled) {
    applog::Info("Starting WebSocket server on port {}", cfg.WSPort);
    ws->Start(static_cast<int>(cfg.WSPort));
  }

  // Stand-in for the tray's loop until it lands: run until the session ends.
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, s);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  int sig = 0;
  sigwait(&set, &sig);
  ws->Stop();
  return 0;
}
