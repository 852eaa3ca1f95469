/*
 * Implements the platform seam over a SimScene. Enumeration hands out activations, which create
 * media sources, which create KS interfaces and source readers. Readers give media types and
 * samples, and samples give buffers. Each object forwards to a shared SimCamera and returns the
 * fault HRESULTs or null outputs set in the device's config or frame. Every one inherits Counted,
 * which raises and lowers the shared Stats.live_objects over its lifetime, so tests can see
 * objects left alive. Sleeps are only counted.
 */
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
  // stats_ is a shared_ptr, so the count stays valid even when an object outlives the platform
  // that made it.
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
  // On a configured failure `count` is left untouched and that HRESULT is returned.
  HResult NumNodes(uint32_t& count) override {
    const auto& config = device_->config();
    if (failed(config.num_nodes_hr)) return config.num_nodes_hr;
    count = static_cast<uint32_t>(config.nodes.size());
    return 0;
  }
  HResult NodeType(uint32_t node, platform::Guid& type) override {
    const auto& config = device_->config();
    // The range check comes first, so an index beyond the node list reports the range error even
    // when it is also listed in node_type_failures.
    if (node >= config.nodes.size()) return 0x80070057;
    if (config.node_type_failures.contains(node)) return 0x80070490;
    type = config.nodes[node];
    return 0;
  }

 private:
  std::shared_ptr<SimCamera> device_;
};

class SimBuffer : public platform::MediaBuffer, Counted {
 public:
  SimBuffer(std::shared_ptr<const SimFrameData> frame, std::shared_ptr<Stats> stats)
      : Counted(std::move(stats)), frame_(std::move(frame)) {}
  // no_2d is checked before lock2d_hr. Pitch and length come from the frame unless the faults
  // override them. first_row is an offset from the start of memory.
  HResult Lock2D(const uint8_t*& first_row, int32_t& pitch, const uint8_t*& start, uint32_t& length) override {
    const auto& f = frame_->faults;
    if (f.no_2d) return platform::kNoInterface;
    if (failed(f.lock2d_hr)) return f.lock2d_hr;
    start = frame_->memory.data();
    first_row = start + frame_->first_row;
    pitch = f.lock2d_pitch.value_or(frame_->pitch);
    length = f.lock2d_length.value_or(static_cast<uint32_t>(frame_->memory.size()));
    return 0;
  }
  HResult Unlock2D() override { return 0; }
  HResult Lock(const uint8_t*& data, uint32_t& current_length) override {
    const auto& f = frame_->faults;
    if (failed(f.lock_hr)) return f.lock_hr;
    data = frame_->memory.data();
    // An overridden length can differ from the real buffer size; the data pointer still points at
    // the frame's memory.
    current_length = f.length.value_or(static_cast<uint32_t>(frame_->memory.size()));
    return 0;
  }
  HResult Unlock() override { return 0; }

 private:
  std::shared_ptr<const SimFrameData> frame_;
};

class SimSample : public platform::Sample, Counted {
 public:
  SimSample(SimFrameData frame, std::shared_ptr<Stats> stats)
      : Counted(std::move(stats)), frame_(std::make_shared<const SimFrameData>(std::move(frame))) {}
  HResult ConvertToContiguousBuffer(std::unique_ptr<platform::MediaBuffer>& out) override {
    const auto& f = frame_->faults;
    if (failed(f.convert_hr)) return f.convert_hr;
    // With convert_null the call succeeds but leaves `out` as it was.
    if (!f.convert_null) out = std::make_unique<SimBuffer>(frame_, stats_);
    return 0;
  }

 private:
  std::shared_ptr<const SimFrameData> frame_;
};

class SimMediaType : public platform::MediaType, Counted {
 public:
  SimMediaType(SimNativeType type, std::shared_ptr<Stats> stats) : Counted(std::move(stats)), type_(type) {}
  HResult FrameSize(uint64_t& packed) override {
    if (failed(type_.size_hr)) return type_.size_hr;
    // Width goes in the high 32 bits and height in the low: 320 × 240 gives 0x00000140000000F0.
    packed = static_cast<uint64_t>(type_.width) << 32 | type_.height;
    return 0;
  }
  HResult Subtype(platform::Guid& subtype) override {
    if (failed(type_.subtype_hr)) return type_.subtype_hr;
    // Anything but YUY2 stands for the camera's compressed format.
    subtype = type_.yuy2 ? platform::kVideoFormatYuy2
                         : platform::MakeGuid(0x47504A4D, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71});
    return 0;
  }
  const SimNativeType& type() const { return type_; }

 private:
  SimNativeType type_;
};

