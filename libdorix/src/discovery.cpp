/*
 * Finds and opens cameras through the platform layer. list_cameras keeps video devices whose
 * lowercase symbolic link carries the camera's vid_ and derives each entry's ids from that link.
 * open_camera picks an entry by LocationID, enumerates again to get that device's activation
 * object, and activates its media source. It then tries setupBridge, which finds the extension
 * unit node in the KS topology and identifies the chip through each register map's chip id
 * register. Each bridge register read is a Set followed by a Get of one 4-byte KS property.
 */
#include "libdorix/src/discovery.h"

#include <algorithm>
#include <cstring>

#include "libdorix/src/text.h"

namespace libdorix {
namespace {

using platform::DeviceRecord;
using platform::EnumStep;

// Ored with the direction into the flags word of every request.
constexpr uint32_t kTopologyFlag = 0x10000000;

// Chip ids by the register map they select.
constexpr uint8_t kMap0Chips[] = {0x15, 0x16, 0x22, 0x23, 0x25, 0x32, 0x33, 0x56, 0x67,
                                  0x70, 0x71, 0x75, 0x76, 0x83, 0x87, 0x88, 0x90, 0x92};
constexpr uint8_t kMap1Chips[] = {0x85, 0x86};

// Names the platform call that failed, for use in the error text. The final return covers values
// outside the listed steps.
const char* enumStepContext(EnumStep step) {
  switch (step) {
    case EnumStep::CreateAttributes:
      return "MFCreateAttributes";
    case EnumStep::SetSourceType:
      return "IMFAttributes::SetGUID";
    case EnumStep::EnumDeviceSources:
      return "MFEnumDeviceSources";
  }
  return "MFEnumDeviceSources";
}

// Starts Media Foundation first. A failed HRESULT is reported under the failing step's call name.
// A null store is reported through no_object, and only after the HRESULT check has passed.
LibResult<std::vector<DeviceRecord>> enumerate(Runtime& runtime) {
  if (auto started = runtime.ensure_media_foundation(); !started) return Fail(started.error());
  std::vector<DeviceRecord> records;
  auto outcome = runtime.platform().EnumerateVideoDevices(records);
  if (hresult::Failed(outcome.hr)) return Fail(from_hresult(enumStepContext(outcome.step), outcome.hr));
  if (outcome.null_store) return Fail(no_object("MFCreateAttributes"));
  return records;
}

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Only meaningful after isHexDigit has accepted c; any other character falls through to the
// uppercase branch.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

LibResult<std::unique_ptr<Bridge>> setupBridge(Runtime& runtime, platform::MediaSource& source) {
  if (auto started = runtime.ensure_media_foundation(); !started) return Fail(started.error());

  std::unique_ptr<platform::KsControl> control;
  if (auto hr = source.QueryKsControl(control); hresult::Failed(hr)) {
    return Fail(from_hresult("IKsControl", hr));
  }
  if (!control) return Fail(no_object("IKsControl"));

  std::optional<uint32_t> node;
  {
    std::unique_ptr<platform::KsTopology> topology;
    if (auto hr = source.QueryKsTopology(topology); hresult::Failed(hr)) {
      return Fail(from_hresult("IKsTopologyInfo", hr));
    }
    if (!topology) return Fail(no_object("IKsTopologyInfo"));
    uint32_t count = 0;
    if (auto hr = topology->NumNodes(count); hresult::Failed(hr)) {
      return Fail(from_hresult("IKsTopologyInfo::get_NumNodes", hr));
    }
    // Scans node ids in order and stops at the first device-specific node that answers a Get of
    // the bridge property. Nodes whose type can't be read, or whose probe fails, are skipped
    // rather than treated as errors.
    for (uint32_t id = 0; id < count && !node; ++id) {
      platform::Guid type;
      if (hresult::Failed(topology->NodeType(id, type))) continue;
      if (type != platform::kNodeTypeDevSpecific) continue;
      std::array<uint8_t, 4> probe{};
      if (ks_property(runtime, *control, id, kBridgePropertyId, KsDirection::Get, probe)) node = id;
    }
  }
  if (!node) {
    return Fail(ErrorKind::NotFound, "the camera's extension unit was not found in its KS topology");
  }

  std::vector<std::string> attempts;
  // Tries map 0, then map 1. A disconnect ends the search at once, while any other read failure
  // moves on to the next map. The first value found in a chip list wins, and the new Bridge takes
  // ownership of control.
  for (uint8_t index = 0; index < 2; ++index) {
    uint16_t reg = kRegisterMaps[index].chip_id;
    auto value = asic_read(runtime, *control, *node, reg);
    if (!value) {
      if (value.error().kind == ErrorKind::Disconnected) return Fail(value.error());
      continue;
    }
    // Successful reads are recorded so the NotFound message can show each register and the value
    // it returned.
    attempts.push_back("0x" + hex4(reg) + "=0x" + hex2(*value));
    if (auto map = register_map_for_chip(*value)) {
      auto bridge = std::make_unique<Bridge>();
      bridge->control = std::move(control);
      bridge->node_id = *node;
      bridge->map_index = *map;
      bridge->map = kRegisterMaps[*map];
      bridge->chip_id = *value;
      return bridge;
    }
  }
  std::string list;
  for (const auto& a : attempts) {
    if (!list.empty()) list += ", ";
    list += a;
  }
  return Fail(ErrorKind::NotFound, "unknown Sonix chip (chip id registers: " + list + ")");
}

}  // namespace

// Reads the four characters after the first occurrence of key as hex. For example,
// "vid_2222&pid_0001" with key "vid_" gives 0x2222. A leading '+' is dropped, leaving three digits
// to read. Fewer than four characters, or any character that isn't hex, gives nullopt.
std::optional<uint16_t> hex_after_key(std::string_view text, std::string_view key) {
  auto pos = text.find(key);
  if (pos == std::string_view::npos) return std::nullopt;
  auto digits = text.substr(pos + key.size());
  if (digits.size() < 4) return std::nullopt;
  digits = digits.substr(0, 4);
  if (digits.front() == '+') digits.remove_prefix(1);
  uint32_t value = 0;
  for (char c : digits) {
    if (!isHexDigit(c)) return std::nullopt;
    value = value * 16 + static_cast<uint32_t>(hexValue(c));
  }
  return static_cast<uint16_t>(value);
}

// An FNV-1a hash of the lowercase link with the low bit forced on. The result is therefore never
// 0, which open_camera treats as "any camera".
uint32_t location_id(std::string_view lower_link) {
  uint32_t hash = 0x811C9DC5;
  for (char c : lower_link) {
    hash ^= static_cast<uint8_t>(c);
    hash *= 0x01000193;
  }
  return hash | 1;
}

std::optional<uint8_t> register_map_for_chip(uint8_t chip_id) {
  if (std::ranges::find(kMap0Chips, chip_id) != std::end(kMap0Chips)) return 0;
  if (std::ranges::find(kMap1Chips, chip_id) != std::end(kMap1Chips)) return 1;
  return std::nullopt;
}

// An enumeration failure returns an empty list, the same result as having no cameras.
std::vector<DeviceEntry> list_cameras(Runtime& runtime) {
  auto records = enumerate(runtime);
  if (!records) return {};
  std::vector<DeviceEntry> entries;
  for (auto& record : *records) {
    std::string lower = ascii_lower(record.symbolic_link);
    auto vendor = hex_after_key(lower, "vid_");
    // Links with no readable vid_ or with another vendor are skipped. A missing pid_ leaves
    // ProductID at 0.
    if (!vendor || *vendor != kCameraVendorId) continue;
    DeviceEntry entry;
    entry.Product = record.friendly_name;
    entry.UniqueID = record.symbolic_link;
    entry.VendorID = kCameraVendorId;
    entry.ProductID = hex_after_key(lower, "pid_").value_or(0);
    entry.LocationID = location_id(lower);
    entries.push_back(std::move(entry));
  }
  return entries;  // the activation objects are released with the records
}

LibResult<std::unique_ptr<Camera>> open_camera(const std::shared_ptr<Runtime>& runtime,
                                               uint32_t location) {
  auto entries = list_cameras(*runtime);
  auto chosen = std::ranges::find_if(entries, [&](const DeviceEntry& e) {
    // Location 0 selects the first listed camera.
    return location == 0 || e.LocationID == location;
  });
  if (chosen == entries.end()) {
    return Fail(ErrorKind::NotFound, "no CS20 camera (USB vendor 0x2222) attached");
  }

  std::unique_ptr<platform::Activation> activation;
  {
    // list_cameras releases its records and activation objects, so the devices are enumerated
    // again here and the link is matched ignoring ASCII case. If the camera vanished between the
    // two enumerations, the open fails as no longer attached.
    auto records = enumerate(*runtime);
    if (!records) return Fail(records.error());
    for (auto& record : *records) {
      if (equal_fold_ascii(record.symbolic_link, chosen->UniqueID)) {
        activation = std::move(record.activation);
        break;
      }
    }
  }
  if (!activation) return Fail(ErrorKind::NotFound, "camera is no longer attached");

  std::unique_ptr<platform::MediaSource> source;
  auto hr = activation->ActivateMediaSource(source);
  // The activation object is released right after the attempt, whether or not it succeeded.
  activation.reset();
  if (hresult::Failed(hr)) return Fail(from_hresult("IMFActivate::ActivateObject", hr));
  if (!source) return Fail(no_object("ActivateObject"));

  Camera::BridgeOrFailure bridge;
  // A bridge failure other than a disconnect does not fail the open: the camera opens with the
  // failure stored, and bridge calls report it. A disconnect shuts the new source down and fails
  // the open.
  if (auto made = setupBridge(*runtime, *source)) {
    bridge = std::move(*made);
  } else if (made.error().kind == ErrorKind::Disconnected) {
    (void)runtime->ensure_media_foundation();
    source->Shutdown();
    return Fail(made.error());
  } else {
    bridge = made.error();
  }
  return std::make_unique<Camera>(runtime, std::move(*chosen), std::move(source), std::move(bridge));
}

// A null camera is ignored. The camera is destroyed when the pointer goes out of scope on return.
void close_camera(std::unique_ptr<Camera> camera) {
  if (camera) camera->close();
}

// Lays out 32 bytes: the 16-byte extension-unit property set, then the property id, the flags and
// the node id as little-endian 32-bit words, then a zero word.
std::array<uint8_t, 32> ks_request(uint32_t node_id, uint32_t property_id, KsDirection direction) {
  std::array<uint8_t, 32> request{};
  auto put32 = [&](std::size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) request[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  std::memcpy(request.data(), platform::kExtensionUnitPropertySet.bytes.data(), 16);
  put32(16, property_id);
  put32(20, static_cast<uint32_t>(direction) | kTopologyFlag);
  put32(24, node_id);
  put32(28, 0);
  return request;
}

// data is sent on Set and filled in on Get. Media Foundation is started before the call.
Status ks_property(Runtime& runtime, platform::KsControl& control, uint32_t node_id,
                   uint32_t property_id, KsDirection direction, std::array<uint8_t, 4>& data) {
  if (auto started = runtime.ensure_media_foundation(); !started) return started;
  auto request = ks_request(node_id, property_id, direction);
  if (auto hr = control.KsProperty(request, data); hresult::Failed(hr)) {
    return Fail(from_hresult("IKsControl::KsProperty", hr));
  }
  return {};
}

LibResult<uint8_t> asic_read(Runtime& runtime, platform::KsControl& control, uint32_t node_id,
                             uint16_t reg) {
  // Set sends the register address low byte first, with byte 2 = 0 and byte 3 = 0xFF. For example,
  // 0x101F becomes {0x1F, 0x10, 0x00, 0xFF}. Byte 3 is then cleared and Get returns the register's
  // value in byte 2.
  std::array<uint8_t, 4> data{static_cast<uint8_t>(reg & 0xFF), static_cast<uint8_t>(reg >> 8), 0x00,
                              0xFF};
  if (auto set = ks_property(runtime, control, node_id, kBridgePropertyId, KsDirection::Set, data); !set) {
    return Fail(set.error());
  }
  data[3] = 0;
  if (auto get = ks_property(runtime, control, node_id, kBridgePropertyId, KsDirection::Get, data); !get) {
    return Fail(get.error());
  }
  return data[2];
}

}  // namespace libdorix
