// What the single-instance lock is made of on each platform: a loopback
// listener whose Accept can be ended from another thread, connections whose
// reads can be interrupted (the hand-over deadline), a dial with a time limit,
// and the lock file. POSIX here, Winsock and the C runtime on Windows.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string_view>

#include "base/error.h"

namespace zenu::instance::platform {

// Read's error once Interrupt was called.
extern const Error ErrInterrupted;
// Accept's error once the listener is closed.
extern const Error ErrClosed;

class Conn {
 public:
  virtual ~Conn() = default;
  // Waits for data: the count read, 0 at the end of the stream, ErrInterrupted
  // after Interrupt.
  virtual Result<size_t> Read(char* buf, size_t len) = 0;
  virtual Error Write(std::string_view data) = 0;
  // Ends a waiting or later Read; safe from any thread.
  virtual void Interrupt() = 0;
};

class Listener {
 public:
  virtual ~Listener() = default;
  // The next connection; ErrClosed once Close was called.
  virtual Result<std::unique_ptr<Conn>> Accept() = 0;
  // Releases the port and ends a waiting Accept; safe from any thread.
  virtual void Close() = 0;
  virtual int Port() const = 0;
};

// Listens on 127.0.0.1:port (0: a free port). The port is held exclusively:
// a second listener on it fails, even one asking for address reuse, while a
// restart is not refused by connections of an earlier run that linger.
Result<std::unique_ptr<Listener>> Listen(int port);

// Connects to 127.0.0.1:port, giving up after limit.
Result<std::unique_ptr<Conn>> Dial(int port, std::chrono::milliseconds limit);

// The lock file, kept open: created when missing (0644), emptied and given
// text. Null when it cannot be opened; writing is best effort.
struct LockFile;
LockFile* OpenLockFile(const std::filesystem::path& path, std::string_view text);
void CloseLockFile(LockFile* f);

int ProcessId();
// Ends the process at once with code (no static destructors).
[[noreturn]] void Exit(int code);

}  // namespace zenu::instance::platform
