// Process-wide state of the library: the platform backend and the one-time
// media start-up.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

#include "libdorix/src/error.h"
#include "libdorix/src/platform.h"

namespace libdorix {

class Runtime {
 public:
  explicit Runtime(std::unique_ptr<platform::Platform> platform);

  platform::Platform& platform() { return *platform_; }

  // COM for this thread on every call; Media Foundation once per process. A
  // failed start is final: every later call returns the same failure.
  Status ensure_media_foundation();

  // How long stopping a stream waits for its reader thread to end.
  std::chrono::milliseconds stream_stop_wait() const { return std::chrono::milliseconds(stop_wait_ms_.load()); }
  void set_stream_stop_wait_for_testing(std::chrono::milliseconds wait) { stop_wait_ms_ = wait.count(); }

  // How long closing a camera waits, after shutting its media source down, for
  // the reader threads still inside a sample read. A driver whose read never
  // returns must not hold the caller's close (and with it the program's quit).
  std::chrono::milliseconds reader_close_wait() const { return std::chrono::milliseconds(close_wait_ms_.load()); }
  void set_reader_close_wait_for_testing(std::chrono::milliseconds wait) { close_wait_ms_ = wait.count(); }

  // Reader threads a close gave up waiting for: every one left behind so far,
  // and those of them still inside their read. Each owns what it still uses.
  uint64_t readers_left_behind() const { return left_behind_.load(); }
  uint64_t readers_left_behind_running() const { return left_behind_running_.load(); }
  void note_reader_left_behind() {
    ++left_behind_;
    ++left_behind_running_;
  }
  void note_left_behind_reader_ended() { --left_behind_running_; }

 private:
  std::unique_ptr<platform::Platform> platform_;
  std::once_flag started_;
  platform::HResult startup_hr_ = 0;
  std::atomic<int64_t> stop_wait_ms_{2000};
  std::atomic<int64_t> close_wait_ms_{2000};
  std::atomic<uint64_t> left_behind_{0};
  std::atomic<uint64_t> left_behind_running_{0};
};

// The runtime every export uses, made with the built-in backend on first use.
std::shared_ptr<Runtime> CurrentRuntime();

// Replaces the process's runtime, so each test starts from a fresh platform and
// a fresh start-up. Handles opened before keep the runtime they were opened on.
void InstallRuntimeForTesting(std::unique_ptr<platform::Platform> platform);

}  // namespace libdorix
