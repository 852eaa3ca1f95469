// Finding, opening and closing cameras, and the one extension-unit
// transaction everything on the bridge rests on.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libdorix/src/camera.h"
#include "libdorix/src/error.h"
#include "libdorix/src/runtime.h"

namespace libdorix {

inline constexpr uint16_t kCameraVendorId = 0x2222;
// The extension unit's one property: a 4-byte register request.
inline constexpr uint32_t kBridgePropertyId = 1;

// The 16-bit hexadecimal number in the four bytes after the first `key` in
// `text`, or nothing.
std::optional<uint16_t> hex_after_key(std::string_view text, std::string_view key);

// FNV-1a 32 of the lower-cased link with the lowest bit set, so never 0.
uint32_t location_id(std::string_view lower_link);

// Cameras (vendor 0x2222) in enumeration order; an enumeration failure lists none.
std::vector<DeviceEntry> list_cameras(Runtime& runtime);

// Location 0 opens the first camera.
LibResult<std::unique_ptr<Camera>> open_camera(const std::shared_ptr<Runtime>& runtime,
                                               uint32_t location);

void close_camera(std::unique_ptr<Camera> camera);

enum class KsDirection : uint32_t { Get = 1, Set = 2 };

// The 32-byte KSP_NODE request for the extension unit's property.
std::array<uint8_t, 32> ks_request(uint32_t node_id, uint32_t property_id, KsDirection direction);

Status ks_property(Runtime& runtime, platform::KsControl& control, uint32_t node_id,
                   uint32_t property_id, KsDirection direction, std::array<uint8_t, 4>& data);

LibResult<uint8_t> asic_read(Runtime& runtime, platform::KsControl& control, uint32_t node_id,
                             uint16_t reg);

// The register map a chip id selects, or nothing for an unknown chip.
std::optional<uint8_t> register_map_for_chip(uint8_t chip_id);

}  // namespace libdorix
