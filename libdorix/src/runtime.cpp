/*
 * Keeps the process-wide runtime: a platform backend, a Media Foundation start-up run once with
 * its result kept, and a shared instance made on first use behind a lock, which tests can swap
 * out.
 */
#include "libdorix/src/runtime.h"

namespace libdorix {

Runtime::Runtime(std::unique_ptr<platform::Platform> platform) : platform_(std::move(platform)) {}

Status Runtime::ensure_media_foundation() {
  platform_->InitializeComThread();
  std::call_once(started_, [this] { startup_hr_ = platform_->StartMediaFoundation(); });
  if (hresult::Failed(startup_hr_)) return Fail(from_hresult("MFStartup", startup_hr_));
  return {};
}

namespace {

std::mutex& runtimeMutex() {
  // Allocated and never deleted, so the mutex and the slot are never destroyed and stay usable by
  // calls made while the process exits.
  static std::mutex* m = new std::mutex;  // lives until the process ends
  return *m;
}

std::shared_ptr<Runtime>& runtimeSlot() {
  static auto* slot = new std::shared_ptr<Runtime>;
  return *slot;
}

}  // namespace

std::shared_ptr<Runtime> CurrentRuntime() {
  std::lock_guard lock(runtimeMutex());
  auto& slot = runtimeSlot();
  if (!slot) slot = std::make_shared<Runtime>(platform::CreateDefaultPlatform());
  return slot;
}

void InstallRuntimeForTesting(std::unique_ptr<platform::Platform> platform) {
  // The runtime is built before the lock is taken, so the lock is held only for the swap.
  auto runtime = std::make_shared<Runtime>(std::move(platform));
  std::lock_guard lock(runtimeMutex());
  runtimeSlot() = std::move(runtime);
}

}  // namespace libdorix
