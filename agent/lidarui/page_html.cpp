// The console's page. Placeholder until the page lands.
#include "agent/lidarui/app.h"

namespace zenu::lidarui {

std::string App::pageHTML() const {
  return "<!doctype html><meta charset=\"utf-8\"><title>ZenuLidar</title>\n";
}

}  // namespace zenu::lidarui
