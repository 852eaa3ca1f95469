// The platform seam on Windows: Media Foundation for start-up, enumeration,
// activation and the synchronous source reader; Kernel Streaming (IKsControl,
// IKsTopologyInfo) on the activated media source for the bridge's extension
// unit.
#include "libdorix/src/windows/com_adapters.h"

#include <cstring>
#include <string>

#include "libdorix/src/text.h"

namespace libdorix::platform {
namespace {

// Passed to MFStartup as the version argument; every adapter below needs the start-up it performs
// to have succeeded first.
constexpr DWORD kMediaFoundationVersion = 0x20070;
// WinKsControl::KsProperty accepts only a request of exactly this size and rejects any other
// length before reaching the driver.
static_assert(sizeof(KSP_NODE) == 32, "the extension-unit request is 32 bytes");

// A cast only, with no mapping of codes, so callers see the numeric HRESULT the platform returned,
// including success codes other than S_OK.
HResult raw(HRESULT hr) { return static_cast<HResult>(hr); }

// Holds one reference to a COM object.
template <class T>
class ComRef {
 public:
  ComRef() = default;
  // Adopts a reference the caller already owns, with no AddRef. Pointers filled through put() and
  // the entries from MFEnumDeviceSources are wrapped this way, while borrowed pointers go through
  // share.
  explicit ComRef(T* p) : p_(p) {}
  // A reference of its own to an object someone else holds.
  static ComRef share(T* p) {
    if (p) p->AddRef();
    return ComRef(p);
  }
  ~ComRef() { reset(); }
  ComRef(const ComRef&) = delete;
  ComRef& operator=(const ComRef&) = delete;
  // Moving hands the one reference over and nulls the source, so exactly one ComRef releases it;
  // the deleted copies above keep it that way.
  ComRef(ComRef&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
  ComRef& operator=(ComRef&& other) noexcept {
    // Without this check a self-move would release the object in reset() and then store the
    // dangling pointer.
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
  // Releases any held object first, so reusing a ComRef as a COM out-parameter does not leak the
  // earlier reference; the callee then writes a new, owned pointer into p_.
  T** put() {
    reset();
    return &p_;
  }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

// Any failure, or a null string, yields an empty string rather than an error, so a device missing
// a name or link still gets a record. The text is COM task memory and is freed here once
// converted.
std::string allocatedString(IMFActivate* activate, REFGUID key) {
  WCHAR* text = nullptr;
  UINT32 length = 0;
  if (FAILED(activate->GetAllocatedString(key, &text, &length)) || !text) return {};
  // GetAllocatedString reports the length without the terminating null, so the view spans exactly
  // the characters.
  std::string out = utf16_to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(text), length));
  CoTaskMemFree(text);
  return out;
}

class WinKsControl : public KsControl {
 public:
  explicit WinKsControl(ComRef<IKsControl> control) : control_(std::move(control)) {}
  // The request is copied into a local KSP_NODE because IKsControl::KsProperty takes a non-const
  // property pointer and needs it properly aligned. The count of bytes the driver returned is
  // dropped; callers get only the HRESULT and whatever was written into data.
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
  // count is assigned even when the call fails, so callers must check the result before trusting
  // it.
  HResult NumNodes(uint32_t& count) override {
    DWORD n = 0;
    HRESULT hr = topology_->get_NumNodes(&n);
    count = n;
    return raw(hr);
  }
  // The GUID's in-memory bytes are copied unchanged, so any Guid constant compared against this
  // must use the same layout.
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

class WinMediaType : public MediaType {
 public:
  explicit WinMediaType(ComRef<IMFMediaType> type) : type_(std::move(type)) {}
  // Media Foundation packs the width into the upper 32 bits and the height into the lower ones,
  // and the value is passed on still packed. For example, 640×480 arrives as 0x00000280000001E0.
  HResult FrameSize(uint64_t& packed) override {
    UINT64 value = 0;
    HRESULT hr = type_->GetUINT64(MF_MT_FRAME_SIZE, &value);
    packed = value;
    return raw(hr);
  }
  HResult Subtype(Guid& subtype) override {
    GUID g{};
    HRESULT hr = type_->GetGUID(MF_MT_SUBTYPE, &g);
    std::memcpy(subtype.bytes.data(), &g, 16);
    return raw(hr);
  }
  // Returns the borrowed pointer with no reference taken; WinSourceReader::SetCurrentMediaType
  // uses it to hand the type back to the reader.
  IMFMediaType* get() const { return type_.get(); }

