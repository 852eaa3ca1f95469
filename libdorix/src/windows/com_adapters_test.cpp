// The real Windows adapters over COM objects of the test: an IMFMediaSource
// whose IKsControl and IKsTopologyInfo forward to the simulated bridge, and an
// IMFSourceReader that hands out real Media Foundation samples carrying the
// simulator's frames.
// Everything above the adapters is the library itself, driven through its C
// interface; Media Foundation itself (start-up, media types, samples, buffers)
// is the system's.
#include "libdorix/src/windows/com_adapters.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "libdorix/include/dorix.h"
#include "libdorix/src/runtime.h"
#include "libdorix/src/sim/calibration_blocks.h"
#include "libdorix/src/sim/raw_frames.h"
#include "libdorix/src/sim/scenario.h"
#include "libdorix/src/sim/sim_camera.h"

// COM objects end through Release, never through a destructor of their interface.
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

namespace libdorix::platform {
namespace {

// A COM object owned by the test: it starts with the test's one reference and
// is never deleted through Release, so a count that drops below 1 shows up.
template <class I>
class Fake : public I {
 public:
  // iid_ is the one interface besides IUnknown that QueryInterface answers for.
  explicit Fake(const GUID& iid) : iid_(iid) {}
  // Each successful query adds a reference that the caller must release; the TearDown checks for a
  // count of 1 depend on this.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, iid_)) {
      *out = static_cast<I*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  // Release only decrements, so reaching zero never frees the object, which lives as a test
  // member. A count left above 1 means some wrapper still holds a reference.
  ULONG STDMETHODCALLTYPE Release() override { return --refs_; }
  ULONG refs() const { return refs_; }

 private:
  GUID iid_;
  // Starts at 1, the reference the test itself holds, and TearDown expects it back at 1.
  std::atomic<ULONG> refs_{1};
};

// The reference count of a system object: one more and one less.
ULONG refsOf(IUnknown* object) {
  // AddRef returns the new count and Release returns the count after dropping one, so the pair
  // leaves the object unchanged and yields its current count.
  object->AddRef();
  return object->Release();
}

// IKsControl of the simulated bridge. From the request numbered `fail_from`
// (1-based) on, every request fails with `fail_hr`.
class FakeKsControl : public Fake<IKsControl> {
 public:
  explicit FakeKsControl(sim::SimCamera& camera) : Fake(kIidKsControl), camera_(camera) {}

