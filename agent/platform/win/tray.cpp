// The tray in the Windows notification area: a hidden top-level window (so it
// receives the end-of-logon messages) owns the icon; its message loop runs on
// the calling (main) thread. The menu is built from the model each time it is
// opened, so changes need no redraw of their own.
#include <windows.h>
#include <shellapi.h>

#include <atomic>
#include <mutex>
#include <string>

#include "agent/tray/icon.h"
#include "agent/tray/tray.h"
#include "agent/platform/win/text.h"

namespace zenu::tray {

namespace {

// Icon events arrive as this message, with the mouse message in the low word of lp.
constexpr UINT kNotifyMsg = WM_APP + 1;
constexpr UINT kIconId = 1;
// Menu ids are offset from zero because TrackPopupMenu returns 0 when the menu is dismissed. That
// way a dismissal never matches an item.
constexpr UINT_PTR kFirstCommand = 100;
constexpr wchar_t kClassName[] = L"ZenuPrintTrayWindow";

class WinTray final : public Backend {
 public:
  ~WinTray() override {
    if (icon_ != nullptr) ::DestroyIcon(icon_);
  }

  void Run(Host& host) override {
    // Set before the window exists, because wndProc passes every message to the default handler
    // while host_ is null.
    host_ = &host;
    HINSTANCE inst = ::GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &WinTray::wndProc;
    wc.hInstance = inst;
    wc.lpszClassName = kClassName;
    ::RegisterClassExW(&wc);
    // A failed registration leaves 0, which handle must not match (see there).
    taskbarCreated_ = ::RegisterWindowMessageW(L"TaskbarCreated");
    HWND hwnd = ::CreateWindowExW(0, kClassName, L"ZenuPrint", WS_OVERLAPPED, 0, 0, 0, 0, nullptr,
                                  nullptr, inst, this);
    if (hwnd == nullptr) {
      // Without a window there is no tray to quit from: end as Quit would,
      // rather than leave an agent nobody can stop.
      host.Exit();
      return;
    }
    // Published atomically so that Quit, SetIcon and SetTooltip on other threads can find the
    // window.
    hwnd_.store(hwnd);
    addIcon();

    // Ready runs on its own task so it can call SetIcon or Quit while this thread pumps messages.
    // The Wait below keeps Run from returning before it ends.
    TaskGroup ready;
    ready.Go("tray.onready", [&host] { host.Ready(); });
    MSG msg;
    while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
      ::TranslateMessage(&msg);
      ::DispatchMessageW(&msg);
    }
    // Cleared first, so that later Quit, SetIcon or SetTooltip calls do nothing once the loop is
    // over.
    hwnd_.store(nullptr);
    ready.Wait();
  }

  void SetIcon(std::span<const unsigned char> ico) override {
    auto images = ReadIcon(ico);
    const int size = ::GetSystemMetrics(SM_CXSMICON);
    const IconImage* im = PickImage(images, size);
    // An icon that cannot be read or built keeps the current one.
    if (im == nullptr) return;
    HICON h = ::CreateIconFromResourceEx(const_cast<PBYTE>(im->data.data()),
                                         static_cast<DWORD>(im->data.size()), TRUE, 0x00030000, size,
                                         size, LR_DEFAULTCOLOR);
    if (h == nullptr) return;
    {
      std::lock_guard lk(mu_);
      // The old handle is destroyed only after the new one exists, under the lock that iconData
      // reads it with.
      if (icon_ != nullptr) ::DestroyIcon(icon_);
      icon_ = h;
    }
    modifyIcon();
  }

  void SetTooltip(const std::string& text) override {
    {
      std::lock_guard lk(mu_);
      tooltip_ = win::Wide(text);
    }
    modifyIcon();
  }

  void MenuChanged() override {}

  void Quit() override {
    if (HWND h = hwnd_.load()) ::PostMessageW(h, WM_CLOSE, 0, 0);
  }

 private:
  // Callers must hold mu_. NIF_ICON is set only once an icon exists, and the tooltip is cut to fit
  // szTip.
  NOTIFYICONDATAW iconData(HWND hwnd) {
    NOTIFYICONDATAW d{};
    d.cbSize = sizeof d;
    d.hWnd = hwnd;
    d.uID = kIconId;
    d.uFlags = NIF_MESSAGE | NIF_TIP | (icon_ != nullptr ? NIF_ICON : 0);
    d.uCallbackMessage = kNotifyMsg;
    d.hIcon = icon_;
    wcsncpy_s(d.szTip, tooltip_.c_str(), _TRUNCATE);
    return d;
  }

