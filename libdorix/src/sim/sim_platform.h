// The simulated media stack: the platform seam over a scene of simulated
// devices, with start-up and enumeration faults. The Linux build's backend.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "libdorix/src/platform.h"
#include "libdorix/src/sim/sim_camera.h"

namespace libdorix::sim {

struct EnumerationFault {
  platform::EnumStep step = platform::EnumStep::EnumDeviceSources;
  HResult hr = 0;
  bool null_store = false;
};

struct SimScene {
  HResult startup_hr = 0;
  std::optional<EnumerationFault> enumeration_fault;
  std::vector<std::shared_ptr<SimCamera>> devices;  // in enumeration order
};

class SimPlatform : public platform::Platform {
 public:
  explicit SimPlatform(SimScene scene);
  ~SimPlatform() override;

  void InitializeComThread() override {}
  HResult StartMediaFoundation() override;
  platform::EnumOutcome EnumerateVideoDevices(std::vector<platform::DeviceRecord>& out) override;
  void SleepMs(uint32_t ms) override;

  // What the library did, for tests: start-up calls, sleeps, and the system
  // objects alive right now (activations, media sources, KS interfaces).
  struct Stats {
    std::atomic<int> startups{0};
    std::atomic<int> sleeps{0};
    std::atomic<int> sleep_ms{0};
    std::atomic<int> live_objects{0};
  };
  const std::shared_ptr<Stats>& stats() const { return stats_; }
  const std::vector<std::shared_ptr<SimCamera>>& devices() const { return scene_.devices; }

 private:
  SimScene scene_;
  std::shared_ptr<Stats> stats_ = std::make_shared<Stats>();
};

}  // namespace libdorix::sim
