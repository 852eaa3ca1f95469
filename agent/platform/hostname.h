// The machine's host name, read once by the cloud client for its calls.
#pragma once

#include <string>

#include "base/error.h"

namespace zenu::platform {

// The name the system gives this machine (the DNS host name on Windows).
Result<std::string> Hostname();

}  // namespace zenu::platform
