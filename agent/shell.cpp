/*
 * Adapts the account-state switch to a Coordinator pointer and runs the ordered shutdown, stopping
 * each service that is present in turn between its two log lines.
 */
#include "agent/shell.h"

#include "agent/applog/applog.h"
#include "agent/dimension/coordinator.h"
#include "agent/server/server.h"

namespace zenu {

void applyAccountState(bool disabled, wsManager& ws, scaleCoordinator& scale, dimension::Coordinator* dim) {
  std::function<void(bool)> setDimension;
  // A null Coordinator leaves setDimension empty, so the overload that takes the callback gets
  // nothing to call.
  if (dim != nullptr) setDimension = [dim](bool suspended) { dim->SetSuspended(suspended); };
  applyAccountState(disabled, ws, scale, setDimension);
}

void shutdownServices(const ShutdownTargets& t) {
  applog::Info("System tray exiting");
  t.cancelRoot();
  if (t.scale != nullptr) t.scale->Shutdown();
  if (t.dimension != nullptr) t.dimension->Shutdown();
  if (t.ws != nullptr) t.ws->Stop();
  // The result is of no use this late: whatever is left is closed anyway.
  if (t.web != nullptr) (void)t.web->Shutdown(kConsoleShutdownLimit);
  applog::Info("ZenuPrint Client stopped");
}

}  // namespace zenu
