/*
 * Implements the platform interface with POSIX sockets on IPv4 loopback. Blocking waits in
 * PosixConn::Read and PosixListener::Accept poll the socket together with a self-pipe Waker.
 * Interrupt and Close on another thread then end those waits without closing a descriptor that is
 * still being polled. System errors read as "<op>: <reason>" with a lower-case reason. Dial
 * connects without blocking so that it can bound the wait, then hands back a blocking PosixConn. A
 * LockFile wraps an open descriptor that the caller owns.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "agent/instance/platform.h"

namespace zenu::instance::platform {

const Error ErrInterrupted = Error::New("i/o timeout");
const Error ErrClosed = Error::New("use of closed network connection");

namespace {

// A system error as "<op>: <reason>", the reason's first letter in lower case.
std::string reason(int errnum) {
  // For example, strerror's "Connection refused" becomes "connection refused", which the hand-over
  // test matches.
  std::string r = std::strerror(errnum);
  if (!r.empty() && r[0] >= 'A' && r[0] <= 'Z') r[0] = static_cast<char>(r[0] - 'A' + 'a');
  return r;
}

Error sysError(std::string_view op, int errnum) { return Errorf("{}: {}", op, reason(errnum)); }

// A pipe whose read end becomes readable once Wake was called; poll()ed next
// to the socket so that a blocked wait can be ended from another thread.
class Waker {
 public:
  // If pipe2 fails, both ends stay -1. poll ignores a negative fd, so waits can then end only on
  // the socket, and Wake's write fails without effect.
  Waker() {
    // Non-blocking, so Wake never blocks once the pipe is full. Nothing ever reads the pipe, so a
    // single Wake keeps the read end readable for good.
    if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) fds_[0] = fds_[1] = -1;
  }
  ~Waker() {
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  int fd() const { return fds_[0]; }
  void Wake() {
    char b = 1;
    while (::write(fds_[1], &b, 1) < 0 && errno == EINTR) {
    }
  }

 private:
  int fds_[2] = {-1, -1};
};

// Waits until fd is ready for events or the waker fires: true for the fd.
Result<bool> waitReady(int fd, short events, const Waker& w, int timeoutMs = -1) {
  // The waker is checked first, so when both become ready in the same poll, false wins and an
  // interrupt beats pending data. n is 0 only after a timeout, which also gives false.
  pollfd p[2] = {{fd, events, 0}, {w.fd(), POLLIN, 0}};
  for (;;) {
    int n = ::poll(p, 2, timeoutMs);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(sysError("poll", errno));
    }
    if (p[1].revents != 0) return false;
    return n > 0;
  }
}

class PosixConn final : public Conn {
 public:
  explicit PosixConn(int fd) : fd_(fd) {}
  ~PosixConn() override { ::close(fd_); }

  Result<size_t> Read(char* buf, size_t len) override {
    // Checked before polling so that a Read after Interrupt fails at once, without a system call.
    if (interrupted_.load()) return Fail(ErrInterrupted);
    for (;;) {
      auto ready = waitReady(fd_, POLLIN, waker_);
      if (!ready) return Fail(ready.error());
      if (!*ready) return Fail(ErrInterrupted);
      // recv on a blocking socket after poll has reported it readable. A return of 0 is end of
      // stream and is passed up as is.
      ssize_t n = ::recv(fd_, buf, len, 0);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR || errno == EAGAIN) continue;
      return Fail(sysError("read", errno));
    }
  }

  Error Write(std::string_view data) override {
    size_t done = 0;
    while (done < data.size()) {
      // With MSG_NOSIGNAL a closed peer gives EPIPE as an error instead of SIGPIPE. The loop sends
      // until every byte is taken.
      ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return sysError("write", errno);
      }
      done += static_cast<size_t>(n);
    }
    return {};
  }

  void Interrupt() override {
    // The flag is set before the wake, so a Read that starts later sees it without polling.
    interrupted_.store(true);
    waker_.Wake();
  }

 private:
  int fd_;
  Waker waker_;
  std::atomic<bool> interrupted_{false};
};

class PosixListener final : public Listener {
 public:
  PosixListener(int fd, int port) : fd_(fd), port_(port) {}
  ~PosixListener() override { closeLocked(); }

  // mu_ is released during the wait so that Close can run. accepting_ tells Close that fd_ is in
  // use here, so Close only wakes this thread and leaves the close to it. The descriptor number
  // thus cannot be closed while another thread still polls it.
  Result<std::unique_ptr<Conn>> Accept() override {
    std::unique_lock lk(mu_);
    for (;;) {
      if (closed_) return Fail(ErrClosed);
      const int fd = fd_;
      accepting_ = true;
      lk.unlock();
      auto ready = waitReady(fd, POLLIN, waker_);
      int cfd = -1;
      int err = 0;
      if (ready && *ready) {
        cfd = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (cfd < 0) err = errno;
      }
      lk.lock();
      accepting_ = false;
      if (closed_) {
        // Close left the descriptor to us, as it was in use here.
        if (cfd >= 0) ::close(cfd);
        closeLocked();
        return Fail(ErrClosed);
      }
      if (!ready) return Fail(ready.error());
      if (cfd >= 0) return std::unique_ptr<Conn>(new PosixConn(cfd));
      // A peer that gave up before being accepted is no reason to stop.
      if (err != EINTR && err != ECONNABORTED && err != EAGAIN && err != EPROTO) {
        return Fail(sysError("accept", err));
      }
    }
  }

  // Repeated calls do nothing. With no Accept in progress the descriptor is closed here; otherwise
  // Accept closes it on its way out.
  void Close() override {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    if (accepting_) {
      waker_.Wake();
    } else {
      closeLocked();
    }
  }

  int Port() const override { return port_; }

 private:
  // Runs with mu_ held or from the destructor. Setting -1 makes a second call do nothing.
  void closeLocked() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  std::mutex mu_;
  int fd_;
  int port_;
  bool accepting_ = false;
  bool closed_ = false;
  Waker waker_;
};

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

}  // namespace

// The port comes back through getsockname, so asking for port 0 yields the port the kernel chose.
Result<std::unique_ptr<Listener>> Listen(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(sysError("socket", errno));
  // Linux's SO_REUSEADDR lets a restart bind over connections of the last run
  // that linger in TIME_WAIT, yet still refuses a second live listener (only
  // SO_REUSEPORT, never set here, would share the port).
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = loopback(port);
  // Both bind and listen failures are reported as bind. errno is saved before close can change it.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    int e = errno;
    ::close(fd);
    return Fail(Errorf("listen tcp 127.0.0.1:{}: bind: {}", port, reason(e)));
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  auto l = std::make_unique<PosixListener>(fd, ntohs(a.sin_port));
  return std::unique_ptr<Listener>(std::move(l));
}

Result<std::unique_ptr<Conn>> Dial(int port, std::chrono::milliseconds limit) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Fail(sysError("socket", errno));
  auto fail = [&](int e) {
    ::close(fd);
    if (e == ETIMEDOUT) return Fail(Errorf("dial tcp 127.0.0.1:{}: i/o timeout", port));
    return Fail(Errorf("dial tcp 127.0.0.1:{}: connect: {}", port, reason(e)));
  };
  sockaddr_in a = loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (errno != EINPROGRESS) return fail(errno);
    pollfd p{fd, POLLOUT, 0};
    int n;
    while ((n = ::poll(&p, 1, static_cast<int>(limit.count()))) < 0 && errno == EINTR) {
    }
    // poll returning 0 means limit has passed. ETIMEDOUT selects the "i/o timeout" text in fail.
    if (n == 0) return fail(ETIMEDOUT);
    if (n < 0) return fail(errno);
    int soErr = 0;
    socklen_t sl = sizeof soErr;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &sl);
    if (soErr != 0) return fail(soErr);
  }
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return std::unique_ptr<Conn>(new PosixConn(fd));
}

struct LockFile {
  int fd;
};

LockFile* OpenLockFile(const std::filesystem::path& path, std::string_view text) {
  // O_CREAT without O_TRUNC, then ftruncate: an existing file is reused and emptied, so longer
  // stale text leaves no tail.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return nullptr;
  // If truncation fails nothing is written, yet the descriptor is still returned. Short or failed
  // writes just stop the loop.
  if (::ftruncate(fd, 0) == 0) {
    size_t done = 0;
    while (done < text.size()) {
      ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
  }
  // The caller owns this until CloseLockFile, and the descriptor stays open until then.
  return new LockFile{fd};
}

void CloseLockFile(LockFile* f) {
  if (f == nullptr) return;
  ::close(f->fd);
  delete f;
}

int ProcessId() { return static_cast<int>(::getpid()); }

// _exit runs no static destructors and flushes no stdio buffers, which is why ShowAlreadyRunning
// flushes the log first.
void Exit(int code) { ::_exit(code); }

}  // namespace zenu::instance::platform
