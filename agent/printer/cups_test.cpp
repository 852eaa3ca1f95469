// A raw job through a real CUPS scheduler: a private cupsd (its own folder,
// its own local socket), a raw queue whose device is an AppSocket printer
// played by a loopback listener here, and the bytes compared on arrival.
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

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "agent/printer/cups_backend.h"
#include "base/base64.h"
#include "testing/tempdir.h"

extern char** environ;

namespace zenu::printer {
namespace {

using namespace std::chrono_literals;

TEST(LpstatParse, Table) {
  struct Case {
    std::string out;
    std::vector<std::pair<std::string, bool>> want;
  };
  const Case cases[] = {
      {"", {}},
      {"no system default destination\n", {}},
      {"system default destination: zebra\nzebra\noffice\n", {{"zebra", true}, {"office", false}}},
      {"no system default destination\nzebra\n", {{"zebra", false}}},
      {"system default destination: office/2up\noffice\noffice/2up\n", {{"office", false}, {"office/2up", true}}},
      {"system default destination: gone\nzebra\n", {{"zebra", false}}},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, bool>> got;
    for (const auto& p : parseLpstat(c.out)) got.emplace_back(p.Name, p.IsDefault);
    EXPECT_EQ(got, c.want) << c.out;
  }
}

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
      rc = ::posix_spawn(&pid_, bin, nullptr, nullptr, argv.data(), environ);
      break;
    }
    if (rc != 0) {
      pid_ = -1;
      why_ = "cupsd is not installed (scripts/setup installs cups)";
      return;
    }
    // Up when it answers.
    for (int i = 0; i < 200; ++i) {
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
    why_ = "cupsd did not answer within 10 s: " + errorLog();
  }
  std::string errorLog() const {
    std::ifstream in(root_ / "log/error_log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  testing::TempDir dir_;
  std::filesystem::path root_;
  std::string socket_;
  pid_t pid_ = -1;
  bool ready_ = false;
  std::string why_;
};

// Raw queues in CUPS run no filter, and a file: device without a filter
// writes nothing; an AppSocket device runs the socket backend, which passes
// the job on byte for byte, as to a network label printer.
TEST(CupsEndToEnd, RawJobArrivesUnchangedAndQueueIsListed) {
  PrivateCups cups;
  if (!cups.running()) GTEST_SKIP() << "no private CUPS scheduler: " << cups.why();
  SocketPrinter printer;
  ASSERT_GT(printer.port(), 0);
  auto add = cups.admin(
      {"lpadmin", "-p", "zenu_zpl", "-E", "-v", "socket://127.0.0.1:" + std::to_string(printer.port())});
  ASSERT_TRUE(add.Ok()) << add.Failure().Message() << ": " << add.output;
  ASSERT_TRUE(cups.admin({"lpadmin", "-p", "zenu_office", "-E", "-v", "file:///dev/null"}).Ok());
  ASSERT_TRUE(cups.admin({"lpadmin", "-d", "zenu_zpl"}).Ok());

  // The public entry points, as the agent calls them, with this scheduler
  // as the process's CUPS server.
  ScopedEnv server("CUPS_SERVER", cups.server());
  auto printers = ListPrinters();
  ASSERT_TRUE(printers.has_value()) << printers.error().Message();
  std::vector<std::pair<std::string, bool>> got;
  for (const auto& p : *printers) got.emplace_back(p.Name, p.IsDefault);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::pair<std::string, bool>>{{"zenu_office", false}, {"zenu_zpl", true}}));

  std::string zpl = "^XA\r\n^CI28^FO40,40^A0N,50,50^FDZenuPrint \xe0\xb8\x97\xe0\xb8\x94^FS\r\n";
  zpl += std::string("\0\x01\x1b\xff\xfe%PDF-not-first", 19);
  zpl += "^XZ\r\n";
  auto [ok, msg] = Print(PrintJob{77, "label", "zenu_zpl", "ZPL", base64::Encode(zpl)});
  ASSERT_TRUE(ok) << msg;
  auto arrived = printer.job(30s);
  ASSERT_TRUE(arrived.has_value()) << "the job never reached the printer";
  EXPECT_EQ(*arrived, zpl);

  CupsBackend backend{CupsBackend::Options{.env = cups.env()}};
  testing::TempDir tmp;
  ManualClock clock;
  auto [bad, badMsg] = executePrint(PrintJob{78, "", "no_such_queue", "zpl", base64::Encode("^XA^XZ")},
                                    PrintEnv{backend, clock, tmp.path()});
  EXPECT_FALSE(bad);
  EXPECT_TRUE(badMsg.starts_with("print command failed: exit status 1, output: lp: ")) << badMsg;
}

}  // namespace
}  // namespace zenu::printer
