// The narrow seam between the library's portable logic and the system's media
// stack. Calls return the system's raw HRESULT (success has bit 31 clear) and
// hand objects back through out parameters that may stay null; the portable
// code owns the context texts and turns both into failure values. Each object
// holds one reference to the system object behind it and releases it when
// destroyed. Two implementations: windows/ (Media Foundation + Kernel
// Streaming) and sim/ (a simulated camera, the backend of the Linux build).
//
// Streaming: MediaSource::CreateSourceReader makes a source reader (native
// media types, stream selection, current type, synchronous sample reads whose
// buffers lock as 2-D or plain memory).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace libdorix::platform {

using HResult = uint32_t;

// A GUID in the system's memory layout (the first three groups little-endian).
struct Guid {
  std::array<uint8_t, 16> bytes{};
  bool operator==(const Guid&) const = default;
};

constexpr Guid MakeGuid(uint32_t d1, uint16_t d2, uint16_t d3, std::array<uint8_t, 8> d4) {
  Guid g;
  for (int i = 0; i < 4; ++i) g.bytes[i] = static_cast<uint8_t>(d1 >> (8 * i));
  for (int i = 0; i < 2; ++i) g.bytes[4 + i] = static_cast<uint8_t>(d2 >> (8 * i));
  for (int i = 0; i < 2; ++i) g.bytes[6 + i] = static_cast<uint8_t>(d3 >> (8 * i));
  for (int i = 0; i < 8; ++i) g.bytes[8 + i] = d4[i];
  return g;
}

// The camera bridge's extension-unit property set.
inline constexpr Guid kExtensionUnitPropertySet =
    MakeGuid(0x28F03370, 0x6311, 0x4A2E, {0xBA, 0x2C, 0x68, 0x90, 0xEB, 0x33, 0x40, 0x16});
// KSNODETYPE_DEV_SPECIFIC: the node type of vendor extension units.
inline constexpr Guid kNodeTypeDevSpecific =
    MakeGuid(0x941C7AC0, 0xC559, 0x11D0, {0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1});

// IKsControl of the camera device.
class KsControl {
 public:
  virtual ~KsControl() = default;
  // KsProperty with a 32-byte KSP_NODE request and the property's data, which a
  // get fills in.
  virtual HResult KsProperty(std::span<const uint8_t> request, std::span<uint8_t> data) = 0;
};

// IKsTopologyInfo of the camera device.
class KsTopology {
 public:
  virtual ~KsTopology() = default;
  virtual HResult NumNodes(uint32_t& count) = 0;
  virtual HResult NodeType(uint32_t node, Guid& type) = 0;
};

// MFVideoFormat_YUY2.
inline constexpr Guid kVideoFormatYuy2 =
    MakeGuid(0x32595559, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71});

// MF_E_NO_MORE_TYPES: the end of the native type list, not a failure.
inline constexpr HResult kNoMoreTypes = 0xC00D36B9;
// E_NOINTERFACE: what a buffer without the 2-D interface answers.
inline constexpr HResult kNoInterface = 0x80004002;

// Stream flags of a sample read.
inline constexpr uint32_t kStreamFlagError = 0x1;
inline constexpr uint32_t kStreamFlagEndOfStream = 0x2;

// A media type (IMFMediaType).
class MediaType {
 public:
  virtual ~MediaType() = default;
  // MF_MT_FRAME_SIZE: width in the high 32 bits, height in the low.
  virtual HResult FrameSize(uint64_t& packed) = 0;
  // MF_MT_SUBTYPE.
  virtual HResult Subtype(Guid& subtype) = 0;
};

// The memory of one sample (IMFMediaBuffer, and IMF2DBuffer2 where offered).
class MediaBuffer {
 public:
  virtual ~MediaBuffer() = default;
  // A 2-D read lock: the first row's address, the signed row pitch, and the
  // locked memory's start and length, which every row lies in. kNoInterface
  // when the buffer offers no 2-D interface.
  virtual HResult Lock2D(const uint8_t*& first_row, int32_t& pitch, const uint8_t*& start,
                         uint32_t& length) = 0;
  virtual HResult Unlock2D() = 0;
  // The plain lock: the data and its current length.
  virtual HResult Lock(const uint8_t*& data, uint32_t& current_length) = 0;
  virtual HResult Unlock() = 0;
};

// One delivered sample (IMFSample).
class Sample {
 public:
  virtual ~Sample() = default;
  virtual HResult ConvertToContiguousBuffer(std::unique_ptr<MediaBuffer>& out) = 0;
};

// Which streams a selection call addresses.
enum class Streams { All, FirstVideo };

// A synchronous source reader (IMFSourceReader) on the first video stream.
class SourceReader {
 public:
  virtual ~SourceReader() = default;
  virtual HResult GetNativeMediaType(uint32_t index, std::unique_ptr<MediaType>& out) = 0;
  virtual HResult SetStreamSelection(Streams streams, bool selected) = 0;
  virtual HResult SetCurrentMediaType(MediaType& type) = 0;
  // Blocks until a sample, a stream event or a failure. The time stamp is in
  // 100-ns units; `sample` may stay null.
  virtual HResult ReadSample(uint32_t& flags, int64_t& timestamp, std::unique_ptr<Sample>& sample) = 0;
};

// The calls that make a source reader, in order.
enum class ReaderStep { CreateAttributes, DisableConverters, CreateReader };

struct ReaderOutcome {
  HResult hr = 0;
  ReaderStep step = ReaderStep::CreateAttributes;
};

// An activated media source (IMFMediaSource).
class MediaSource {
 public:
  virtual ~MediaSource() = default;
  virtual HResult QueryKsControl(std::unique_ptr<KsControl>& out) = 0;
  virtual HResult QueryKsTopology(std::unique_ptr<KsTopology>& out) = 0;
  // A source reader with the format converters disabled, so only the camera's
  // own formats are offered. `out` may stay null on success.
  virtual ReaderOutcome CreateSourceReader(std::unique_ptr<SourceReader>& out) = 0;
  virtual HResult Shutdown() = 0;
};

// A device's activation object (IMFActivate).
class Activation {
 public:
  virtual ~Activation() = default;
  virtual HResult ActivateMediaSource(std::unique_ptr<MediaSource>& out) = 0;
};

// One video capture device as enumerated. Texts are UTF-8, empty when the
// system gave none.
struct DeviceRecord {
  std::string symbolic_link;
  std::string friendly_name;
  std::unique_ptr<Activation> activation;
};

// The calls of a device enumeration, in order; on failure the platform says
// which one failed.
enum class EnumStep { CreateAttributes, SetSourceType, EnumDeviceSources };

struct EnumOutcome {
  HResult hr = 0;
  EnumStep step = EnumStep::CreateAttributes;
  bool null_store = false;  // MFCreateAttributes succeeded without a store
};

class Platform {
 public:
  virtual ~Platform() = default;
  // COM for the calling thread, multithreaded apartment; the result does not matter.
  virtual void InitializeComThread() = 0;
  // MFStartup(0x20070, full); the library calls it once per process.
  virtual HResult StartMediaFoundation() = 0;
  // Video capture devices in the system's order. On failure `out` is left empty.
  virtual EnumOutcome EnumerateVideoDevices(std::vector<DeviceRecord>& out) = 0;
  // The bridge protocol's short pauses between polls and retries.
  virtual void SleepMs(uint32_t ms) = 0;
};

// Names the calling thread for debuggers (best effort).
void NameCurrentThread(const char* name);

// The backend built into this library.
std::unique_ptr<Platform> CreateDefaultPlatform();

}  // namespace libdorix::platform
