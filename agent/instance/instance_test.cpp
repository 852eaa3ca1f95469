/*
 * Tests the single-instance lock over real loopback sockets. Each test binds a free port (port 0)
 * and checks the lock file, how hand-over lines are read, the connection deadline and Unlock,
 * using a raw POSIX client. Served bundles the usual setup: a manual clock drives the deadline,
 * and a thread runs ListenForCommands and counts the calls. Clients close their write side and
 * then wait for the server to close. The server's end closes only after serve has returned, so the
 * count is final when it is read.
 */
#include "agent/instance/instance.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "base/file.h"
#include "testing/tempdir.h"

namespace zenu::instance {
namespace {

using namespace std::chrono_literals;

// A plain loopback client.
class Client {
 public:
  // A blocking connect to 127.0.0.1. A failure is kept in connected_ rather than asserted, so each
  // test checks it with ASSERT_TRUE(cl.connected()).
  explicit Client(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Client() { ::close(fd_); }
  bool connected() const { return connected_; }
  // MSG_NOSIGNAL stops a peer that has already closed from raising SIGPIPE in the test process. A
  // short send trips the assertion.
  void Send(std::string_view s) { ASSERT_EQ(::send(fd_, s.data(), s.size(), MSG_NOSIGNAL), ssize_t(s.size())); }
  // Half-closes the socket: the server's Read then sees end of stream (0). serve then handles a
  // last line that lacks its line feed and returns.
  void CloseWrite() { ::shutdown(fd_, SHUT_WR); }
  // True once the server has closed its side (reads end), within the limit.
  bool ServerClosed(int waitMs = 10000) {
    pollfd p{fd_, POLLIN, 0};
    for (;;) {
      if (::poll(&p, 1, waitMs) <= 0) return false;
      char b[256];
      ssize_t n = ::recv(fd_, b, sizeof b, 0);
      if (n <= 0) return true;
    }
  }

 private:
  int fd_;
  bool connected_ = false;
};

// Member order matters: clock and dir are built before inst, which points at both, and are
// destroyed after it.
struct Served {
  ManualClock clock;
  testing::TempDir dir;
  Instance inst{Options{.port = 0, .dir = dir.path(), .clock = &clock}};
  std::atomic<int> calls{0};
  std::thread loop;

