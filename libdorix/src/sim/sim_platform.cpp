#include "libdorix/src/sim/sim_platform.h"

#include "libdorix/src/error.h"

namespace libdorix::sim {
namespace {

using platform::HResult;
using Stats = SimPlatform::Stats;

bool failed(HResult hr) { return hresult::Failed(hr); }

// Counts itself among the live system objects while it exists.
class Counted {
 public:
  explicit Counted(std::shared_ptr<Stats> stats) : stats_(std::move(stats)) { ++stats_->live_objects; }
  ~Counted() { --stats_->live_objects; }
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;

 protected:
  std::shared_ptr<Stats> stats_;
};

class SimKsControl : public platform::KsControl, Counted {
 public:
  SimKsControl(std::shared_ptr<SimCamera> device, std::shared_ptr<Stats> stats)
      : Counted(std::move(stats)), device_(std::move(device)) {}
  HResult KsProperty(std::span<const uint8_t> request, std::span<uint8_t> data) override {
    return device_->KsProperty(request, data);
  }

 private:
  std::shared_ptr<SimCamera> device_;
};

class SimKsTopology : public platform::KsTopology, Counted {
 public:
  SimKsTopology(std::shared_ptr<SimCamera> device, std::shared_ptr<Stats> stats)
      : Counted(std::move(stats)), device_(std::move(device)) {}
  HResult NumNodes(uint32_t& count) override {
    const auto& config = device_->config();
    if (failed(config.num_nodes_hr)) return config.num_nodes_hr;
    count = static_cast<uint32_t>(config.nodes.size());
    return 0;
  }
  HResult NodeType(uint32_t node, platform::Guid& type) override {
    const auto& config = device_->config();
    if (node >= config.nodes.size()) return 0x80070057;
    if (config.node_type_failures.contains(node)) return 0x80070490;
    type = config.nodes[node];
    return 0;
  }

 private:
  std::shared_ptr<SimCamera> device_;
};

class SimMediaSource : public platform::MediaSource, Counted {
 public:
  SimMediaSource(std::shared_ptr<SimCamera> device, std::shared_ptr<Stats> stats)
      : Counted(std::move(stats)), device_(std::move(device)) {}
  HResult QueryKsControl(std::unique_ptr<platform::KsControl>& out) override {
    const auto& config = device_->config();
    if (failed(config.ks_control_hr)) return config.ks_control_hr;
    if (!config.ks_control_null) out = std::make_unique<SimKsControl>(device_, stats_);
    return 0;
  }
  HResult QueryKsTopology(std::unique_ptr<platform::KsTopology>& out) override {
    const auto& config = device_->config();
    if (failed(config.topology_hr)) return config.topology_hr;
    if (!config.topology_null) out = std::make_unique<SimKsTopology>(device_, stats_);
    return 0;
  }
  HResult Shutdown() override {
    device_->noteShutdown();
    return 0;
  }

 private:
  std::shared_ptr<SimCamera> device_;
};

class SimActivation : public platform::Activation, Counted {
 public:
  SimActivation(std::shared_ptr<SimCamera> device, std::shared_ptr<Stats> stats)
      : Counted(std::move(stats)), device_(std::move(device)) {}
  HResult ActivateMediaSource(std::unique_ptr<platform::MediaSource>& out) override {
    const auto& config = device_->config();
    if (failed(config.activate_hr)) return config.activate_hr;
    if (!config.activate_null) out = std::make_unique<SimMediaSource>(device_, stats_);
    return 0;
  }

 private:
  std::shared_ptr<SimCamera> device_;
};

}  // namespace

SimPlatform::SimPlatform(SimScene scene) : scene_(std::move(scene)) {}
SimPlatform::~SimPlatform() = default;

HResult SimPlatform::StartMediaFoundation() {
  ++stats_->startups;
  return scene_.startup_hr;
}

platform::EnumOutcome SimPlatform::EnumerateVideoDevices(std::vector<platform::DeviceRecord>& out) {
  out.clear();
  if (const auto& fault = scene_.enumeration_fault) {
    return {fault->hr, fault->step, fault->null_store};
  }
  for (const auto& device : scene_.devices) {
    if (!device->enumerate()) continue;
    out.push_back({device->config().symbolic_link, device->config().friendly_name,
                   std::make_unique<SimActivation>(device, stats_)});
  }
  return {};
}

void SimPlatform::SleepMs(uint32_t ms) {
  // The bridge's pauses are simulated time: counted, not waited out.
  ++stats_->sleeps;
  stats_->sleep_ms += static_cast<int>(ms);
}

}  // namespace libdorix::sim
