// The agent's notification-area icon and its menu: connection status, the
// dashboard, the update check and offer, start-on-login and Quit. The menu is
// a model here; a backend shows it (the notification area on Windows, a
// headless stand-in elsewhere) and runs the loop on the main thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/error.h"
#include "base/task_group.h"

namespace zenu::tray {

inline constexpr std::string_view kTooltip = "ZenuPrint Client";

enum class ItemId { Status, Dashboard, Check, Update, AutoStart, Quit };

// One menu line; a separator has no item.
struct Entry {
  bool separator = false;
  ItemId id = ItemId::Status;
  std::string title;
  std::string tooltip;
  bool disabled = false;
  bool hidden = false;
};

// What a backend sees of the tray.
class Host {
 public:
  virtual ~Host() = default;
  // The menu, top to bottom; empty until the tray is ready.
  virtual std::vector<Entry> Menu() const = 0;
  // The user chose an item (any thread; never blocks).
  virtual void Clicked(ItemId id) = 0;
  // The icon can be shown: runs onSystrayReady.
  virtual void Ready() = 0;
  // The loop is ending or the session ends: runs onSystrayExit.
  virtual void Exit() = 0;
};

// The notification-area seam.
class Backend {
 public:
  virtual ~Backend() = default;
  // Runs the loop on the calling thread: host.Ready() on a task of the
  // backend's once the icon can be shown, host.Exit() on the calling thread
  // after Quit and when the session ends. Returns when the loop has ended.
  virtual void Run(Host& host) = 0;
  virtual void SetIcon(std::span<const unsigned char> ico) = 0;
  virtual void SetTooltip(const std::string& text) = 0;
  // The menu changed; show it again (any thread).
  virtual void MenuChanged() = 0;
  // Ends the loop (any thread).
  virtual void Quit() = 0;
};

// The platform's backend: the notification area on Windows; here a headless
// loop that ends on Quit or when SIGHUP ends the session.
std::unique_ptr<Backend> NewPlatformBackend();

// The start-on-login switch and the browser, as the tray uses them.
struct Deps {
  std::function<bool()> isAutoStartEnabled;
  std::function<Error()> enableAutoStart;
  std::function<Error()> disableAutoStart;
  std::function<Error(const std::string& url)> openURL;
  std::span<const unsigned char> icon;
};

// Start-on-login through package autostart, the browser through openBrowser,
// and the carried icon.
Deps DefaultDeps();

class Tray final : private Host {
 public:
  Tray(Backend& backend, Deps deps);
  ~Tray() override;
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Stores the address, the open-when-ready flag and the hooks, then runs the
  // backend's loop; returns when the loop has ended.
  void Start(std::string dashboardURL, bool openDashboardOnReady, std::function<void()> onReady,
             std::function<void()> onExit);
  // The address OpenDashboard opens; Start sets it too.
  void SetDashboardURL(std::string url);
  // "✅ Connected", or "❌ " + message; nothing before the tray is ready.
  void SetStatus(bool connected, const std::string& message);
  // Shows "⬆️ Update Available (v<version>)" with action as its click;
  // nothing (the action is not kept) before the tray is ready.
  void ShowUpdateAvailable(const std::string& version, std::function<void()> action);
  void SetCheckUpdateCallback(std::function<void()> fn);
  void OpenDashboard();

  // The backend's view (tests drive the tray through it).
  Host& host() { return *this; }

 private:
  struct Item {
    ItemId id;
    std::string title;
    std::string tooltip;
    bool disabled = false;
    bool hidden = false;
  };

  std::vector<Entry> Menu() const override;
  void Clicked(ItemId id) override;
  void Ready() override;
  void Exit() override;

  void onSystrayReady();
  void onSystrayExit();
  void clickLoop();
  void handleClick(ItemId id);
  void toggleAutoStart();
  void updateAutoStartMenu();
  void openBrowserAndLog(const std::string& url);
  // Changes the item, when it exists, and redraws; false when it does not.
  bool changeItem(ItemId id, const std::function<void(Item&)>& change);

  Backend& backend_;
  const Deps deps_;
  // Clicks waiting for the click loop; a burst beyond this is dropped.
  Channel<ItemId> clicks_{64};
  TaskGroup tasks_;

  mutable std::mutex mu_;
  std::string dashboardURL_;
  bool openDashboardOnReady_ = false;
  std::function<void()> onReady_;
  std::function<void()> onExit_;
  std::function<void()> onCheckUpdate_;
  std::function<void()> onUpdateClick_;
  bool quitAsked_ = false;
  // The menu; empty (no item exists) until onSystrayReady.
  std::vector<std::optional<Item>> menu_;  // nullopt: separator
};

// Opens the address in the browser: "cmd /c start <url>" on Windows,
// "xdg-open <url>" here; started detached, never waited for.
Error openBrowser(const std::string& url);

// The process's tray, with the platform backend and DefaultDeps.
void Start(std::string dashboardURL, bool openDashboardOnReady, std::function<void()> onReady,
           std::function<void()> onExit);
void SetDashboardURL(std::string url);
void SetStatus(bool connected, const std::string& message);
void ShowUpdateAvailable(const std::string& version, std::function<void()> action);
void SetCheckUpdateCallback(std::function<void()> fn);
void OpenDashboard();

}  // namespace zenu::tray