class SimSourceReader : public platform::SourceReader, Counted {
 public:
  SimSourceReader(std::shared_ptr<SimCamera> device, uint64_t source, std::shared_ptr<Stats> stats)
      : Counted(std::move(stats)), device_(std::move(device)), source_(source) {
    // Each reader raises the video's reader count here and lowers it in the destructor.
    device_->video().readerOpened();
  }
  ~SimSourceReader() override { device_->video().readerClosed(); }
  HResult GetNativeMediaType(uint32_t index, std::unique_ptr<platform::MediaType>& out) override {
    const auto& config = device_->video().config();
    if (failed(config.native_type_hr)) return config.native_type_hr;
    if (index >= config.types.size()) return platform::kNoMoreTypes;
    out = std::make_unique<SimMediaType>(config.types[index], stats_);
    return 0;
  }
  HResult SetStreamSelection(platform::Streams, bool) override { return 0; }
  HResult SetCurrentMediaType(platform::MediaType& type) override {
    const auto& config = device_->video().config();
    if (failed(config.set_type_hr)) return config.set_type_hr;
    // The cast is unchecked; the type must be a SimMediaType as handed out by GetNativeMediaType.
    const auto& chosen = static_cast<SimMediaType&>(type).type();
    device_->video().select(chosen.width, chosen.height);
    return 0;
  }
  HResult ReadSample(uint32_t& flags, int64_t& timestamp, std::unique_ptr<platform::Sample>& sample) override {
    std::optional<SimFrameData> frame;
    // The video's HRESULT is returned as is, and a sample is made only when a frame came, so a
    // call can return a failure with a sample, or success with none.
    HResult hr = device_->video().read(source_, flags, timestamp, frame);
    if (frame) sample = std::make_unique<SimSample>(std::move(*frame), stats_);
    return hr;
  }

 private:
  std::shared_ptr<SimCamera> device_;
  uint64_t source_;
};

class SimMediaSource : public platform::MediaSource, Counted {
 public:
  SimMediaSource(std::shared_ptr<SimCamera> device, std::shared_ptr<Stats> stats)
      : Counted(std::move(stats)), device_(std::move(device)), source_(device_->video().sourceOpened()) {}
  platform::ReaderOutcome CreateSourceReader(std::unique_ptr<platform::SourceReader>& out) override {
    const auto& config = device_->video().config();
    // A failure carries the configured step along with its HRESULT.
    if (failed(config.reader_hr)) return {config.reader_hr, config.reader_step};
    if (!config.reader_null) out = std::make_unique<SimSourceReader>(device_, source_, stats_);
    return {};
  }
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
  // The shutdown is noted on the device before the video source is closed.
  HResult Shutdown() override {
    device_->noteShutdown();
    device_->video().shutdown(source_);
    return 0;
  }

 private:
  std::shared_ptr<SimCamera> device_;
  uint64_t source_;
};

class SimActivation : public platform::Activation, Counted {
 public:
  SimActivation(std::shared_ptr<SimCamera> device, std::shared_ptr<Stats> stats)
      : Counted(std::move(stats)), device_(std::move(device)) {}
  HResult ActivateMediaSource(std::unique_ptr<platform::MediaSource>& out) override {
    const auto& config = device_->config();
    if (failed(config.activate_hr)) return config.activate_hr;
    // With activate_null the call succeeds and leaves `out` empty.
    if (!config.activate_null) out = std::make_unique<SimMediaSource>(device_, stats_);
    return 0;
  }

 private:
  std::shared_ptr<SimCamera> device_;
};

}  // namespace

SimPlatform::SimPlatform(SimScene scene) : scene_(std::move(scene)) {}
SimPlatform::~SimPlatform() = default;

// Counted even when the configured startup_hr is a failure.
HResult SimPlatform::StartMediaFoundation() {
  ++stats_->startups;
  return scene_.startup_hr;
}

platform::EnumOutcome SimPlatform::EnumerateVideoDevices(std::vector<platform::DeviceRecord>& out) {
  // The list is emptied first, so an enumeration fault leaves it empty and lists no device.
  out.clear();
  if (const auto& fault = scene_.enumeration_fault) {
    return {fault->hr, fault->step, fault->null_store};
  }
  for (const auto& device : scene_.devices) {
    // A device whose enumerate() returns false is left out of this enumeration only. Each listed
    // device gets a new activation.
    if (!device->enumerate()) continue;
    out.push_back({device->config().symbolic_link, device->config().friendly_name,
                   std::make_unique<SimActivation>(device, stats_)});
  }
  return {};
}

void SimPlatform::SleepMs(uint32_t ms) {
  // The bridge's pauses are simulated time: counted, not waited out.
  ++stats_->sleeps;
  // The total of the requested milliseconds, kept in an int.
  stats_->sleep_ms += static_cast<int>(ms);
}

}  // namespace libdorix::sim
