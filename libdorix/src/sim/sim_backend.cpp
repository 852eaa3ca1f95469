// The simulated camera as the backend of the Linux build: the scene named by
// DORIX_SIM_SCENARIO, and thread names through pthread. The Windows build has
// its own backend and uses the simulated camera in its tests only.
#include <pthread.h>

#include "libdorix/src/platform.h"
#include "libdorix/src/sim/scenario.h"

namespace libdorix::platform {

std::unique_ptr<Platform> CreateDefaultPlatform() { return sim::PlatformFromEnvironment(); }

void NameCurrentThread(const char* name) { pthread_setname_np(pthread_self(), name); }

}  // namespace libdorix::platform