  Served() {
    EXPECT_TRUE(inst.Lock());
    // ListenForCommands blocks until Unlock, so it runs on its own thread. Each open-dashboard
    // line adds one to calls.
    loop = std::thread([this] { inst.ListenForCommands([this] { calls++; }); });
  }
  ~Served() {
    // Unlock must come before join, because closing the listener is the only thing that ends the
    // Accept loop.
    inst.Unlock();
    loop.join();
  }
};

TEST(Instance, LockHoldsThePortAndTheLockFile) {
  testing::TempDir dir;
  const auto folder = dir.path() / "home" / ".zenuprint";
  Instance first(Options{.port = 0, .dir = folder});
  ASSERT_TRUE(first.Lock());
  const int port = first.Port();
  ASSERT_GT(port, 0);

  auto text = fs::ReadFile(folder / "zenuprint.lock");
  ASSERT_TRUE(text) << text.error().Message();
  // The lock file holds this process's id as decimal text, with no line feed.
  EXPECT_EQ(*text, std::to_string(::getpid()));

  Instance second(Options{.port = port, .dir = dir.path() / "other"});
  // Binding the port that first holds fails even with a different folder, so the port is the lock,
  // not the file.
  EXPECT_FALSE(second.Lock());

  first.Unlock();
  EXPECT_FALSE(std::filesystem::exists(folder / "zenuprint.lock"));
  EXPECT_EQ(first.Port(), 0);
  // The port is free again at once.
  Instance third(Options{.port = port, .dir = folder});
  EXPECT_TRUE(third.Lock());
}

TEST(Instance, LockFileRewrittenAndBestEffort) {
  testing::TempDir dir;
  // fs::WriteFile returns an error, so ASSERT_FALSE means it succeeded. The longer stale text
  // shows that Lock empties the file before writing.
  ASSERT_FALSE(fs::WriteFile(dir.path() / "zenuprint.lock", "a much longer stale text"));
  {
    Instance inst(Options{.port = 0, .dir = dir.path()});
    ASSERT_TRUE(inst.Lock());
    EXPECT_EQ(*fs::ReadFile(dir.path() / "zenuprint.lock"), std::to_string(::getpid()));
  }
  // A folder that cannot be made leaves the lock to the listener alone.
  ASSERT_FALSE(fs::WriteFile(dir.path() / "file", "x"));
  // The path runs through a regular file, so MkdirAll and the open fail and OpenLockFile gives
  // null. Lock still succeeds on the listener alone.
  Instance inst(Options{.port = 0, .dir = dir.path() / "file" / "sub"});
  EXPECT_TRUE(inst.Lock());
  inst.Unlock();
}

TEST(Instance, HandOverLines) {
  struct Case {
    const char* name;
    std::string sent;
    int calls;
  };
  // serve drops a trailing carriage return and trims spaces, then needs an exact match. A
  // different case, an extra letter or an empty line counts nothing.
  const Case cases[] = {
      {"two lines", "open-dashboard\nopen-dashboard\n", 2},
      {"padded", " \topen-dashboard  \n", 1},
      {"crlf", "open-dashboard\r\n", 1},
      {"last line without line feed", "noise\nopen-dashboard", 1},
      {"other text", "hello\nopen-dashboards\nOPEN-DASHBOARD\n\n", 0},
      {"nothing", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh Served for each case keeps the counts and connections apart.
    Served s;
    Client cl(s.inst.Port());
    ASSERT_TRUE(cl.connected());
    if (!c.sent.empty()) cl.Send(c.sent);
    cl.CloseWrite();
    ASSERT_TRUE(cl.ServerClosed());
    EXPECT_EQ(s.calls.load(), c.calls);
  }
}

TEST(Instance, IdleConnectionClosedAtTheDeadline) {
  Served s;
  Client cl(s.inst.Port());
  ASSERT_TRUE(cl.connected());
  cl.Send("open-dashboard");  // never finished
  ASSERT_TRUE(s.clock.BlockUntil(1));
  // One millisecond short of kConnDeadline the timer must not fire. The last millisecond
  // interrupts the read, and the unfinished line is dropped, so calls stays 0.
  s.clock.Advance(kConnDeadline - 1ms);
  // The deadline has not fired: its timer still waits.
  EXPECT_EQ(s.clock.Pending(), 1u);
  s.clock.Advance(1ms);
  EXPECT_TRUE(cl.ServerClosed());
  EXPECT_EQ(s.calls.load(), 0);
}

TEST(Instance, OverlongLineEndsTheConnection) {
  Served s;
  Client cl(s.inst.Port());
  ASSERT_TRUE(cl.connected());
  // Exactly kMaxLine bytes with no line feed. Once they are buffered, buf.size() >= kMaxLine in
  // serve ends the connection without waiting for the deadline.
  cl.Send(std::string(kMaxLine, 'x'));
  EXPECT_TRUE(cl.ServerClosed());
}

TEST(Instance, HandOverReachesTheRunningAgent) {
  Served s;
  // HandOver's Error is false on success. The call is counted on another thread, so the loop polls
  // for up to about five seconds.
  ASSERT_FALSE(HandOver(s.inst.Port()));
  for (int i = 0; i < 1000 && s.calls.load() == 0; i++) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(s.calls.load(), 1);

  // Nobody listening: a prompt error. The port stays bound here, without a
  // listener, so no other process can take it meanwhile.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // Binding port 0 without listen reserves a free port that refuses connections; getsockname reads
  // back which port it is.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  Error err = HandOver(ntohs(a.sin_port));
  ::close(fd);
  ASSERT_TRUE(err);
  // The connection is refused at once rather than timing out. The message therefore carries
  // connect's reason, lower-cased by reason() in the POSIX layer.
  EXPECT_NE(err.Message().find("connection refused"), std::string::npos) << err.Message();
}

TEST(Instance, UnlockEndsListeningAndOpenConnections) {
  ManualClock clock;  // never advanced: only Unlock can end the connection
  testing::TempDir dir;
  Instance inst(Options{.port = 0, .dir = dir.path(), .clock = &clock});
  ASSERT_TRUE(inst.Lock());
  std::atomic<int> calls{0};
  std::thread loop([&] { inst.ListenForCommands([&] { calls++; }); });
  Client cl(inst.Port());
  cl.Send("open-dashboard\n");
  for (int i = 0; i < 1000 && calls.load() == 0; i++) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(calls.load(), 1);
  inst.Unlock();
  loop.join();
  // The open connection is ended by Unlock even though the client never closed its side.
  EXPECT_TRUE(cl.ServerClosed());
  // Without a listener ListenForCommands returns at once.
  inst.ListenForCommands([] {});
}

TEST(Instance, RestartNotRefusedByLingeringConnections) {
  testing::TempDir dir;
  int port;
  {
    Served s;
    port = s.inst.Port();
    // The agent closes first at the deadline, leaving its end in TIME_WAIT on the port.
    Client cl(port);
    ASSERT_TRUE(s.clock.BlockUntil(1));
    s.clock.Advance(kConnDeadline);
    ASSERT_TRUE(cl.ServerClosed());
  }
  Instance again(Options{.port = port, .dir = dir.path()});
  // Lock must succeed on the same port despite the TIME_WAIT left above. This rests on
  // SO_REUSEADDR in Listen.
  EXPECT_TRUE(again.Lock());
}

}  // namespace
}  // namespace zenu::instance
