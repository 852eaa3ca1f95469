// A scene's box read from JSON, the one way for a scenario file and for a
// run-time command. Apart from scenario.h so that only the sources that read
// JSON need its headers.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

#include "libdorix/src/sim/raw_frames.h"

namespace libdorix::sim {

// A scene's box object {"length", "width", "height", "a", "b", "yaw_deg"}
// (mm and degrees, each optional, sizes positive); `at` names it in the
// reason std::runtime_error gives when it is refused.
TableBox TableBoxOf(const nlohmann::json& box, const std::string& at);

}  // namespace libdorix::sim