  HRESULT STDMETHODCALLTYPE KsProperty(PKSPROPERTY property, ULONG property_length, LPVOID data,
                                       ULONG data_length, ULONG* returned) override {
    // The lock covers the request log and the failure settings, which the test changes between
    // library calls.
    std::lock_guard lock(mu_);
    auto* bytes = reinterpret_cast<const uint8_t*>(property);
    // Every request is logged before the failure check, so failing requests are still counted and
    // can be compared byte for byte.
    requests_.emplace_back(bytes, bytes + property_length);
    // With fail_from_ set to 3, the first two requests reach the simulator, and the third and
    // every later one return fail_hr_. A value of 0 turns failing off.
    if (fail_from_ && requests_.size() >= fail_from_) return fail_hr_;
    // The simulator's status is passed back as the HRESULT unchanged.
    auto hr = static_cast<HRESULT>(camera_.KsProperty({bytes, property_length},
                                                      {static_cast<uint8_t*>(data), data_length}));
    // On success, the whole data buffer is reported as returned, whatever the simulator actually
    // filled.
    if (returned) *returned = SUCCEEDED(hr) ? data_length : 0;
    return hr;
  }
  HRESULT STDMETHODCALLTYPE KsMethod(PKSMETHOD, ULONG, LPVOID, ULONG, ULONG*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE KsEvent(PKSEVENT, ULONG, LPVOID, ULONG, ULONG*) override { return E_NOTIMPL; }

  // Calling failFrom(requestCount() + 1, hr) makes the very next request fail.
  void failFrom(std::size_t request, HRESULT hr) {
    std::lock_guard lock(mu_);
    fail_from_ = request;
    fail_hr_ = hr;
  }
  std::size_t requestCount() {
    std::lock_guard lock(mu_);
    return requests_.size();
  }
  // at() throws for an index past the log, so a missing request fails the test instead of reading
  // out of bounds.
  std::vector<uint8_t> request(std::size_t i) {
    std::lock_guard lock(mu_);
    return requests_.at(i);
  }

 private:
  sim::SimCamera& camera_;
  std::mutex mu_;
  std::vector<std::vector<uint8_t>> requests_;
  std::size_t fail_from_ = 0;
  HRESULT fail_hr_ = S_OK;
};

// IKsTopologyInfo of the simulated device's node list.
class FakeKsTopology : public Fake<IKsTopologyInfo> {
 public:
  explicit FakeKsTopology(sim::SimCamera& camera) : Fake(kIidKsTopologyInfo), camera_(camera) {}
  HRESULT STDMETHODCALLTYPE get_NumCategories(DWORD*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Category(DWORD, GUID*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_NumConnections(DWORD*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_ConnectionInfo(DWORD, KSTOPOLOGY_CONNECTION*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_NodeName(DWORD, WCHAR*, DWORD, DWORD*) override { return E_NOTIMPL; }
  // The node count and types come straight from the simulator's configured node list.
  HRESULT STDMETHODCALLTYPE get_NumNodes(DWORD* count) override {
    *count = static_cast<DWORD>(camera_.config().nodes.size());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_NodeType(DWORD node, GUID* type) override {
    const auto& nodes = camera_.config().nodes;
    if (node >= nodes.size()) return E_INVALIDARG;
    // Each node's stored bytes are copied as the GUID, so they must hold at least sizeof(GUID)
    // bytes.
    std::memcpy(type, nodes[node].bytes.data(), sizeof *type);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE CreateNodeInstance(DWORD, REFIID, void**) override { return E_NOTIMPL; }

 private:
  sim::SimCamera& camera_;
};

// IMFMediaSource of the camera: it answers for the device's KS interfaces and
// counts its shutdowns.
class FakeMediaSource : public Fake<IMFMediaSource> {
 public:
  FakeMediaSource(IKsControl& control, IKsTopologyInfo& topology)
      : Fake(__uuidof(IMFMediaSource)), control_(control), topology_(topology) {}
  // The two KS interfaces are answered by the separate control and topology fakes, each gaining a
  // reference, so the wrappers' releases land on those objects' own counts. Any other IID falls
  // back to the source's own check.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (out && IsEqualIID(iid, kIidKsControl)) {
      control_.AddRef();
      *out = &control_;
      return S_OK;
    }
    if (out && IsEqualIID(iid, kIidKsTopologyInfo)) {
      topology_.AddRef();
      *out = &topology_;
      return S_OK;
    }
    return Fake::QueryInterface(iid, out);
  }
  HRESULT STDMETHODCALLTYPE GetEvent(DWORD, IMFMediaEvent**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE BeginGetEvent(IMFAsyncCallback*, IUnknown*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE EndGetEvent(IMFAsyncResult*, IMFMediaEvent**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE QueueEvent(MediaEventType, REFGUID, HRESULT, const PROPVARIANT*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetCharacteristics(DWORD*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE CreatePresentationDescriptor(IMFPresentationDescriptor**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Start(IMFPresentationDescriptor*, const GUID*, const PROPVARIANT*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Stop() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Pause() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Shutdown() override {
    // Shutdowns are only counted, so tests can check that both close and a failed open shut the
    // source down.
    ++shutdowns;
    return S_OK;
  }

  std::atomic<int> shutdowns{0};

 private:
  IKsControl& control_;
  IKsTopologyInfo& topology_;
};

// One answer of ReadSample.
struct Delivery {
  // ReadSample adds its own reference when it hands the sample out, so this reference stays with
  // the test to release.
  IMFSample* sample = nullptr;  // the test's reference
  LONGLONG time = 0;
};

// IMFSourceReader offering native types and delivering the queued samples;
// once they are gone, the stream ends.
class FakeSourceReader : public Fake<IMFSourceReader> {
 public:
  FakeSourceReader() : Fake(__uuidof(IMFSourceReader)) {}

  HRESULT STDMETHODCALLTYPE GetStreamSelection(DWORD, WINBOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetStreamSelection(DWORD, WINBOOL) override { return S_OK; }
  // Only the first video stream has types. An index past the list answers kNoMoreTypes.
  HRESULT STDMETHODCALLTYPE GetNativeMediaType(DWORD stream, DWORD index, IMFMediaType** type) override {
    if (stream != static_cast<DWORD>(MF_SOURCE_READER_FIRST_VIDEO_STREAM)) return E_INVALIDARG;
    if (index >= types.size()) return static_cast<HRESULT>(kNoMoreTypes);
    // The caller gets its own reference, and the entry in types keeps the test's reference.
    types[index]->AddRef();
    *type = types[index];
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetCurrentMediaType(DWORD, IMFMediaType**) override { return E_NOTIMPL; }
  // Only the chosen type's frame size is recorded, with the width in the high 32 bits and the
  // height in the low 32 bits. The streaming test compares it against what it asked for.
  HRESULT STDMETHODCALLTYPE SetCurrentMediaType(DWORD, DWORD*, IMFMediaType* type) override {
    UINT64 size = 0;
    if (FAILED(type->GetUINT64(MF_MT_FRAME_SIZE, &size))) return E_INVALIDARG;
    current_size = size;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetCurrentPosition(REFGUID, REFPROPVARIANT) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ReadSample(DWORD, DWORD, DWORD* actual, DWORD* flags, LONGLONG* time,
                                       IMFSample** sample) override {
    std::lock_guard lock(mu_);
    *actual = 0;
    *sample = nullptr;
    // An empty queue reports end of stream with no sample. The streaming test expects this to
    // reach the caller as DORIX_E_DISCONNECTED with "the camera stream ended".
    if (deliveries_.empty()) {
      *flags = MF_SOURCE_READERF_ENDOFSTREAM;
      return S_OK;
    }
    // Samples come out in the order deliver queued them, each with its own timestamp.
    Delivery d = deliveries_.front();
    deliveries_.pop_front();
    *flags = 0;
    *time = d.time;
    d.sample->AddRef();
    *sample = d.sample;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Flush(DWORD) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetServiceForStream(DWORD, REFGUID, REFIID, void**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetPresentationAttribute(DWORD, REFGUID, PROPVARIANT*) override { return E_NOTIMPL; }

  void deliver(Delivery d) {
    std::lock_guard lock(mu_);
    deliveries_.push_back(d);
  }

  // Public so that a test can fill it before opening and release each entry after closing.
  std::vector<IMFMediaType*> types;  // the test's references
  UINT64 current_size = 0;

 private:
  std::mutex mu_;
  std::deque<Delivery> deliveries_;
};

// The COM objects of one simulated camera.
struct ComCamera {
  // Member order matters. The control and topology fakes refer to sim, and the source refers to
  // both, so each member is built after the ones it refers to.
  sim::SimCamera sim{sim::DefaultCameraConfig()};
  FakeKsControl control{sim};
  FakeKsTopology topology{sim};
  FakeMediaSource source{control, topology};
  FakeSourceReader reader;
};

// The test's own media source: the real adapter over the source fake, except
// for the source reader, which Media Foundation would make from a real device.
class ComMediaSource : public MediaSource {
 public:
  // Only the media source goes through the real adapter; the reader wrapper is made below over the
  // reader fake.
  explicit ComMediaSource(ComCamera& camera) : camera_(camera), source_(WrapMediaSource(&camera.source)) {}
  HResult QueryKsControl(std::unique_ptr<KsControl>& out) override { return source_->QueryKsControl(out); }
  HResult QueryKsTopology(std::unique_ptr<KsTopology>& out) override { return source_->QueryKsTopology(out); }
  ReaderOutcome CreateSourceReader(std::unique_ptr<SourceReader>& out) override {
    // Every call wraps the same reader fake, so each open streams from the one shared queue.
    out = WrapSourceReader(&camera_.reader);
    return {};
  }
  HResult Shutdown() override { return source_->Shutdown(); }

 private:
  ComCamera& camera_;
  std::unique_ptr<MediaSource> source_;
};

class ComActivation : public Activation {
 public:
  explicit ComActivation(ComCamera& camera) : camera_(camera) {}
  HResult ActivateMediaSource(std::unique_ptr<MediaSource>& out) override {
    // Each activation makes a fresh media source over the same camera objects, which is why
    // repeated opens add to a single shutdown counter.
    out = std::make_unique<ComMediaSource>(camera_);
    return 0;
  }

 private:
  ComCamera& camera_;
};

// The system's COM and Media Foundation start-up, and one camera.
class ComPlatform : public Platform {
 public:
  explicit ComPlatform(ComCamera& camera) : camera_(camera) {}
  // COM and Media Foundation start-up are passed to the default platform, so they run against the
  // real system.
  void InitializeComThread() override { system_->InitializeComThread(); }
  HResult StartMediaFoundation() override { return system_->StartMediaFoundation(); }
  EnumOutcome EnumerateVideoDevices(std::vector<DeviceRecord>& out) override {
    out.clear();
    // The single device listed is the simulated camera, which dorix_open(0, ...) then opens.
    out.push_back({camera_.sim.config().symbolic_link, camera_.sim.config().friendly_name,
                   std::make_unique<ComActivation>(camera_)});
    return {};
  }
  // Sleeps are skipped, so any wait the library asks for returns at once.
  void SleepMs(uint32_t) override {}

 private:
  ComCamera& camera_;
  std::unique_ptr<Platform> system_ = CreateDefaultPlatform();
};

std::string lastError(DorixHandle h) {
  // Zero-filled so the result is a valid string even if nothing is written. With a null handle, it
  // reads the error left by a failed open.
  char text[512] = {};
  dorix_last_error(h, text, sizeof text);
  return text;
}

class ComAdapters : public ::testing::Test {
 protected:
  // The runtime is replaced before each test, so every dorix_ call reaches this camera.
  void SetUp() override { InstallRuntimeForTesting(std::make_unique<ComPlatform>(camera)); }
  void TearDown() override {
    // Each test ends by checking that the simulator saw no protocol violations and that every fake
    // is back to only the test's own reference, so any unreleased wrapper fails the test.
    EXPECT_EQ(camera.sim.violations(), 0u) << ::testing::PrintToString(camera.sim.violationTexts());
    EXPECT_EQ(camera.control.refs(), 1u);
    EXPECT_EQ(camera.topology.refs(), 1u);
    EXPECT_EQ(camera.source.refs(), 1u);
    EXPECT_EQ(camera.reader.refs(), 1u);
  }

  DorixHandle open() {
    DorixHandle h = nullptr;
    // A failed open leaves its text under the null handle, which is why the message is read from
    // there.
    EXPECT_EQ(dorix_open(0, &h), 0) << lastError(nullptr);
    return h;
  }

  ComCamera camera;
};

TEST_F(ComAdapters, BridgeThroughKsControlAndTopology) {
  DorixHandle h = open();
  ASSERT_NE(h, nullptr);

  // The probes of the two device-specific nodes (2 answers nothing, 3 is the
  // bridge's unit), byte for byte: the property set in the system's GUID
  // layout, property 1, get with the topology flag, the node id; then the
  // chip id read's set with the topology flag.
  std::vector<uint8_t> request = {0x70, 0x33, 0xF0, 0x28, 0x11, 0x63, 0x2E, 0x4A, 0xBA, 0x2C, 0x68,
                                  0x90, 0xEB, 0x33, 0x40, 0x16, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00,
                                  0x00, 0x10, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  // Opening alone must already have issued three requests: the two node probes and the first
  // request of the chip id read.
  ASSERT_GE(camera.control.requestCount(), 3u);
  EXPECT_EQ(camera.control.request(0), request);
  // Setting byte 24 from 2 to 3 turns the first probe into the second, matching the comment's
  // order of nodes 2 and 3.
  request[24] = 0x03;
  EXPECT_EQ(camera.control.request(1), request);
  // The chip id read's first request differs from the node 3 probe only in byte 20.
  request[20] = 0x02;
  EXPECT_EQ(camera.control.request(2), request);

  // map starts at 9, so seeing it become 0 proves the call wrote it.
  uint8_t chip = 0, map = 9;
  EXPECT_EQ(dorix_chip(h, &chip, &map), 0);
  EXPECT_EQ(chip, 0x15);
  EXPECT_EQ(map, 0);

  uint16_t value = 0;
  EXPECT_EQ(dorix_sensor_read(h, 0x0202, &value), 0) << lastError(h);
  EXPECT_EQ(value, 12);
  // The write must reach the same simulated sensor word 0x0202 that was read back as 12 above.
  EXPECT_EQ(dorix_set_integration(h, 28), 0) << lastError(h);
  EXPECT_EQ(camera.sim.sensorWord(0x0202), 28);

  std::vector<uint8_t> eeprom(24);
  // The 24 bytes from EEPROM offset 0x0400 must equal the simulator's bytes 0x0400 through 0x0417.
  EXPECT_EQ(dorix_read_eeprom(h, 0x0400, eeprom.data(), 24, 0), 0) << lastError(h);
  EXPECT_EQ(eeprom, std::vector<uint8_t>(camera.sim.config().eeprom.begin() + 0x0400,
                                         camera.sim.config().eeprom.begin() + 0x0418));

  std::vector<uint8_t> block(2048);
  // The return value is the block's length, so the buffer is cut to that length before comparing.
  int32_t n = dorix_read_calibration(h, 640, block.data(), 2048);
  ASSERT_GT(n, 0) << lastError(h);
  block.resize(static_cast<std::size_t>(n));
  EXPECT_EQ(block, sim::BuiltinCalibrationBlock(640));

  EXPECT_GT(camera.control.refs(), 1u) << "the open camera holds its control interface";
  EXPECT_EQ(camera.topology.refs(), 1u) << "the topology is released once the bridge is found";
  dorix_close(h);
  EXPECT_EQ(camera.source.shutdowns, 1) << "closing shuts the media source down";
}

TEST_F(ComAdapters, FailedRequestsReachTheCallerWithTheirKindsAndTexts) {
  struct Case {
    HRESULT hr;
    int32_t kind;
    const char* text;
  } cases[] = {
      {static_cast<HRESULT>(0x80070005), DORIX_E_PERMISSION,
       "IKsControl::KsProperty failed: HRESULT 0x80070005 (Windows Settings > Privacy & security > Camera: "
       "allow desktop apps to use the camera)"},
      {static_cast<HRESULT>(0x8007048F), DORIX_E_DISCONNECTED, "IKsControl::KsProperty failed: HRESULT 0x8007048f"},
      {static_cast<HRESULT>(0xC00D3704), DORIX_E_IO,
       "IKsControl::KsProperty failed: HRESULT 0xc00d3704 (the camera may be in use by another program)"},
  };
  // Each case opens afresh and fails only the sensor read, so each HRESULT is checked against its
  // mapped kind and text apart from opening.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    DorixHandle h = open();
    ASSERT_NE(h, nullptr);
    camera.control.failFrom(camera.control.requestCount() + 1, c.hr);
    uint16_t value = 0;
    EXPECT_EQ(dorix_sensor_read(h, 0x0202, &value), c.kind);
    EXPECT_EQ(lastError(h), c.text);
    // Failing is turned off before close, so any requests made while closing succeed.
    camera.control.failFrom(0, S_OK);
    dorix_close(h);
  }

  // A device gone during identification fails the open itself and keeps
  // nothing: the two probes pass, the chip id read's first request fails.
  camera.control.failFrom(camera.control.requestCount() + 3, static_cast<HRESULT>(0x8007048F));
  // The non-null start value shows that a failed open resets the handle to null.
  DorixHandle h = reinterpret_cast<DorixHandle>(1);
  EXPECT_EQ(dorix_open(0, &h), DORIX_E_DISCONNECTED);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(lastError(nullptr), "IKsControl::KsProperty failed: HRESULT 0x8007048f");
  // Three closes in the loop plus the failed open make four shutdowns.
  EXPECT_EQ(camera.source.shutdowns, 4) << "the failed open shut its media source down too";
}

// A real media type of the camera's offer.
IMFMediaType* mediaType(uint32_t width, uint32_t height, const GUID& subtype) {
  IMFMediaType* type = nullptr;
  EXPECT_EQ(MFCreateMediaType(&type), S_OK);
  if (!type) return nullptr;
  type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
  type->SetGUID(MF_MT_SUBTYPE, subtype);
  // Width goes in the high 32 bits and height in the low 32 bits, the packing SetCurrentMediaType
  // later reads back.
  type->SetUINT64(MF_MT_FRAME_SIZE, static_cast<UINT64>(width) << 32 | height);
  return type;
}

// D3DFMT_A8R8G8B8.
constexpr DWORD kFourccArgb32 = 21;

// How a frame travels in its sample.
enum class Carrier { Plain, TopDown2D, BottomUp2D, PlainShort };

// A real sample holding `frame` (width × 2 bytes per row).
IMFSample* sampleOf(Carrier carrier, uint32_t width, uint32_t height, const std::vector<uint8_t>& frame,
                    LONG* pitch_seen) {
  // Each pixel takes two bytes, so row is the unpadded byte width of one line of the frame.
  const uint32_t row = width * 2;
  IMFMediaBuffer* buffer = nullptr;
  // Plain buffers copy the frame whole. PlainShort then reports 2 bytes less as the current
  // length, for example 1198 of 1200 for 100x6.
  if (carrier == Carrier::Plain || carrier == Carrier::PlainShort) {
    EXPECT_EQ(MFCreateMemoryBuffer(static_cast<DWORD>(frame.size()), &buffer), S_OK);
    if (!buffer) return nullptr;
    BYTE* data = nullptr;
    EXPECT_EQ(buffer->Lock(&data, nullptr, nullptr), S_OK);
    std::memcpy(data, frame.data(), frame.size());
    buffer->Unlock();
    buffer->SetCurrentLength(static_cast<DWORD>(frame.size() - (carrier == Carrier::PlainShort ? 2 : 0)));
  } else {
    // Only RGB buffers may be bottom-up: 32-bit pixels, half as many per row.
    const bool bottom_up = carrier == Carrier::BottomUp2D;
    // Bottom-up needs a 32-bit RGB format, so the width is halved to keep the same bytes per row:
    // 50 ARGB pixels of 4 bytes are 200 bytes, the same as 100 YUY2 pixels.
    EXPECT_EQ(MFCreate2DMediaBuffer(bottom_up ? width / 2 : width, height,
                                    bottom_up ? kFourccArgb32 : MAKEFOURCC('Y', 'U', 'Y', '2'), bottom_up, &buffer),
              S_OK);
    if (!buffer) return nullptr;
    IMF2DBuffer* buffer2d = nullptr;
    EXPECT_EQ(buffer->QueryInterface(IID_IMF2DBuffer, reinterpret_cast<void**>(&buffer2d)), S_OK);
    BYTE* first = nullptr;
    LONG pitch = 0;
    EXPECT_EQ(buffer2d->Lock2D(&first, &pitch), S_OK);
    // Rows are copied one at a time at the buffer's pitch. For a bottom-up buffer the pitch is
    // negative, so first points at the top row and later rows sit at lower addresses.
    for (uint32_t r = 0; r < height; ++r) std::memcpy(first + static_cast<ptrdiff_t>(r) * pitch, &frame[r * row], row);
    buffer2d->Unlock2D();
    buffer2d->Release();
    *pitch_seen = pitch;
    // The interface through which the library takes the 2-D path.
    IMF2DBuffer2* buffer2d2 = nullptr;
    // This only checks that the interface exists, so the reference is dropped right away.
    EXPECT_EQ(buffer->QueryInterface(IID_IMF2DBuffer2, reinterpret_cast<void**>(&buffer2d2)), S_OK);
    if (buffer2d2) buffer2d2->Release();
  }
  IMFSample* sample = nullptr;
  EXPECT_EQ(MFCreateSample(&sample), S_OK);
  if (sample) sample->AddBuffer(buffer);
  buffer->Release();  // the sample holds it
  return sample;
}

TEST_F(ComAdapters, StreamsRealSamplesThroughTheSourceReader) {
  // 100 pixels make 200-byte rows, which a 2-D buffer pads to a wider pitch.
  constexpr uint32_t kWidth = 100, kHeight = 6, kFrames = 3;
  // Media Foundation is started before any media type, buffer or sample is created below.
  ASSERT_EQ(MFStartup(MF_VERSION, MFSTARTUP_FULL), S_OK);
  // The first type has neither the requested size nor the requested format, so the library must
  // look past it. current_size later shows which type it chose.
  camera.reader.types = {mediaType(640, 480, MFVideoFormat_MJPG), mediaType(kWidth, kHeight, MFVideoFormat_YUY2)};

  struct Case {
    Carrier carrier;
    const char* name;
    int pitch_sign;  // of the 2-D lock's pitch; 0 for plain buffers
  } cases[] = {
      {Carrier::Plain, "memory buffer", 0},
      {Carrier::TopDown2D, "2-D buffer, top-down", 1},
      {Carrier::BottomUp2D, "2-D buffer, bottom-up", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<uint8_t>> frames;
    std::vector<IMFSample*> samples;
    for (uint32_t i = 0; i < kFrames; ++i) {
      frames.emplace_back(kWidth * 2 * kHeight);
      // The frame index is passed in, so each of the three frames has different content and an
      // out-of-order delivery would show up.
      sim::SynthesizeRawFrame(kWidth, kHeight, i, {}, frames.back());
      LONG pitch = 0;
      samples.push_back(sampleOf(c.carrier, kWidth, kHeight, frames.back(), &pitch));
      ASSERT_NE(samples.back(), nullptr);
      if (c.pitch_sign > 0) {
        EXPECT_GT(pitch, static_cast<LONG>(kWidth * 2)) << "a padded pitch";
      }
      if (c.pitch_sign < 0) {
        EXPECT_LT(pitch, 0) << "a negative pitch";
      }
      // Timestamps of 1000, 2000 and 3000 in 100-ns units must come back as 100000, 200000 and
      // 300000 ns.
      camera.reader.deliver({samples.back(), 1000 * (i + 1)});
    }

    DorixHandle h = open();
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(dorix_start(h, kWidth, kHeight, 0), 0) << lastError(h);
    // Starting must have chosen the 100x6 type, which the reader fake records as its packed frame
    // size.
    EXPECT_EQ(camera.reader.current_size, static_cast<UINT64>(kWidth) << 32 | kHeight);
    for (uint32_t i = 0; i < kFrames; ++i) {
      // The 16 spare bytes show that the read returns the frame's length, not the buffer's size.
      std::vector<uint8_t> got(kWidth * 2 * kHeight + 16);
      DorixFrameInfo info{};
      ASSERT_EQ(dorix_read_frame(h, got.data(), static_cast<uint32_t>(got.size()), 10000, &info),
                static_cast<int32_t>(kWidth * 2 * kHeight))
          << lastError(h);
      got.resize(info.Bytes);
      EXPECT_EQ(got, frames[i]) << "frame " << i;
      EXPECT_EQ(info.Sequence, i);
      EXPECT_EQ(info.TimestampNs, 100000 * static_cast<int64_t>(i + 1)) << "100-ns units times 100";
      EXPECT_EQ(info.Width, kWidth);
      EXPECT_EQ(info.Height, kHeight);
    }
    std::vector<uint8_t> rest(kWidth * 2 * kHeight);
    // The queue is empty now, so the next read meets end of stream.
    EXPECT_EQ(dorix_read_frame(h, rest.data(), static_cast<uint32_t>(rest.size()), 10000, nullptr),
              DORIX_E_DISCONNECTED);
    EXPECT_EQ(lastError(h), "the camera stream ended");
    EXPECT_EQ(dorix_stop(h), 0);
    dorix_close(h);

    // Each sample must be back to the test's single reference before the test drops it.
    for (IMFSample* s : samples) {
      EXPECT_EQ(refsOf(s), 1u) << "the library released every sample";
      s->Release();
    }
  }
  // The media types are released only after all three cases, because each case's open enumerates
  // them again.
  for (IMFMediaType* t : camera.reader.types) {
    EXPECT_EQ(refsOf(t), 1u) << "the library released every media type";
    t->Release();
  }
  camera.reader.types.clear();
}

TEST_F(ComAdapters, SampleOfTheWrongLengthEndsTheStream) {
  constexpr uint32_t kWidth = 100, kHeight = 6;
  ASSERT_EQ(MFStartup(MF_VERSION, MFSTARTUP_FULL), S_OK);
  camera.reader.types = {mediaType(kWidth, kHeight, MFVideoFormat_YUY2)};
  std::vector<uint8_t> frame(kWidth * 2 * kHeight);
  sim::SynthesizeRawFrame(kWidth, kHeight, 0, {}, frame);
  // PlainShort never writes pitch_seen, so null is passed.
  IMFSample* sample = sampleOf(Carrier::PlainShort, kWidth, kHeight, frame, nullptr);
  ASSERT_NE(sample, nullptr);
  camera.reader.deliver({sample, 0});

  DorixHandle h = open();
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(dorix_start(h, kWidth, kHeight, 0), 0) << lastError(h);
  std::vector<uint8_t> got(frame.size());
  // 1198 bytes arrive where 100 x 6 x 2 = 1200 are expected, so the read fails with a format error
  // that names both counts.
  EXPECT_EQ(dorix_read_frame(h, got.data(), static_cast<uint32_t>(got.size()), 10000, nullptr), DORIX_E_FORMAT);
  EXPECT_EQ(lastError(h), "frame of 1198 bytes, expected 1200 for 100x6");
  dorix_stop(h);
  dorix_close(h);

  // The library must release even the sample it rejected.
  EXPECT_EQ(refsOf(sample), 1u);
  sample->Release();
  EXPECT_EQ(refsOf(camera.reader.types[0]), 1u);
  camera.reader.types[0]->Release();
  camera.reader.types.clear();
}

}  // namespace
}  // namespace libdorix::platform
