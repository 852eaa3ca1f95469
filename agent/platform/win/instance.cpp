// Winsock side of the single-instance lock. The port is bound with
// SO_EXCLUSIVEADDRUSE so that no other program can bind it over us; waits use
// event objects so another thread can end them.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>

#include "agent/instance/platform.h"
#include "agent/platform/win/text.h"

namespace zenu::instance::platform {

// Conn::Read returns this once Interrupt has been called.
const Error ErrInterrupted = Error::New("i/o timeout");
// Listener::Accept returns this once Close has been called, including for an Accept that is
// already waiting.
const Error ErrClosed = Error::New("use of closed network connection");

namespace {

std::string reason(int code) { return win::SystemMessage(static_cast<DWORD>(code)); }

// Formats the calling thread's last Winsock error, so it must run before another Winsock call can
// overwrite that error.
Error wsaError(std::string_view op) { return Errorf("{}: {}", op, reason(::WSAGetLastError())); }

// The function-local static runs WSAStartup once, under C++'s thread-safe initialisation, and
// caches the result. A failed start-up therefore stays failed for the whole process.
bool startup() {
  static const bool ok = [] {
    WSADATA d;
    return ::WSAStartup(MAKEWORD(2, 2), &d) == 0;
  }();
  return ok;
}

// Listening and dialling both use only the loopback address, so the port never accepts connections
// from other machines. Port 0 lets the system pick a port.
sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = ::htons(static_cast<u_short>(port));
  a.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
  return a;
}

// Waits for the socket's network event or the cancel event: true for the socket.
Result<bool> waitEvent(WSAEVENT sockEv, HANDLE cancel) {
  HANDLE hs[2] = {sockEv, cancel};
  // With bWaitAll FALSE the lowest signalled index wins, so when data and cancel are both ready
  // the socket is reported. The INFINITE wait ends only through one of the two events or a failed
  // wait.
  DWORD r = ::WaitForMultipleObjects(2, hs, FALSE, INFINITE);
  if (r == WAIT_OBJECT_0) return true;
  if (r == WAIT_OBJECT_0 + 1) return false;
  return Fail(Errorf("wait: {}", reason(static_cast<int>(::GetLastError()))));
}

// Owns the socket and closes it on destruction. WSACreateEvent makes ev_ manual-reset. cancel_ is
// also manual-reset and nothing resets it, so once Interrupt runs, every later Read fails.
class WinConn final : public Conn {
 public:
  explicit WinConn(SOCKET s) : s_(s) {
    ev_ = ::WSACreateEvent();
    cancel_ = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  }
  ~WinConn() override {
    ::closesocket(s_);
    if (ev_ != WSA_INVALID_EVENT) ::WSACloseEvent(ev_);
    if (cancel_ != nullptr) ::CloseHandle(cancel_);
  }

  Result<size_t> Read(char* buf, size_t len) override {
    // Event selection happens at the first Read, so a Conn that is only written to stays blocking
    // until then.
    if (!selected_) {
      // Makes the socket non-blocking; reads wait on the event instead.
      if (::WSAEventSelect(s_, ev_, FD_READ | FD_CLOSE) != 0) return Fail(wsaError("read"));
      selected_ = true;
    }
    for (;;) {
      // Checked before each recv, so an Interrupt that came before this Read ends it at once.
      if (interrupted_.load()) return Fail(ErrInterrupted);
      // recv takes an int length, so each request is capped at 65536 bytes. A result of 0 means
      // the peer closed, and it is returned as is.
      int n = ::recv(s_, buf, static_cast<int>(len > 65536 ? 65536 : len), 0);
      if (n >= 0) return static_cast<size_t>(n);
      if (::WSAGetLastError() != WSAEWOULDBLOCK) return Fail(wsaError("read"));
      // Only WSAEWOULDBLOCK reaches the wait. The manual-reset network event is reset after each
      // socket wake-up, so the next wait blocks until new activity.
      auto ready = waitEvent(ev_, cancel_);
      if (!ready) return Fail(ready.error());
      if (!*ready) return Fail(ErrInterrupted);
      ::WSAResetEvent(ev_);
    }
  }

