// A private CUPS scheduler for tests (its own folder, its own local socket,
// stopped with the fixture) and an AppSocket printer played by a loopback
// listener, so that a job's bytes can be compared on arrival.
#pragma once

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/process.h"
#include "testing/tempdir.h"

extern char** environ;

namespace zenu::testing {

using namespace std::chrono_literals;

// One AppSocket (JetDirect) connection: everything received until the
// sender closes.
class SocketPrinter {
 public:
  SocketPrinter() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~SocketPrinter() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  // Waits (in real time, bounded) for a finished job.
  std::optional<std::string> job(std::chrono::seconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      {
        std::lock_guard lk(mu_);
        if (done_) return received_;
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }

 private:
  void serve() {
    int conn = -1;
    while (!stop_ && conn < 0) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    }
    if (conn < 0) return;
    std::string got;
    char buf[4096];
    while (!stop_) {
      pollfd p{conn, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      ssize_t n = ::read(conn, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    ::close(conn);
    std::lock_guard lk(mu_);
    received_ = got;
    done_ = true;
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  bool done_ = false;
  std::string received_;
};

// Sets an environment variable for a scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A scheduler of our own, stopped with the test.
class PrivateCups {
 public:
  PrivateCups() {
    root_ = dir_.path();
    // The scheduler's helpers run as another user when we are root.
    std::filesystem::permissions(root_, std::filesystem::perms(0755));
    for (const char* d : {"spool", "tmp", "cache", "state", "log"}) std::filesystem::create_directories(root_ / d);
    socket_ = (root_ / "cups.sock").string();
    std::ofstream(root_ / "cupsd.conf") << "Listen " << socket_ << "\n"
                                        << "LogLevel warn\nBrowsing Off\nWebInterface No\nDefaultAuthType None\n"
                                        << "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
                                        << "<Policy default>\n  <Limit All>\n    Order deny,allow\n  </Limit>\n"
                                        << "</Policy>\n";
    std::ofstream files(root_ / "cups-files.conf");
    files << "ServerRoot " << root_.string() << "\nRequestRoot " << (root_ / "spool").string() << "\nTempDir "
          << (root_ / "tmp").string() << "\nCacheDir " << (root_ / "cache").string() << "\nStateDir "
          << (root_ / "state").string() << "\nErrorLog " << (root_ / "log/error_log").string() << "\nAccessLog "
          << (root_ / "log/access_log").string() << "\nPageLog " << (root_ / "log/page_log").string()
          << "\nServerBin /usr/lib/cups\nDataDir /usr/share/cups\nFileDevice Yes\n";
    if (::geteuid() != 0) {
      // Unprivileged: the helpers run as us; the admin group must differ from ours.
      passwd* pw = ::getpwuid(::geteuid());
      group* gr = ::getgrgid(::getegid());
      if (pw != nullptr && gr != nullptr) files << "User " << pw->pw_name << "\nGroup " << gr->gr_name << "\n";
    }
    files << "SystemGroup root\n";
    files.close();
    start();
  }
  ~PrivateCups() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status;
      ::waitpid(pid_, &status, 0);
    }
  }
  bool running() const { return ready_; }
  bool installed() const { return installed_; }
  const std::string& why() const { return why_; }
  const std::string& server() const { return socket_; }
  std::map<std::string, std::string> env() const { return {{"CUPS_SERVER", socket_}}; }

  // An admin command against this scheduler (test set-up only).
  proc::Outcome admin(std::vector<std::string> argv) const {
    proc::Options o;
    o.env = env();
    o.timeLimit = 30s;
    return proc::Run(argv, o);
  }

 private:
  void start() {
    std::vector<std::string> args = {"cupsd", "-f", "-c", (root_ / "cupsd.conf").string(), "-s",
                                      (root_ / "cups-files.conf").string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const char* bins[] = {"/usr/sbin/cupsd", "/sbin/cupsd"};
    int rc = ENOENT;
    for (const char* bin : bins) {
      if (::access(bin, X_OK) != 0) continue;
      installed_ = true;
      rc = ::posix_spawn(&pid_, bin, nullptr, nullptr, argv.data(), environ);
      break;
    }
    if (!installed_) {
      pid_ = -1;
      why_ = "cupsd is not installed (scripts/setup installs cups)";
      return;
    }
    if (rc != 0) {
      pid_ = -1;
      why_ = std::string("cupsd could not be started: ") + std::strerror(rc);
      return;
    }
    // Up when it answers. A loaded machine may take its time: the wait is
    // generous, and running out of it fails the test instead of skipping.
    auto until = std::chrono::steady_clock::now() + kStartLimit;
    while (std::chrono::steady_clock::now() < until) {
      int status;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        why_ = "cupsd exited at start: " + errorLog();
        return;
      }
      proc::Options o;
      o.env = env();
      o.timeLimit = 10s;
      if (std::filesystem::exists(socket_) && proc::Run({"lpstat", "-r"}, o).Ok()) {
        ready_ = true;
        return;
      }
      std::this_thread::sleep_for(50ms);
    }
    why_ = "cupsd did not answer within " + std::to_string(kStartLimit.count()) + " s: " + errorLog();
  }
  std::string errorLog() const {
    std::ifstream in(root_ / "log/error_log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  static constexpr std::chrono::seconds kStartLimit{60};

  TempDir dir_;
  std::filesystem::path root_;
  std::string socket_;
  pid_t pid_ = -1;
  bool installed_ = false;
  bool ready_ = false;
  std::string why_;
};

}  // namespace zenu::testing

// For a test that prints through a private scheduler: skipped only where cupsd
// is not installed; one that is installed but does not come up fails the test.
#define ZENU_REQUIRE_PRIVATE_CUPS(cups)                                                           \
  do {                                                                                            \
    if (!(cups).installed()) GTEST_SKIP() << "no private CUPS scheduler: " << (cups).why();       \
    ASSERT_TRUE((cups).running()) << "the private CUPS scheduler did not come up: " << (cups).why(); \
  } while (0)
