// The platform seam on Windows: Media Foundation for start-up, enumeration
// and activation; Kernel Streaming (IKsControl, IKsTopologyInfo) on the
// activated media source for the bridge's extension unit.
#include <windows.h>
// clang-format off
#include <objbase.h>
#include <mfapi.h>
#include <mfidl.h>
#include <mfobjects.h>
#include <ks.h>
#include <ksproxy.h>
// clang-format on

#include <cstring>
#include <string>

#include "libdorix/src/platform.h"
#include "libdorix/src/text.h"

namespace libdorix::platform {
namespace {

// IKsTopologyInfo lives in vidcap.h, which this tool chain lacks; declared
// here from its documented vtable order.
struct IKsTopologyInfo : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_NumCategories(DWORD* count) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Category(DWORD index, GUID* category) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_NumConnections(DWORD* count) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ConnectionInfo(DWORD index, KSTOPOLOGY_CONNECTION* info) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_NodeName(DWORD node, WCHAR* name, DWORD size, DWORD* length) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_NumNodes(DWORD* count) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_NodeType(DWORD node, GUID* type) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateNodeInstance(DWORD node, REFIID iid, void** object) = 0;
};

constexpr GUID kIidKsTopologyInfo = {0x720D4AC0, 0x7533, 0x11D0, {0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00}};
constexpr GUID kIidKsControl = {0x28F54685, 0x06FD, 0x11D2, {0xB2, 0x7A, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
constexpr DWORD kMediaFoundationVersion = 0x20070;
static_assert(sizeof(KSP_NODE) == 32, "the extension-unit request is 32 bytes");

HResult raw(HRESULT hr) { return static_cast<HResult>(hr); }

// Holds one reference to a COM object.
template <class T>
class ComRef {
 public:
  ComRef() = default;
  explicit ComRef(T* p) : p_(p) {}
  ~ComRef() { reset(); }
  ComRef(const ComRef&) = delete;
  ComRef& operator=(const ComRef&) = delete;
  ComRef(ComRef&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
  ComRef& operator=(ComRef&& other) noexcept {
    if (this != &other) {
      reset();
      p_ = other.p_;
      other.p_ = nullptr;
    }
    return *this;
  }
  void reset() {
    if (p_) p_->Release();
    p_ = nullptr;
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T** put() {
    reset();
    return &p_;
  }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

std::string allocatedString(IMFActivate* activate, REFGUID key) {
  WCHAR* text = nullptr;
  UINT32 length = 0;
  if (FAILED(activate->GetAllocatedString(key, &text, &length)) || !text) return {};
  std::string out = utf16_to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(text), length));
  CoTaskMemFree(text);
  return out;
}

class WinKsControl : public KsControl {
 public:
  explicit WinKsControl(ComRef<IKsControl> control) : control_(std::move(control)) {}
  HResult KsProperty(std::span<const uint8_t> request, std::span<uint8_t> data) override {
    KSP_NODE node;
    if (request.size() != sizeof node) return raw(E_INVALIDARG);
    std::memcpy(&node, request.data(), sizeof node);
    ULONG returned = 0;
    return raw(control_->KsProperty(reinterpret_cast<PKSPROPERTY>(&node), sizeof node, data.data(),
                                    static_cast<ULONG>(data.size()), &returned));
  }

 private:
  ComRef<IKsControl> control_;
};

class WinKsTopology : public KsTopology {
 public:
  explicit WinKsTopology(ComRef<IKsTopologyInfo> topology) : topology_(std::move(topology)) {}
  HResult NumNodes(uint32_t& count) override {
    DWORD n = 0;
    HRESULT hr = topology_->get_NumNodes(&n);
    count = n;
    return raw(hr);
  }
  HResult NodeType(uint32_t node, Guid& type) override {
    GUID g{};
    HRESULT hr = topology_->get_NodeType(node, &g);
    static_assert(sizeof g == 16);
    std::memcpy(type.bytes.data(), &g, 16);
    return raw(hr);
  }

 private:
  ComRef<IKsTopologyInfo> topology_;
};

class WinMediaSource : public MediaSource {
 public:
  explicit WinMediaSource(ComRef<IMFMediaSource> source) : source_(std::move(source)) {}
  HResult QueryKsControl(std::unique_ptr<KsControl>& out) override {
    ComRef<IKsControl> control;
    HRESULT hr = source_->QueryInterface(kIidKsControl, reinterpret_cast<void**>(control.put()));
    if (SUCCEEDED(hr) && control) out = std::make_unique<WinKsControl>(std::move(control));
    return raw(hr);
  }
  HResult QueryKsTopology(std::unique_ptr<KsTopology>& out) override {
    ComRef<IKsTopologyInfo> topology;
    HRESULT hr = source_->QueryInterface(kIidKsTopologyInfo, reinterpret_cast<void**>(topology.put()));
    if (SUCCEEDED(hr) && topology) out = std::make_unique<WinKsTopology>(std::move(topology));
    return raw(hr);
  }
  HResult Shutdown() override { return raw(source_->Shutdown()); }

 private:
  ComRef<IMFMediaSource> source_;
};

class WinActivation : public Activation {
 public:
  explicit WinActivation(ComRef<IMFActivate> activate) : activate_(std::move(activate)) {}
  HResult ActivateMediaSource(std::unique_ptr<MediaSource>& out) override {
    ComRef<IMFMediaSource> source;
    HRESULT hr = activate_->ActivateObject(IID_IMFMediaSource, reinterpret_cast<void**>(source.put()));
    if (SUCCEEDED(hr) && source) out = std::make_unique<WinMediaSource>(std::move(source));
    return raw(hr);
  }

 private:
  ComRef<IMFActivate> activate_;
};

class WindowsPlatform : public Platform {
 public:
  void InitializeComThread() override { (void)CoInitializeEx(nullptr, COINIT_MULTITHREADED); }

  HResult StartMediaFoundation() override { return raw(MFStartup(kMediaFoundationVersion, MFSTARTUP_FULL)); }

  EnumOutcome EnumerateVideoDevices(std::vector<DeviceRecord>& out) override {
    out.clear();
    ComRef<IMFAttributes> attributes;
    HRESULT hr = MFCreateAttributes(attributes.put(), 1);
    if (FAILED(hr)) return {raw(hr), EnumStep::CreateAttributes, false};
    if (!attributes) return {0, EnumStep::CreateAttributes, true};
    hr = attributes->SetGUID(MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE, MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_GUID);
    if (FAILED(hr)) return {raw(hr), EnumStep::SetSourceType, false};
    IMFActivate** devices = nullptr;
    UINT32 count = 0;
    hr = MFEnumDeviceSources(attributes.get(), &devices, &count);
    if (FAILED(hr)) return {raw(hr), EnumStep::EnumDeviceSources, false};
    // Take every reference first, so none leaks if a record cannot be made.
    std::vector<ComRef<IMFActivate>> owned;
    owned.reserve(count);
    for (UINT32 i = 0; i < count; ++i) owned.emplace_back(devices[i]);
    CoTaskMemFree(devices);
    for (auto& activate : owned) {
      if (!activate) continue;
      DeviceRecord record;
      record.symbolic_link = allocatedString(activate.get(), MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_SYMBOLIC_LINK);
      record.friendly_name = allocatedString(activate.get(), MF_DEVSOURCE_ATTRIBUTE_FRIENDLY_NAME);
      record.activation = std::make_unique<WinActivation>(std::move(activate));
      out.push_back(std::move(record));
    }
    return {};
  }

  void SleepMs(uint32_t ms) override { ::Sleep(ms); }
};

}  // namespace

std::unique_ptr<Platform> CreateDefaultPlatform() { return std::make_unique<WindowsPlatform>(); }

}  // namespace libdorix::platform
