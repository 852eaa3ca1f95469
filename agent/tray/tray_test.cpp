/*
 * Drives a Tray through its Host view with a fake backend whose Run calls Ready on the loop thread
 * and blocks until Quit. World records start-on-login writes and opened addresses and can make
 * either fail. Running starts the tray on its own thread and waits for the ready hook; tests then
 * send clicks, poll with eventually for what the click task does, and read the menu back. Separate
 * tests cover the carried icon's images and the two ways the headless platform backend ends.
 */
#include "agent/tray/tray.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include <gtest/gtest.h>

#include "agent/tray/icon.h"
#include "base/log.h"
#include "zenu_tray_icon.h"

namespace zenu::tray {
namespace {

using namespace std::chrono_literals;

// Waits (in real time, bounded) for something a task does.
template <class Pred>
bool eventually(Pred p) {
  // Up to 2000 tries 2 ms apart, about four seconds, then one last check, so a stuck task fails
  // the test instead of hanging it.
  for (int i = 0; i < 2000; i++) {
    if (p()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return p();
}

class FakeBackend final : public Backend {
 public:
  void Run(Host& h) override {
    // Ready runs synchronously here, so onSystrayReady runs on the loop thread before Run blocks.
    h.Ready();
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return quit_; });
    lk.unlock();
    // Exit runs once per Run, after the wait; QuitRunsTheExitHookOnce counts it.
    h.Exit();
  }
  void SetIcon(std::span<const unsigned char> ico) override { iconSize = ico.size(); }
  void SetTooltip(const std::string& t) override { tooltip = t; }
  void MenuChanged() override { redraws++; }
  void Quit() override {
    quits++;
    std::lock_guard lk(mu_);
    quit_ = true;
    cv_.notify_all();
  }

  std::atomic<size_t> iconSize{0};
  std::string tooltip;
  std::atomic<int> redraws{0};
  std::atomic<int> quits{0};

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool quit_ = false;
};

// Start-on-login and the browser, recorded.
struct World {
  std::mutex mu;
  bool autoStart = false;
  bool failWrites = false;
  bool failOpen = false;
  std::vector<std::string> opened;

  // All four functions take mu, which the test also holds when it sets fields the tray may be
  // reading.
  Deps deps() {
    return Deps{
        .isAutoStartEnabled = [this] { std::lock_guard lk(mu); return autoStart; },
        .enableAutoStart = [this] { return set(true); },
        .disableAutoStart = [this] { return set(false); },
        .openURL =
            [this](const std::string& url) {
              std::lock_guard lk(mu);
              opened.push_back(url);
              // The address is recorded even when opening fails, so openedCount counts attempts.
              return failOpen ? Error::New("exec: \"xdg-open\": not found") : Error();
            },
        .icon = icon::TrayIcon(),
    };
  }
  Error set(bool on) {
    std::lock_guard lk(mu);
    // A failed write leaves autoStart as it was, which lets tests check that the title follows the
    // real state.
    if (failWrites) return Error::New("access denied");
    autoStart = on;
    return {};
  }
  size_t openedCount() {
    std::lock_guard lk(mu);
    return opened.size();
  }
};

// A tray started on its own thread, as main starts it on the main thread.
struct Running {
  FakeBackend backend;
  World world;
  // Declared after backend and world, which it refers to, so it is built after them and destroyed
  // before them.
  Tray tray{backend, world.deps()};
  std::atomic<int> readyCalls{0}, exitCalls{0};
  std::thread loop;