 private:
  ComRef<IMFMediaType> type_;
};

// The 2-D lock goes through IMF2DBuffer2, the interface that also tells the
// locked memory's extent, so every row can be checked against it.
class WinMediaBuffer : public MediaBuffer {
 public:
  explicit WinMediaBuffer(ComRef<IMFMediaBuffer> buffer) : buffer_(std::move(buffer)) {}
  // The IMF2DBuffer2 query runs only on the first call and is cached in buffer2d_. Lock2DSize
  // reports scanline 0 and a pitch that is negative for bottom-up images, plus the start and
  // length of the whole locked block.
  HResult Lock2D(const uint8_t*& first_row, int32_t& pitch, const uint8_t*& start, uint32_t& length) override {
    if (!buffer2d_) {
      HRESULT hr = buffer_->QueryInterface(IID_IMF2DBuffer2, reinterpret_cast<void**>(buffer2d_.put()));
      // A failed query and a successful query that yields null both report kNoInterface; Unlock2D
      // reports the same when no interface was cached.
      if (FAILED(hr) || !buffer2d_) return kNoInterface;
    }
    BYTE* row = nullptr;
    BYTE* begin = nullptr;
    LONG stride = 0;
    DWORD size = 0;
    HRESULT hr = buffer2d_->Lock2DSize(MF2DBuffer_LockFlags_Read, &row, &stride, &begin, &size);
    first_row = row;
    pitch = stride;
    start = begin;
    length = size;
    return raw(hr);
  }
  HResult Unlock2D() override { return buffer2d_ ? raw(buffer2d_->Unlock2D()) : kNoInterface; }
  // The maximum length is not requested; only the length of valid data is reported.
  HResult Lock(const uint8_t*& data, uint32_t& current_length) override {
    BYTE* bytes = nullptr;
    DWORD current = 0;
    HRESULT hr = buffer_->Lock(&bytes, nullptr, &current);
    data = bytes;
    current_length = current;
    return raw(hr);
  }
  HResult Unlock() override { return raw(buffer_->Unlock()); }

 private:
  ComRef<IMFMediaBuffer> buffer_;
  ComRef<IMF2DBuffer2> buffer2d_;
};

class WinSample : public Sample {
 public:
  explicit WinSample(ComRef<IMFSample> sample) : sample_(std::move(sample)) {}
  // On success out owns a new WinMediaBuffer; on failure, or with no buffer returned, out is left
  // as it was.
  HResult ConvertToContiguousBuffer(std::unique_ptr<MediaBuffer>& out) override {
    ComRef<IMFMediaBuffer> buffer;
    HRESULT hr = sample_->ConvertToContiguousBuffer(buffer.put());
    if (SUCCEEDED(hr) && buffer) out = std::make_unique<WinMediaBuffer>(std::move(buffer));
    return raw(hr);
  }

 private:
  ComRef<IMFSample> sample_;
};

// Streams::All maps to all streams; any other value maps to the first video stream.
DWORD streamIndex(Streams streams) {
  return streams == Streams::All ? static_cast<DWORD>(MF_SOURCE_READER_ALL_STREAMS)
                                 : static_cast<DWORD>(MF_SOURCE_READER_FIRST_VIDEO_STREAM);
}

class WinSourceReader : public SourceReader {
 public:
  explicit WinSourceReader(ComRef<IMFSourceReader> reader) : reader_(std::move(reader)) {}
  // index walks the native types of the first video stream. Past the last one the reader fails
  // with MF_E_NO_MORE_TYPES and out stays untouched.
  HResult GetNativeMediaType(uint32_t index, std::unique_ptr<MediaType>& out) override {
    ComRef<IMFMediaType> type;
    HRESULT hr = reader_->GetNativeMediaType(streamIndex(Streams::FirstVideo), index, type.put());
    if (SUCCEEDED(hr) && type) out = std::make_unique<WinMediaType>(std::move(type));
    return raw(hr);
  }
  HResult SetStreamSelection(Streams streams, bool selected) override {
    return raw(reader_->SetStreamSelection(streamIndex(streams), selected ? TRUE : FALSE));
  }
  // type must be a WinMediaType, such as one returned by GetNativeMediaType, because of the
  // static_cast below.
  HResult SetCurrentMediaType(MediaType& type) override {
    return raw(reader_->SetCurrentMediaType(streamIndex(Streams::FirstVideo), nullptr,
                                            static_cast<WinMediaType&>(type).get()));
  }
  // The reader has no callback attribute, so this blocks until a sample or event arrives. Flags
  // and timestamp (in 100 ns units) are written even when the call succeeds with no sample, as at
  // a stream tick or the end of the stream; out is then unchanged, so callers must inspect flags.
  HResult ReadSample(uint32_t& flags, int64_t& timestamp, std::unique_ptr<Sample>& out) override {
    DWORD actual = 0, stream_flags = 0;
    LONGLONG time = 0;
    ComRef<IMFSample> sample;
    HRESULT hr = reader_->ReadSample(streamIndex(Streams::FirstVideo), 0, &actual, &stream_flags, &time, sample.put());
    flags = stream_flags;
    timestamp = time;
    if (SUCCEEDED(hr) && sample) out = std::make_unique<WinSample>(std::move(sample));
    return raw(hr);
  }

