// One agent per machine: the lock is a listener on a loopback port, and a
// second start hands over to the running agent (which opens its dashboard)
// and exits.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/task_group.h"

namespace zenu::instance {

inline constexpr int kPort = 19998;
inline constexpr std::string_view kLockFileName = "zenuprint.lock";
// The line a second start sends.
inline constexpr std::string_view kOpenDashboard = "open-dashboard";
// A hand-over connection lives at most this long.
inline constexpr Duration kConnDeadline = std::chrono::seconds(2);
// A second start waits this long to reach the running agent.
inline constexpr std::chrono::milliseconds kDialLimit{2000};
// Longest hand-over line read (longer ones end the connection).
inline constexpr size_t kMaxLine = 64 * 1024;

namespace platform {
class Listener;
class Conn;
struct LockFile;
}  // namespace platform

struct Options {
  int port = kPort;           // 0: any free port (tests)
  std::filesystem::path dir;  // the lock file's folder; empty: ~/.zenuprint
  Clock* clock = nullptr;     // the connection deadline's clock; null: real time
};

// The lock and its hand-over listener.
class Instance {
 public:
  explicit Instance(Options opts = {});
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  // Takes the lock: false when the port cannot be bound (another agent, or any
  // other program, holds it). The lock file is best effort.
  bool Lock();
  // Serves hand-over connections until the listener is closed, calling fn for
  // each "open-dashboard" line (several may run at once). Returns at once
  // without a listener; otherwise after Unlock, once every connection is done.
  void ListenForCommands(const std::function<void()>& fn);
  // Closes the listener (ending ListenForCommands and its connections) and the
  // lock file, and removes the lock file.
  void Unlock();

  // The bound port (the given one, or the one chosen for port 0); 0 unlocked.
  int Port() const;
  std::filesystem::path LockFilePath() const;

 private:
  void serve(const std::shared_ptr<platform::Conn>& conn, const std::function<void()>& fn);

  Options opts_;
  Clock& clock_;
  mutable std::mutex mu_;
  std::shared_ptr<platform::Listener> listener_;
  platform::LockFile* lockFile_ = nullptr;
  std::filesystem::path lockPath_;
  // Connections being served, so that Unlock can end them.
  std::vector<std::weak_ptr<platform::Conn>> conns_;
};

// Sends the hand-over line to the agent listening on port, giving up on the
// connection after limit.
Error HandOver(int port, std::chrono::milliseconds limit = kDialLimit);

// The process's lock on the fixed port (whole-program tests name another in
// ZENUPRINT_INSTANCE_PORT) and ~/.zenuprint.
bool Lock();
void ListenForCommands(const std::function<void()>& fn);
void Unlock();
// Hands over to the running agent (when it can be reached) and ends the
// process with code 0.
[[noreturn]] void ShowAlreadyRunning();

}  // namespace zenu::instance
