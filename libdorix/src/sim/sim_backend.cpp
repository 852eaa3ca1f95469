// The simulated camera as the backend of the Linux build: the scene named by
// DORIX_SIM_SCENARIO, commands from the file named by DORIX_SIM_CONTROL, and
// thread names through pthread. The Windows build has its own backend and uses
// the simulated camera in its tests only.
#include <pthread.h>

#include <cstdlib>

#include "libdorix/src/platform.h"
#include "libdorix/src/sim/scenario.h"
#include "libdorix/src/sim/sim_control.h"

namespace libdorix::platform {

std::unique_ptr<Platform> CreateDefaultPlatform() {
  const char* control = std::getenv("DORIX_SIM_CONTROL");
  if (!control || !*control) return sim::PlatformFromEnvironment();
  return sim::WithControlFile(sim::SceneFromEnvironment(), control);
}

void NameCurrentThread(const char* name) { pthread_setname_np(pthread_self(), name); }

}  // namespace libdorix::platform