  // Used at creation and again after Explorer restarts. It picks up any icon and tooltip set
  // before the window existed.
  void addIcon() {
    std::lock_guard lk(mu_);
    NOTIFYICONDATAW d = iconData(hwnd_.load());
    ::Shell_NotifyIconW(NIM_ADD, &d);
  }

  void modifyIcon() {
    HWND h = hwnd_.load();
    if (h == nullptr) return;
    std::lock_guard lk(mu_);
    NOTIFYICONDATAW d = iconData(h);
    ::Shell_NotifyIconW(NIM_MODIFY, &d);
  }

  void removeIcon(HWND hwnd) {
    NOTIFYICONDATAW d{};
    d.cbSize = sizeof d;
    d.hWnd = hwnd;
    d.uID = kIconId;
    ::Shell_NotifyIconW(NIM_DELETE, &d);
  }

  void showMenu(HWND hwnd) {
    HMENU menu = ::CreatePopupMenu();
    if (menu == nullptr) return;
    auto entries = host_->Menu();
    for (size_t i = 0; i < entries.size(); i++) {
      const Entry& e = entries[i];
      if (e.separator) {
        ::AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
      } else if (!e.hidden) {
        ::AppendMenuW(menu, MF_STRING | (e.disabled ? MF_GRAYED : MF_ENABLED),
                      kFirstCommand + static_cast<UINT_PTR>(e.id), win::Wide(e.title).c_str());
      }
    }
    POINT pt;
    ::GetCursorPos(&pt);
    // Without the foreground the menu would not close when clicking elsewhere.
    ::SetForegroundWindow(hwnd);
    UINT cmd = static_cast<UINT>(::TrackPopupMenu(menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON,
                                                  pt.x, pt.y, 0, hwnd, nullptr));
    ::PostMessageW(hwnd, WM_NULL, 0, 0);
    ::DestroyMenu(menu);
    // Ids above ItemId::Quit are dropped, and a dismissal (0) falls below kFirstCommand.
    if (cmd >= kFirstCommand && cmd <= kFirstCommand + static_cast<UINT>(ItemId::Quit)) {
      host_->Clicked(static_cast<ItemId>(cmd - kFirstCommand));
    }
  }

  // The exit hook runs once, whichever comes first: the end of the logon or
  // the window's destruction after Quit.
  void exitOnce() {
    // exchange returns the previous value, so only the first caller sees false.
    if (!exited_.exchange(true)) host_->Exit();
  }

  LRESULT handle(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == kNotifyMsg) {
      switch (LOWORD(lp)) {
        case WM_LBUTTONUP:
        case WM_RBUTTONUP:
        case WM_CONTEXTMENU:
          showMenu(hwnd);
          break;
        default:
          break;
      }
      return 0;
    }
    // The 0 guard matters: the WM_NULL posted after each menu is message 0 and would otherwise
    // re-add the icon.
    if (msg == taskbarCreated_ && taskbarCreated_ != 0) {
      addIcon();  // Explorer restarted: the icon is gone
      return 0;
    }
    switch (msg) {
      case WM_ENDSESSION:
        // wp is FALSE when the session end was cancelled; the agent keeps running then.
        if (wp != FALSE) exitOnce();
        return 0;
      // Reached after Quit's WM_CLOSE, which the default handler turns into destroying the window.
      // Ending the loop here lets Run return.
      case WM_DESTROY:
        removeIcon(hwnd);
        exitOnce();
        ::PostQuitMessage(0);
        return 0;
      default:
        return ::DefWindowProcW(hwnd, msg, wp, lp);
    }
  }

  static LRESULT CALLBACK wndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    // Messages sent before WM_NCCREATE find no pointer yet and go to the default handler.
    if (msg == WM_NCCREATE) {
      auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
      ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
    }
    auto* self = reinterpret_cast<WinTray*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (self == nullptr || self->host_ == nullptr) return ::DefWindowProcW(hwnd, msg, wp, lp);
    return self->handle(hwnd, msg, wp, lp);
  }

  Host* host_ = nullptr;
  std::atomic<HWND> hwnd_{nullptr};
  UINT taskbarCreated_ = 0;
  std::atomic<bool> exited_{false};
  std::mutex mu_;  // icon_ and tooltip_
  HICON icon_ = nullptr;
  std::wstring tooltip_;
};

}  // namespace

std::unique_ptr<Backend> NewPlatformBackend() { return std::make_unique<WinTray>(); }

}  // namespace zenu::tray
