// The tray's stand-in where there is no notification area: nothing is drawn,
// the main thread waits, and SIGHUP (the terminal or session going away) plays
// the end of the logon: the exit hook runs and the loop ends.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>

#include "agent/tray/tray.h"

namespace zenu::tray {

namespace {

std::atomic<int> hangupFd{-1};

void onHangup(int) {
  const int saved = errno;
  const int fd = hangupFd.load();
  if (fd >= 0) {
    char b = 'H';
    (void)!::write(fd, &b, 1);
  }
  errno = saved;
}

class Headless final : public Backend {
 public:
  // The handler is in place from here on (the process's tray is made early in
  // start-up), so a hang-up while the agent starts still ends it in order once
  // the loop runs.
  Headless() {
    if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) fds_[0] = fds_[1] = -1;
    hangupFd.store(fds_[1]);
    struct sigaction sa {};
    sa.sa_handler = onHangup;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGHUP, &sa, nullptr);
  }
  ~Headless() override {
    int expected = fds_[1];
    hangupFd.compare_exchange_strong(expected, -1);
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }

  void Run(Host& host) override {
    TaskGroup ready;
    ready.Go("tray.onready", [&host] { host.Ready(); });
    pollfd p{fds_[0], POLLIN, 0};
    for (;;) {
      int n = ::poll(&p, 1, -1);
      if (n < 0 && errno != EINTR) break;
      if (n <= 0) continue;
      char b;
      if (::read(fds_[0], &b, 1) != -1 || (errno != EAGAIN && errno != EINTR)) break;
    }
    host.Exit();
    ready.Wait();
  }

  void SetIcon(std::span<const unsigned char>) override {}
  void SetTooltip(const std::string&) override {}
  void MenuChanged() override {}

  void Quit() override {
    char b = 'Q';
    (void)!::write(fds_[1], &b, 1);
  }

 private:
  int fds_[2] = {-1, -1};
};

}  // namespace

std::unique_ptr<Backend> NewPlatformBackend() { return std::make_unique<Headless>(); }

}  // namespace zenu::tray
