/*
 * Keeps the tray menu as a model behind a mutex and lets a backend draw it and run the loop. Start
 * stores the address and hooks, then blocks in the backend's Run. The backend calls Ready, which
 * builds the menu and starts a click-loop task, and Exit, which runs the exit hook. Clicks arrive
 * on any thread through Clicked, wait in a channel and are handled one at a time on that task. The
 * public setters change items only once the menu exists, and each change asks the backend to
 * redraw.
 */
#include "agent/tray/tray.h"

#include "base/context.h"
#include "base/log.h"

namespace zenu::tray {

namespace {
// The two titles of the start-on-login item; updateAutoStartMenu picks one from the state Deps
// reports, not from what was last asked for.
constexpr std::string_view kAutoStartOn = "✅ Start on Login";
constexpr std::string_view kAutoStartOff = "⬜ Start on Login";
}  // namespace

Tray::Tray(Backend& backend, Deps deps) : backend_(backend), deps_(std::move(deps)) {}

Tray::~Tray() {
  // Closing the channel ends the click loop; waiting keeps tasks that use this object from
  // outliving it.
  clicks_.Close();
  tasks_.Wait();
}

void Tray::Start(std::string dashboardURL, bool openDashboardOnReady, std::function<void()> onReady,
                 std::function<void()> onExit) {
  {
    // Stored under mu_ before Run, because the backend may call Ready on another thread, and that
    // reads these fields.
    std::lock_guard lk(mu_);
    dashboardURL_ = std::move(dashboardURL);
    openDashboardOnReady_ = openDashboardOnReady;
    onReady_ = std::move(onReady);
    onExit_ = std::move(onExit);
  }
  backend_.Run(*this);
  // The loop has ended: no more clicks. A click action still running (an
  // update check, say) is waited for.
  clicks_.Close();
  tasks_.Wait();
}

void Tray::SetDashboardURL(std::string url) {
  std::lock_guard lk(mu_);
  dashboardURL_ = std::move(url);
}

bool Tray::changeItem(ItemId id, const std::function<void(Item&)>& change) {
  {
    std::lock_guard lk(mu_);
    // Separators are nullopt and are skipped. Before onSystrayReady the menu is empty, so every
    // change is dropped and false is returned.
    auto it = std::find_if(menu_.begin(), menu_.end(), [id](const auto& m) { return m && m->id == id; });
    if (it == menu_.end()) return false;
    // change runs under mu_, so it may set other mu_-guarded fields, as ShowUpdateAvailable does,
    // but must not call back into the tray.
    change(**it);
  }
  // Called after the lock is released, so a backend that reads Menu in response does not wait on
  // mu_.
  backend_.MenuChanged();
  return true;
}

void Tray::SetStatus(bool connected, const std::string& message) {
  // message is used only when not connected: SetStatus(false, "no key") gives "❌ no key".
  std::string title = connected ? "✅ Connected" : "❌ " + message;
  changeItem(ItemId::Status, [&](Item& it) { it.title = std::move(title); });
}

void Tray::ShowUpdateAvailable(const std::string& version, std::function<void()> action) {
  changeItem(ItemId::Update, [&](Item& it) {
    onUpdateClick_ = std::move(action);  // under mu_, as changeItem holds it
    it.title = "⬆️ Update Available (v" + version + ")";
    it.hidden = false;
  });
}

void Tray::SetCheckUpdateCallback(std::function<void()> fn) {
  std::lock_guard lk(mu_);
  onCheckUpdate_ = std::move(fn);
}

void Tray::OpenDashboard() {
  std::string url;
  {
    std::lock_guard lk(mu_);
    url = dashboardURL_;
  }
  openBrowserAndLog(url);
}

void Tray::openBrowserAndLog(const std::string& url) {
  if (Error e = deps_.openURL(url)) log::Printf("Failed to open browser: {}", e);
}

std::vector<Entry> Tray::Menu() const {
  std::lock_guard lk(mu_);
  std::vector<Entry> out;
  out.reserve(menu_.size());
  for (const auto& m : menu_) {
    if (!m) {
      out.push_back(Entry{.separator = true});
    } else {
      out.push_back(Entry{.id = m->id, .title = m->title, .tooltip = m->tooltip,
                          .disabled = m->disabled, .hidden = m->hidden});
    }
  }
  return out;
}

// TrySend never blocks the backend's thread; a click that does not fit in the channel is dropped.
void Tray::Clicked(ItemId id) { (void)clicks_.TrySend(id); }

void Tray::Ready() { onSystrayReady(); }

void Tray::Exit() { onSystrayExit(); }

void Tray::onSystrayReady() {
  backend_.SetIcon(deps_.icon);
  backend_.SetTooltip(std::string(kTooltip));
  bool openNow;
  std::string url;
  std::function<void()> onReady;
  {
    std::lock_guard lk(mu_);
    // Must be set before updateAutoStartMenu, whose changeItem finds nothing in an empty menu. The
    // AutoStart title starts empty and is filled just below; Update starts hidden.
    menu_ = {
        Item{ItemId::Status, "⏳ Starting...", "Connection status", true, false},
        std::nullopt,
        Item{ItemId::Dashboard, "🌐 Open Dashboard", "Open web UI in browser"},
        Item{ItemId::Check, "🔄 Check for Update", "Check for updates"},
        Item{ItemId::Update, "", "Update available", false, true},
        Item{ItemId::AutoStart, "", "Start on login"},
        std::nullopt,
        Item{ItemId::Quit, "❌ Quit", "Quit the application"},
    };
    openNow = openDashboardOnReady_;
    url = dashboardURL_;
    onReady = onReady_;
  }
  updateAutoStartMenu();
  // The browser is opened outside the lock, since openURL may be slow.
  if (openNow) openBrowserAndLog(url);
  // Clicks sent before the click-loop task runs wait in the channel.
  if (onReady) tasks_.Go("tray.ready", onReady);
  tasks_.Go("tray.clicks", [this] { clickLoop(); });
}

void Tray::onSystrayExit() {
  std::function<void()> onExit;
  {
    std::lock_guard lk(mu_);
    onExit = onExit_;
  }
  if (onExit) onExit();
}

void Tray::clickLoop() {
  // One click at a time: a slow action delays the clicks after it.
  while (auto id = clicks_.Recv(Context::Background())) handleClick(*id);
}

void Tray::handleClick(ItemId id) {
  std::function<void()> action;
  switch (id) {
    case ItemId::Quit: {
      std::lock_guard lk(mu_);
      // A second queued Quit click does nothing, so the backend is asked to quit once.
      if (quitAsked_) return;
      quitAsked_ = true;
    }
      backend_.Quit();
      return;
    case ItemId::AutoStart:
      toggleAutoStart();
      return;
    case ItemId::Dashboard:
      OpenDashboard();
      return;
    case ItemId::Update: {
      std::lock_guard lk(mu_);
      action = onUpdateClick_;
      break;
    }
    case ItemId::Check: {
      std::lock_guard lk(mu_);
      action = onCheckUpdate_;
      break;
    }
    case ItemId::Status:
      return;  // not clickable
  }
  // The action is copied under mu_ and run after release: an action that calls ShowUpdateAvailable
  // or SetStatus takes mu_ again, which a non-recursive std::mutex would deadlock.
  if (action) action();
}

void Tray::toggleAutoStart() {
  // Example: state off and the write fails; enable is tried, the error is logged, and the title is
  // reread as off.
  if (deps_.isAutoStartEnabled()) {
    if (Error e = deps_.disableAutoStart()) log::Printf("Failed to disable auto-start: {}", e);
  } else {
    if (Error e = deps_.enableAutoStart()) log::Printf("Failed to enable auto-start: {}", e);
  }
  // The title follows the real state, whatever happened.
  updateAutoStartMenu();
}

void Tray::updateAutoStartMenu() {
  const bool on = deps_.isAutoStartEnabled();
  changeItem(ItemId::AutoStart, [on](Item& it) { it.title = on ? kAutoStartOn : kAutoStartOff; });
}

}  // namespace zenu::tray
