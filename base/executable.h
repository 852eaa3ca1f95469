// Where the running program lives: the one helper for the executable's path,
// used for files kept beside it (the camera library, calibrations, updates).
#pragma once

#include <filesystem>

#include "base/error.h"

namespace zenu::fs {

// The running executable's full path (/proc/self/exe here, GetModuleFileNameW on Windows).
Result<std::filesystem::path> ExecutablePath();
// The folder holding the running executable.
Result<std::filesystem::path> ExecutableDir();

}  // namespace zenu::fs