  // send may accept only part of the buffer, so the loop resends the remainder until everything is
  // written or an error occurs.
  Error Write(std::string_view data) override {
    size_t done = 0;
    while (done < data.size()) {
      int n = ::send(s_, data.data() + done, static_cast<int>(data.size() - done), 0);
      if (n == SOCKET_ERROR) return wsaError("write");
      done += static_cast<size_t>(n);
    }
    return {};
  }

  // The flag covers a Read that is not yet waiting; the event wakes one already blocked in
  // waitEvent.
  void Interrupt() override {
    interrupted_.store(true);
    ::SetEvent(cancel_);
  }

 private:
  SOCKET s_;
  WSAEVENT ev_ = WSA_INVALID_EVENT;
  HANDLE cancel_ = nullptr;
  bool selected_ = false;
  std::atomic<bool> interrupted_{false};
};

// mu_ guards s_, accepting_ and closed_. The constructor's event selection makes the listening
// socket non-blocking, so accept reports WSAEWOULDBLOCK and the thread then waits on ev_.
class WinListener final : public Listener {
 public:
  WinListener(SOCKET s, int port) : s_(s), port_(port) {
    ev_ = ::WSACreateEvent();
    cancel_ = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ::WSAEventSelect(s_, ev_, FD_ACCEPT);
  }
  ~WinListener() override {
    closeLocked();
    ::WSACloseEvent(ev_);
    ::CloseHandle(cancel_);
  }

  Result<std::unique_ptr<Conn>> Accept() override {
    std::unique_lock lk(mu_);
    for (;;) {
      if (closed_) return Fail(ErrClosed);
      const SOCKET s = s_;
      // accept runs unlocked so Close is not held up. accepting_ tells Close that a thread still
      // uses s_, so Close only signals cancel_ and leaves the socket to this thread.
      accepting_ = true;
      lk.unlock();
      SOCKET c = ::accept(s, nullptr, nullptr);
      int err = c == INVALID_SOCKET ? ::WSAGetLastError() : 0;
      Result<bool> ready = true;
      // Only a would-block result waits. The network event is reset only when the socket event
      // ended the wait, not the cancel event.
      if (c == INVALID_SOCKET && err == WSAEWOULDBLOCK) {
        ready = waitEvent(ev_, cancel_);
        if (ready && *ready) ::WSAResetEvent(ev_);
      }
      lk.lock();
      accepting_ = false;
      // Close ran in the meantime. The accepting thread closes the listening socket now that it no
      // longer uses it, and drops any connection it just took.
      if (closed_) {
        if (c != INVALID_SOCKET) ::closesocket(c);
        closeLocked();
        return Fail(ErrClosed);
      }
      if (!ready) return Fail(ready.error());
      if (c != INVALID_SOCKET) {
        // The accepted socket inherits the listener's event selection: drop it
        // and make it blocking again.
        ::WSAEventSelect(c, nullptr, 0);
        u_long blocking = 0;
        ::ioctlsocket(c, FIONBIO, &blocking);
        return std::unique_ptr<Conn>(new WinConn(c));
      }
      // Reset and interrupted attempts are retried; any other error ends Accept.
      if (err != WSAEWOULDBLOCK && err != WSAECONNRESET && err != WSAEINTR) {
        return Fail(Errorf("accept: {}", reason(err)));
      }
    }
  }

  // Repeated calls do nothing. Without a waiting Accept the socket is closed here; otherwise
  // Accept closes it after it wakes.
  void Close() override {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    if (accepting_) {
      ::SetEvent(cancel_);
    } else {
      closeLocked();
    }
  }

  int Port() const override { return port_; }

 private:
  void closeLocked() {
    if (s_ != INVALID_SOCKET) ::closesocket(s_);
    s_ = INVALID_SOCKET;
  }

  std::mutex mu_;
  SOCKET s_;
  int port_;
  WSAEVENT ev_;
  HANDLE cancel_;
  bool accepting_ = false;
  bool closed_ = false;
};

}  // namespace