  void start(bool openOnReady = false) {
    // Start blocks until the backend's loop ends, so it gets its own thread.
    loop = std::thread([this, openOnReady] {
      tray.Start("http://localhost:19999", openOnReady, [this] { readyCalls++; },
                 [this] { exitCalls++; });
    });
    // The ready hook starts last in onSystrayReady.
    EXPECT_TRUE(eventually([&] { return readyCalls.load() == 1; }));
  }
  std::string title(ItemId id) {
    for (const auto& e : tray.host().Menu()) {
      if (!e.separator && e.id == id) return e.title;
    }
    return "<none>";
  }
  bool hidden(ItemId id) {
    for (const auto& e : tray.host().Menu()) {
      if (!e.separator && e.id == id) return e.hidden;
    }
    // A missing item counts as hidden.
    return true;
  }
  ~Running() {
    if (loop.joinable()) {
      // Ends a loop the test left running; without it join would block, since FakeBackend's Run
      // waits for Quit.
      backend.Quit();
      loop.join();
    }
  }
};

TEST(Tray, MenuAtCreation) {
  for (bool autoStart : {false, true}) {
    Running r;
    // Set before start, so updateAutoStartMenu in onSystrayReady reads it.
    r.world.autoStart = autoStart;
    EXPECT_TRUE(r.tray.host().Menu().empty()) << "no item before the tray is ready";
    r.start();
    struct Want {
      bool separator;
      ItemId id;
      std::string title, tooltip;
      bool disabled, hidden;
    };
    // Mirrors the menu onSystrayReady builds; for separators only the flag is compared.
    const std::vector<Want> want = {
        {false, ItemId::Status, "⏳ Starting...", "Connection status", true, false},
        {true, {}, "", "", false, false},
        {false, ItemId::Dashboard, "🌐 Open Dashboard", "Open web UI in browser", false, false},
        {false, ItemId::Check, "🔄 Check for Update", "Check for updates", false, false},
        {false, ItemId::Update, "", "Update available", false, true},
        {false, ItemId::AutoStart, autoStart ? "✅ Start on Login" : "⬜ Start on Login",
         "Start on login", false, false},
        {true, {}, "", "", false, false},
        {false, ItemId::Quit, "❌ Quit", "Quit the application", false, false},
    };
    auto menu = r.tray.host().Menu();
    ASSERT_EQ(menu.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) {
      SCOPED_TRACE(i);
      EXPECT_EQ(menu[i].separator, want[i].separator);
      if (want[i].separator) continue;
      EXPECT_EQ(menu[i].id, want[i].id);
      EXPECT_EQ(menu[i].title, want[i].title);
      EXPECT_EQ(menu[i].tooltip, want[i].tooltip);
      EXPECT_EQ(menu[i].disabled, want[i].disabled);
      EXPECT_EQ(menu[i].hidden, want[i].hidden);
    }
    EXPECT_EQ(r.backend.tooltip, "ZenuPrint Client");
    EXPECT_EQ(r.backend.iconSize.load(), icon::TrayIcon().size());
    // openOnReady defaults to false, so nothing is opened.
    EXPECT_EQ(r.world.openedCount(), 0u);
  }
}

TEST(Tray, OpensTheDashboardWhenReadyOnFirstRun) {
  Running r;
  r.start(true);
  std::lock_guard lk(r.world.mu);
  EXPECT_EQ(r.world.opened, std::vector<std::string>{"http://localhost:19999"});
}

TEST(Tray, StatusAndUpdateBeforeAndAfterReady) {
  Running r;
  std::atomic<int> updates{0};
  r.tray.SetStatus(true, "");
  r.tray.ShowUpdateAvailable("3.4.0", [&] { updates++; });
  // Both calls came before the menu existed, so changeItem found no item.
  r.start();
  // Both were lost: the tray was not ready.
  EXPECT_EQ(r.title(ItemId::Status), "⏳ Starting...");
  EXPECT_TRUE(r.hidden(ItemId::Update));

  r.tray.SetStatus(false, "Not configured - waiting for API key");
  EXPECT_EQ(r.title(ItemId::Status), "❌ Not configured - waiting for API key");
  r.tray.SetStatus(true, "ignored");
  EXPECT_EQ(r.title(ItemId::Status), "✅ Connected");

  r.tray.ShowUpdateAvailable("3.4.0", [&] { updates += 10; });
  EXPECT_EQ(r.title(ItemId::Update), "⬆️ Update Available (v3.4.0)");
  EXPECT_FALSE(r.hidden(ItemId::Update));
  r.tray.host().Clicked(ItemId::Update);
  // The count reaches 10, not 11: the first action was never stored.
  EXPECT_TRUE(eventually([&] { return updates.load() == 10; }));
  EXPECT_GT(r.backend.redraws.load(), 0);
}

TEST(Tray, ClicksRunTheirActions) {
  Running r;
  std::atomic<int> checks{0};
  r.tray.SetCheckUpdateCallback([&] { checks++; });
  r.start();
  // Snapshot for later: none of the clicks below changes a title or a hidden flag.
  const auto menu = r.tray.host().Menu();
  // Clicks are handled one at a time in order, so once the closing Quit has
  // ended the tray, every click before it has had its full effect.
  r.tray.host().Clicked(ItemId::Status);  // not clickable: nothing
  r.tray.host().Clicked(ItemId::Check);
  r.tray.host().Clicked(ItemId::Dashboard);
  r.tray.host().Clicked(ItemId::Quit);
  // join returns only after the click task has handled Quit, which it takes after the earlier
  // clicks.
  r.loop.join();
  EXPECT_EQ(checks.load(), 1);
  {
    std::lock_guard lk(r.world.mu);
    EXPECT_EQ(r.world.opened, std::vector<std::string>{"http://localhost:19999"});
    // No AutoStart click was sent, so the state is untouched.
    EXPECT_FALSE(r.world.autoStart);
  }
  EXPECT_EQ(r.backend.quits.load(), 1);
  auto after = r.tray.host().Menu();
  ASSERT_EQ(after.size(), menu.size());
  for (size_t i = 0; i < menu.size(); i++) {
    EXPECT_EQ(after[i].title, menu[i].title) << i;
    EXPECT_EQ(after[i].hidden, menu[i].hidden) << i;
  }

  log::Capture cap;
  r.world.failOpen = true;
  // Still works after the loop has ended, since it needs only the stored address and Deps.
  r.tray.OpenDashboard();  // the hand-over path
  EXPECT_EQ(cap.Text(), "Failed to open browser: exec: \"xdg-open\": not found\n");
  // Two attempts: the Dashboard click and this call, recorded though it failed.
  EXPECT_EQ(r.world.openedCount(), 2u);
}

TEST(Tray, ToggleAutoStart) {
  Running r;
  r.start();
  r.tray.host().Clicked(ItemId::AutoStart);
  // First click: state is false, so enableAutoStart runs and the title becomes the on title.
  EXPECT_TRUE(eventually([&] { return r.title(ItemId::AutoStart) == "✅ Start on Login"; }));
  EXPECT_TRUE(r.world.autoStart);
  r.tray.host().Clicked(ItemId::AutoStart);
  EXPECT_TRUE(eventually([&] { return r.title(ItemId::AutoStart) == "⬜ Start on Login"; }));
  EXPECT_FALSE(r.world.autoStart);

  // Cannot be written: the title keeps the real state.
  log::Capture cap;
  // With writes failing, the next click tries to enable, logs the error, and the title is reread
  // as off.
  r.world.failWrites = true;
  r.tray.host().Clicked(ItemId::AutoStart);
  // The log line is written on the click task, so the test waits for it before comparing.
  EXPECT_TRUE(eventually([&] { return cap.Contains("\n"); }));
  EXPECT_EQ(cap.Text(), "Failed to enable auto-start: access denied\n");
  EXPECT_EQ(r.title(ItemId::AutoStart), "⬜ Start on Login");
  {
    std::lock_guard lk(r.world.mu);
    // Set directly so the next click takes the disable branch; the failed write leaves it on, and
    // the title shows on.
    r.world.autoStart = true;
  }
  cap.Clear();
  r.tray.host().Clicked(ItemId::AutoStart);
  EXPECT_TRUE(eventually([&] { return cap.Contains("\n"); }));
  EXPECT_EQ(cap.Text(), "Failed to disable auto-start: access denied\n");
  EXPECT_TRUE(eventually([&] { return r.title(ItemId::AutoStart) == "✅ Start on Login"; }));
}

TEST(Tray, QuitRunsTheExitHookOnce) {
  Running r;
  r.start();
  r.tray.host().Clicked(ItemId::Quit);
  // Handled after quitAsked_ is set, so it is ignored.
  r.tray.host().Clicked(ItemId::Quit);
  r.loop.join();  // Start returned
  EXPECT_EQ(r.backend.quits.load(), 1);
  EXPECT_EQ(r.exitCalls.load(), 1);
}

TEST(TrayIcon, CarriedIconHasThreePngSizes) {
  auto images = ReadIcon(icon::TrayIcon());
  ASSERT_EQ(images.size(), 3u);
  const int sizes[] = {16, 32, 48};
  for (size_t i = 0; i < 3; i++) {
    EXPECT_EQ(images[i].width, sizes[i]);
    EXPECT_EQ(images[i].height, sizes[i]);
    EXPECT_EQ(images[i].bitsPerPixel, 32);
    ASSERT_GE(images[i].data.size(), 8u);
    EXPECT_EQ(std::string(images[i].data.begin(), images[i].data.begin() + 8), "\x89PNG\r\n\x1a\n");
  }
  struct Case {
    int want, got;
  };
  // Each pair is a wanted size and the width expected back: the smallest image at least that size,
  // or the largest, 48, when none is.
  for (auto c : {Case{16, 16}, Case{20, 32}, Case{32, 32}, Case{40, 48}, Case{64, 48}, Case{1, 16}}) {
    EXPECT_EQ(PickImage(images, c.want)->width, c.got) << c.want;
  }

  std::vector<unsigned char> bad(icon::TrayIcon().begin(), icon::TrayIcon().end());
  bad[6 + 15] = 0xff;  // first image's offset beyond the end
  // A bad offset yields no image at all, not a partial list.
  EXPECT_TRUE(ReadIcon(bad).empty());
  // Data cut to 20 bytes also yields nothing, and an empty list picks nullptr.
  EXPECT_TRUE(ReadIcon(std::span(bad).first(20)).empty());
  EXPECT_EQ(PickImage({}, 16), nullptr);
}

// The stand-in backend: the loop ends on Quit or on SIGHUP, after the exit hook.
class RecordingHost final : public Host {
 public:
  // Counts Ready and Exit only; the menu and clicks are not used.
  std::vector<Entry> Menu() const override { return {}; }
  void Clicked(ItemId) override {}
  void Ready() override { ready++; }
  void Exit() override { exits++; }
  std::atomic<int> ready{0}, exits{0};
};

TEST(Headless, QuitAndHangUpEndTheLoop) {
  for (bool hangUp : {false, true}) {
    SCOPED_TRACE(hangUp ? "SIGHUP" : "Quit");
    auto b = NewPlatformBackend();
    RecordingHost h;
    std::thread loop([&] { b->Run(h); });
    // ASSERT stops a backend that never becomes ready before join would block.
    ASSERT_TRUE(eventually([&] { return h.ready.load() == 1; }));
    EXPECT_EQ(h.exits.load(), 0);
    // The hang-up case signals this process; the backend must still end its loop and call Exit
    // once.
    if (hangUp) {
      ::kill(::getpid(), SIGHUP);
    } else {
      b->Quit();
    }
    loop.join();
    EXPECT_EQ(h.exits.load(), 1);
  }
}

}  // namespace
}  // namespace zenu::tray
