/*
 * Starts socat to join two pseudo-terminals, reached through links named "scale" and "peer" in a
 * private temporary folder, and opens the peer end in raw mode for the test to write to. The
 * constructor records any startup failure in err_ instead of throwing. Write pushes bytes through
 * the peer descriptor. Kill closes the peer, stops socat and reaps it, and the destructor calls
 * Kill.
 */
#include "testing/serial_pty/pty_pair.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

namespace zenu::testing {

PtyPair::PtyPair() {
  port_ = (dir_.path() / "scale").string();
  peer_ = (dir_.path() / "peer").string();
  std::string a = "pty,raw,echo=0,link=" + port_;
  std::string b = "pty,raw,echo=0,link=" + peer_;
  std::vector<char*> argv = {const_cast<char*>("socat"), a.data(), b.data(), nullptr};

  // The child dies with the test process even when the test crashes.
  const pid_t parent = ::getpid();
  // The parent pid is read before the fork because the parent may die before prctl runs; the
  // signal would then never come, so the child checks getppid and exits.
  pid_ = ::fork();
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);
    // Only stdin and stdout go to /dev/null; stderr is left as the test's own.
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::execvp("socat", argv.data());
    ::_exit(127);
  }
  if (pid_ < 0) {
    err_ = Errorf("start socat: {}", std::strerror(errno));
    return;
  }
  // socat makes the links once both terminals exist.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Polls every 5 ms for up to 10 s. When waitpid shows socat has already exited, pid_ is set to
  // -1 so that Kill does not signal a pid that has been reaped.
  while (!(std::filesystem::exists(port_) && std::filesystem::exists(peer_))) {
    int status;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      err_ = Error::New("socat ended before making its terminals");
      return;
    }
    if (std::chrono::steady_clock::now() > until) {
      err_ = Error::New("socat made no terminals");
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  peerFd_ = ::open(peer_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (peerFd_ < 0) {
    err_ = Errorf("open {}: {}", peer_, std::strerror(errno));
    return;
  }
  // Raw mode lets the scale bytes pass unchanged; if tcgetattr fails, the settings are left as
  // they are.
  termios t{};
  if (::tcgetattr(peerFd_, &t) == 0) {
    ::cfmakeraw(&t);
    ::tcsetattr(peerFd_, TCSANOW, &t);
  }
}

PtyPair::~PtyPair() {
  Kill();
}

Error PtyPair::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(peerFd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errorf("write {}: {}", peer_, std::strerror(errno));
    }
    // Partial writes happen on a terminal, so the written prefix is dropped and the loop goes on
    // until every byte is out.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

void PtyPair::Kill() {
  if (peerFd_ >= 0) {
    ::close(peerFd_);
    peerFd_ = -1;
  }
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status;
    // The child is waited for, with EINTR retried, so no zombie remains.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
}

}  // namespace zenu::testing
