// Box dimensioning in the running agent: the one Coordinator, seeded from the
// configuration, its results and live sizes sent to the local WebSocket
// server's clients, its log mirrored to the process log, and both consoles
// attached. The camera is not connected here: the consoles do that.
#pragma once

#include <memory>
#include <string>

#include "agent/dimension/coordinator.h"
#include "agent/lidarui/app.h"
#include "agent/ws_manager.h"

namespace zenu::server {
class Server;
}
namespace zenu::client {
class Client;
}

namespace zenu {

// What setupDimension makes; both live as long as the process.
struct DimensionServices {
  std::shared_ptr<dimension::Coordinator> coordinator;  // never null
  // The lidar bench console, served by the console under /lidar/ (the
  // console holds it weakly).
  std::shared_ptr<lidarui::App> lidar;
};

// Makes the Coordinator with opts (an unset camera library is the carried
// one, an unset executable folder the program's own), applies the
// configuration, sets its hooks and hands it to the console, then makes the
// lidar bench console over it (its timers on opts.clock too).
DimensionServices setupDimension(server::Server& web, wsManager& ws, client::Client& cloud,
                                 dimension::Coordinator::Options opts = {});

// Applies the configuration's dimension keys to c; what does not fit is
// logged and left at the Coordinator's own setting.
void applyDimensionConfig(dimension::Coordinator& c, const config::Config& cfg);

// The local WebSocket server's address for the lidar console while the
// manager's current server runs, else "".
std::string dimensionWSURL(wsManager& ws);

}  // namespace zenu