Result<std::unique_ptr<Listener>> Listen(int port) {
  if (!startup()) return Fail(Error::New("winsock start-up failed"));
  // WSA_FLAG_NO_HANDLE_INHERIT keeps child processes from inheriting the socket.
  SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return Fail(wsaError("socket"));
  // Exclusive use: no other socket, with or without SO_REUSEADDR, may bind
  // the port while we hold it.
  BOOL one = TRUE;
  ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
  sockaddr_in a = loopback(port);
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, SOMAXCONN) != 0) {
    int e = ::WSAGetLastError();
    ::closesocket(s);
    return Fail(Errorf("listen tcp 127.0.0.1:{}: bind: {}", port, reason(e)));
  }
  // Reads back the bound port, so Listen(0) reports the port the system chose.
  int len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  return std::unique_ptr<Listener>(new WinListener(s, ::ntohs(a.sin_port)));
}

// Connects within a time limit: the socket is made non-blocking, the connect is awaited with
// select, and then the socket returns to blocking for WinConn.
Result<std::unique_ptr<Conn>> Dial(int port, std::chrono::milliseconds limit) {
  if (!startup()) return Fail(Error::New("winsock start-up failed"));
  SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return Fail(wsaError("socket"));
  // Closes the socket before returning the error, on every failure path.
  auto fail = [&](std::string text) {
    ::closesocket(s);
    return Fail(Errorf("dial tcp 127.0.0.1:{}: {}", port, text));
  };
  u_long nonBlocking = 1;
  ::ioctlsocket(s, FIONBIO, &nonBlocking);
  sockaddr_in a = loopback(port);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (::WSAGetLastError() != WSAEWOULDBLOCK) return fail("connect: " + reason(::WSAGetLastError()));
    fd_set wr, ex;
    FD_ZERO(&wr);
    FD_ZERO(&ex);
    FD_SET(s, &wr);
    FD_SET(s, &ex);
    // Splits the milliseconds into seconds and microseconds: 2500 ms becomes {2, 500000}.
    timeval tv{static_cast<long>(limit.count() / 1000), static_cast<long>(limit.count() % 1000) * 1000};
    // Winsock ignores the first argument of select; a result of 0 means the limit passed.
    int n = ::select(0, nullptr, &wr, &ex, &tv);
    if (n == 0) return fail("i/o timeout");
    if (n < 0) return fail("connect: " + reason(::WSAGetLastError()));
    // Winsock reports a failed non-blocking connect in the except set, and SO_ERROR gives the
    // reason.
    if (FD_ISSET(s, &ex)) {
      int soErr = 0;
      int sl = sizeof soErr;
      ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soErr), &sl);
      return fail("connect: " + reason(soErr));
    }
  }
  u_long blocking = 0;
  ::ioctlsocket(s, FIONBIO, &blocking);
  return std::unique_ptr<Conn>(new WinConn(s));
}

struct LockFile {
  int fd;
};

// Opens or creates the file for reading and writing, with no sharing restriction and no
// inheritance by child processes, then truncates it and writes text. The text is written only if
// the truncation succeeded, and a failed write is ignored. The result is nullptr only when opening
// fails.
LockFile* OpenLockFile(const std::filesystem::path& path, std::string_view text) {
  int fd = -1;
  if (::_wsopen_s(&fd, path.c_str(), _O_RDWR | _O_CREAT | _O_BINARY | _O_NOINHERIT, _SH_DENYNO,
                  _S_IREAD | _S_IWRITE) != 0 ||
      fd < 0) {
    return nullptr;
  }
  if (::_chsize_s(fd, 0) == 0) (void)::_write(fd, text.data(), static_cast<unsigned>(text.size()));
  return new LockFile{fd};
}

// Accepts nullptr, so a failed OpenLockFile needs no check before closing.
void CloseLockFile(LockFile* f) {
  if (f == nullptr) return;
  ::_close(f->fd);
  delete f;
}

int ProcessId() { return static_cast<int>(::GetCurrentProcessId()); }

// _exit ends the process at once, without running atexit handlers or static destructors.
void Exit(int code) { ::_exit(code); }

}  // namespace zenu::instance::platform
