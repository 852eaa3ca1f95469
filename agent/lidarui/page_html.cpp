// The console's page, carried in the program and sent unchanged.
#include "agent/lidarui/app.h"
#include "agent/lidarui/page/page.h"

namespace zenu::lidarui {

std::string App::pageHTML() const { return std::string(page::Index()); }

}  // namespace zenu::lidarui
