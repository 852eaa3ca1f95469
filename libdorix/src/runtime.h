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

 private:
  std::unique_ptr<platform::Platform> platform_;
  std::once_flag started_;
  platform::HResult startup_hr_ = 0;
  std::atomic<int64_t> stop_wait_ms_{2000};
};

// The runtime every export uses, made with the built-in backend on first use.
std::shared_ptr<Runtime> CurrentRuntime();

// Replaces the process's runtime, so each test starts from a fresh platform and
// a fresh start-up. Handles opened before keep the runtime they were opened on.
void InstallRuntimeForTesting(std::unique_ptr<platform::Platform> platform);

}  // namespace libdorix
