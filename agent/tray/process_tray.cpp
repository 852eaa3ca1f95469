// The process's one tray: the platform backend, start-on-login through package
// autostart, the browser and the carried icon.
#include "agent/autostart/autostart.h"
#include "agent/tray/tray.h"
#include "base/process.h"
#include "zenu_tray_icon.h"

namespace zenu::tray {

Error openBrowser(const std::string& url) {
#ifdef _WIN32
  return proc::StartDetached({"cmd", "/c", "start", url});
#else
  return proc::StartDetached({"xdg-open", url});
#endif
}

Deps DefaultDeps() {
  return Deps{
      .isAutoStartEnabled = [] { return autostart::IsEnabled(); },
      .enableAutoStart = [] { return autostart::Enable(); },
      .disableAutoStart = [] { return autostart::Disable(); },
      .openURL = openBrowser,
      .icon = icon::TrayIcon(),
  };
}

namespace {
Tray& process() {
  // Leaked: SetStatus and the others may be called by tasks until the process ends.
  static Tray* t = new Tray(*NewPlatformBackend().release(), DefaultDeps());
  return *t;
}
}  // namespace

void Start(std::string dashboardURL, bool openDashboardOnReady, std::function<void()> onReady,
           std::function<void()> onExit) {
  process().Start(std::move(dashboardURL), openDashboardOnReady, std::move(onReady),
                  std::move(onExit));
}
void SetDashboardURL(std::string url) { process().SetDashboardURL(std::move(url)); }
void SetStatus(bool connected, const std::string& message) { process().SetStatus(connected, message); }
void ShowUpdateAvailable(const std::string& version, std::function<void()> action) {
  process().ShowUpdateAvailable(version, std::move(action));
}
void SetCheckUpdateCallback(std::function<void()> fn) { process().SetCheckUpdateCallback(std::move(fn)); }
void OpenDashboard() { process().OpenDashboard(); }

}  // namespace zenu::tray
