// The shell's two switches over the running services: the account-state
// switch (the cloud client's account callback) and the ordered shutdown (the
// tray's exit hook). Both take the services as arguments, so that they run in
// a test's process as in the program's.
#pragma once

#include "agent/scale_coordinator.h"
#include "agent/ws_manager.h"
#include "base/context.h"

namespace zenu::dimension {
class Coordinator;
}
namespace zenu::server {
class Server;
}

namespace zenu {

// Disabled suspends the local WebSocket server, then the scale; enabled
// resumes them in the same order; then the Coordinator, when there is one,
// follows the flag.
void applyAccountState(bool disabled, wsManager& ws, scaleCoordinator& scale, dimension::Coordinator* dim);

// What the shutdown stops; an absent Coordinator or console is skipped.
struct ShutdownTargets {
  CancelFunc cancelRoot;
  scaleCoordinator* scale = nullptr;
  dimension::Coordinator* dimension = nullptr;
  wsManager* ws = nullptr;
  server::Server* web = nullptr;
};

// How long the console's responses in progress may take to go out at
// shutdown, on the console's own clock.
inline constexpr auto kConsoleShutdownLimit = std::chrono::seconds(5);

// The ordered shutdown: "System tray exiting", the root context cancelled,
// the scale, the camera, the local WebSocket server, the console (responses
// in progress get kConsoleShutdownLimit; upgraded connections such as live
// feeds are not waited for), then "ZenuPrint Client stopped".
void shutdownServices(const ShutdownTargets& t);

}  // namespace zenu