 private:
  ComRef<IMFSourceReader> reader_;
};

class WinMediaSource : public MediaSource {
 public:
  explicit WinMediaSource(ComRef<IMFMediaSource> source) : source_(std::move(source)) {}
  // Converters are disabled, so the reader delivers only the device's native formats, and
  // SetCurrentMediaType must choose one of them. Each failure names the step that failed, and a
  // null attributes object counts as E_POINTER. A success that yields no reader returns the
  // default outcome with out unchanged.
  ReaderOutcome CreateSourceReader(std::unique_ptr<SourceReader>& out) override {
    ComRef<IMFAttributes> attributes;
    HRESULT hr = MFCreateAttributes(attributes.put(), 2);
    if (FAILED(hr)) return {raw(hr), ReaderStep::CreateAttributes};
    if (!attributes) return {raw(E_POINTER), ReaderStep::CreateAttributes};
    hr = attributes->SetUINT32(MF_READWRITE_DISABLE_CONVERTERS, TRUE);
    if (FAILED(hr)) return {raw(hr), ReaderStep::DisableConverters};
    ComRef<IMFSourceReader> reader;
    hr = MFCreateSourceReaderFromMediaSource(source_.get(), attributes.get(), reader.put());
    if (FAILED(hr)) return {raw(hr), ReaderStep::CreateReader};
    if (reader) out = std::make_unique<WinSourceReader>(std::move(reader));
    return {};
  }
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
  // Destroying this wrapper only releases the reference; Media Foundation requires a source the
  // application activated to be shut down explicitly.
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
  // The result is discarded, so a thread already initialised for COM continues as it is.
  void InitializeComThread() override { (void)CoInitializeEx(nullptr, COINIT_MULTITHREADED); }

  HResult StartMediaFoundation() override { return raw(MFStartup(kMediaFoundationVersion, MFSTARTUP_FULL)); }

  // out is cleared first, so every failure path returns with it empty. A success that yields no
  // attributes object returns 0, the CreateAttributes step and true instead of enumerating.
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
    // Each entry is adopted without AddRef, so the enumeration's references become owned here; a
    // count of zero gives an empty out and a success result.
    for (UINT32 i = 0; i < count; ++i) owned.emplace_back(devices[i]);
    // Only the array itself is task memory; the references it held now live in owned.
    CoTaskMemFree(devices);
    for (auto& activate : owned) {
      // Null entries are skipped, so every record carries an activation object.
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

// The Wrap functions take borrowed pointers: share adds a reference of its own, so the caller
// still releases its own. A null input gives a null result.
std::unique_ptr<KsControl> WrapKsControl(IKsControl* control) {
  if (!control) return nullptr;
  return std::make_unique<WinKsControl>(ComRef<IKsControl>::share(control));
}

std::unique_ptr<KsTopology> WrapKsTopology(IKsTopologyInfo* topology) {
  if (!topology) return nullptr;
  return std::make_unique<WinKsTopology>(ComRef<IKsTopologyInfo>::share(topology));
}

std::unique_ptr<MediaSource> WrapMediaSource(IMFMediaSource* source) {
  if (!source) return nullptr;
  return std::make_unique<WinMediaSource>(ComRef<IMFMediaSource>::share(source));
}

std::unique_ptr<SourceReader> WrapSourceReader(IMFSourceReader* reader) {
  if (!reader) return nullptr;
  return std::make_unique<WinSourceReader>(ComRef<IMFSourceReader>::share(reader));
}

std::unique_ptr<Sample> WrapSample(IMFSample* sample) {
  if (!sample) return nullptr;
  return std::make_unique<WinSample>(ComRef<IMFSample>::share(sample));
}

std::unique_ptr<Platform> CreateDefaultPlatform() { return std::make_unique<WindowsPlatform>(); }

// Does nothing when kernel32 lacks the export. GetCurrentThread returns a pseudo-handle, so there
// is nothing to close.
void NameCurrentThread(const char* name) {
  // SetThreadDescription exists from Windows 10 1607 on; look it up.
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  if (!kernel) return;
  auto set = reinterpret_cast<SetDescription>(reinterpret_cast<void*>(GetProcAddress(kernel, "SetThreadDescription")));
  if (!set) return;
  std::wstring wide(name, name + std::strlen(name));  // ASCII names only
  set(GetCurrentThread(), wide.c_str());
}

}  // namespace libdorix::platform
