/*
 * Turns a JSON scenario into a SimScene of simulated devices with injected faults, for a platform
 * that stands in for the real media stack. ParseScenario starts from DefaultScene, which holds a
 * webcam without the extension unit and the depth camera whose EEPROM holds the built-in
 * calibration blocks. It applies the top-level keys and, if "devices" is given, replaces both
 * devices with ones built by parseDevice, each starting from DefaultCameraConfig. Every value goes
 * through checked helpers that throw std::runtime_error naming the JSON path of the bad key, and
 * unknown keys are refused. SceneFromEnvironment reads the file named by DORIX_SIM_SCENARIO and,
 * on any error, prints it and returns a scene whose start-up fails.
 */
#include "libdorix/src/sim/scenario.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>

#include "libdorix/src/sim/calibration_blocks.h"
#include "libdorix/src/sim/scenario_box.h"

namespace libdorix::sim {
namespace {

using nlohmann::json;

// The failure code used when a read failure gives no "hresult", and by brokenScene.
constexpr HResult kFail = 0x80004005;

// Every parse error leaves through here; SceneFromEnvironment catches it as std::exception.
[[noreturn]] void refuse(const std::string& what) { throw std::runtime_error(what); }

// Accepts a JSON unsigned or non-negative integer, or a text parsed by strtoull with base 0, so
// "0x80004005", "017" (octal) and "42" all work. Floats are refused, and so are empty texts, texts
// with trailing characters and values past unsigned long long (errno set).
uint64_t number(const json& v, const std::string& key) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
  if (v.is_string()) {
    const auto& text = v.get_ref<const std::string&>();
    char* end = nullptr;
    errno = 0;
    unsigned long long n = std::strtoull(text.c_str(), &end, 0);
    if (!text.empty() && end && *end == '\0' && errno == 0) return n;
  }
  refuse(key + ": want a non-negative number or a number text, got " + v.dump());
}

template <class T>
T numberAs(const json& v, const std::string& key, uint64_t max) {
  uint64_t n = number(v, key);
  if (n > max) refuse(key + ": " + std::to_string(n) + " is above " + std::to_string(max));
  return static_cast<T>(n);
}

uint8_t byteOf(const json& v, const std::string& key) { return numberAs<uint8_t>(v, key, 0xFF); }
uint16_t wordOf(const json& v, const std::string& key) { return numberAs<uint16_t>(v, key, 0xFFFF); }
HResult hresultOf(const json& v, const std::string& key) { return numberAs<HResult>(v, key, 0xFFFFFFFF); }

bool boolOf(const json& v, const std::string& key) {
  if (!v.is_boolean()) refuse(key + ": want true or false");
  return v.get<bool>();
}

std::string textOf(const json& v, const std::string& key) {
  if (!v.is_string()) refuse(key + ": want a text");
  return v.get<std::string>();
}

// Returns its argument unchanged so callers can range-for over it right after the check.
const json& listOf(const json& v, const std::string& key) {
  if (!v.is_array()) refuse(key + ": want a list");
  return v;
}

// Only refuses extra keys; absent keys are not required and keep their defaults.
void onlyKeys(const json& obj, const std::string& where, std::initializer_list<const char*> keys) {
  if (!obj.is_object()) refuse(where + ": want an object");
  std::set<std::string> known(keys.begin(), keys.end());
  for (const auto& [key, _] : obj.items()) {
    if (!known.contains(key)) refuse(where + ": unknown key \"" + key + "\"");
  }
}

// Two characters per byte, e.g. "0aFF" gives {0x0A, 0xFF}; a non-hex character leaves strtoul's
// end short of the pair's end. An empty text gives no bytes.
std::vector<uint8_t> hexBytes(const std::string& text, const std::string& key) {
  if (text.size() % 2 != 0) refuse(key + ": odd number of hex digits");
  std::vector<uint8_t> out;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    char* end = nullptr;
    std::string pair = text.substr(i, 2);
    unsigned long v = std::strtoul(pair.c_str(), &end, 16);
    if (*end != '\0') refuse(key + ": bad hex digits \"" + pair + "\"");
    out.push_back(static_cast<uint8_t>(v));
  }
  return out;
}

std::vector<uint8_t> readFile(const std::string& path, const std::string& key) {
  // Binary mode, so calibration files come back byte for byte without newline translation.
  std::ifstream in(path, std::ios::binary);
  if (!in) refuse(key + ": cannot read " + path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

platform::EnumStep enumStep(const std::string& name) {
  if (name == "MFCreateAttributes") return platform::EnumStep::CreateAttributes;
  if (name == "IMFAttributes::SetGUID") return platform::EnumStep::SetSourceType;
  if (name == "MFEnumDeviceSources") return platform::EnumStep::EnumDeviceSources;
  refuse("enumeration_failure.step: unknown step \"" + name + "\"");
}

// Integer JSON values pass too, since is_number covers them.
double realOf(const json& v, const std::string& key) {
  if (!v.is_number()) refuse(key + ": not a number");
  return v.get<double>();
}

// The table and an optional box placed on it; without "box" the table is bare.
FrameScene sceneOf(const json& v, const std::string& at) {
  // "integration" is not a scene key; it is set per device through the sensor registers.
  onlyKeys(v, at, {"table_mm", "tilt_x_deg", "tilt_y_deg", "box", "temporal_noise", "reflectance"});
  FrameScene s;
  // Clears the picture-aligned box from FrameScene's defaults, so a scenario scene shows a box
  // only if "box" places a TableBox.
  s.box.reset();
  if (v.contains("table_mm")) s.table_mm = realOf(v["table_mm"], at + ".table_mm");
  if (s.table_mm <= 0) refuse(at + ".table_mm: not a distance");
  if (v.contains("tilt_x_deg")) s.tilt_x_deg = realOf(v["tilt_x_deg"], at + ".tilt_x_deg");
  if (v.contains("tilt_y_deg")) s.tilt_y_deg = realOf(v["tilt_y_deg"], at + ".tilt_y_deg");
  if (v.contains("temporal_noise")) s.temporal_noise = boolOf(v["temporal_noise"], at + ".temporal_noise");
  if (v.contains("reflectance")) s.reflectance = realOf(v["reflectance"], at + ".reflectance");
  if (!(s.reflectance > 0 && s.reflectance <= 1)) refuse(at + ".reflectance: not a share of the light (0 to 1)");
  // A null "box" leaves the table bare, the same as omitting it.
  if (v.contains("box") && !v["box"].is_null()) s.placed = TableBoxOf(v["box"], at + ".box");
  return s;
}

// The frame_*.yuyv files of a folder in name order, all of one size.
std::vector<std::vector<uint8_t>> replayFrames(const std::string& folder, const std::string& at) {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  // The error_code overloads turn a missing or unreadable folder into the refusal below instead of
  // a filesystem exception.
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with("frame_") && name.ends_with(".yuyv")) files.push_back(it->path());
  }
  if (ec) refuse(at + ": cannot list " + folder);
  // Path order is lexicographic: frame_10.yuyv sorts before frame_2.yuyv.
  std::sort(files.begin(), files.end());
  std::vector<std::vector<uint8_t>> frames;
  for (const auto& f : files) {
    frames.push_back(readFile(f.string(), at));
    // Each frame is compared with the first, so all must match its size.
    if (frames.back().size() != frames.front().size()) refuse(at + ": " + f.string() + " differs in size");
  }
  if (frames.empty()) refuse(at + ": no frame_*.yuyv files in " + folder);
  return frames;
}

SimCameraConfig parseDevice(const json& d, const std::string& where) {
  onlyKeys(d, where,
           {"symbolic_link", "friendly_name", "activate_hresult", "activate_null", "ks_control_hresult",
            "ks_control_null", "topology_hresult", "topology_null", "num_nodes_hresult", "extension_unit",
            "node_type_failures", "chip_id", "chip_id_map0", "chip_id_map1", "i2c_map", "control_initial",
            "busy_polls", "done_status", "nack_slaves", "read_failures", "disconnect_at_request",
            "throw_at_request", "present_for_enumerations", "integration", "calibration_files",
            "eeprom_writes", "flaky_eeprom", "unreadable_eeprom", "scene", "replay_folder"});
  // Keys not given keep the depth camera's defaults, including both built-in calibration blocks.
  SimCameraConfig c = DefaultCameraConfig();
  auto key = [&](const char* k) { return where + "." + k; };
  // nlohmann::json keeps object keys sorted, so keys apply in name order, not document order.
  // "chip_id" comes before "chip_id_map0"/"chip_id_map1", which therefore override it, and
  // "calibration_files" comes before "eeprom_writes", whose bytes land on top of the files'.
  for (const auto& [k, v] : d.items()) {
    const std::string at = key(k.c_str());
    if (k == "symbolic_link") c.symbolic_link = textOf(v, at);
    else if (k == "friendly_name") c.friendly_name = textOf(v, at);
    else if (k == "activate_hresult") c.activate_hr = hresultOf(v, at);
    else if (k == "activate_null") c.activate_null = boolOf(v, at);
    else if (k == "ks_control_hresult") c.ks_control_hr = hresultOf(v, at);
    else if (k == "ks_control_null") c.ks_control_null = boolOf(v, at);
    else if (k == "topology_hresult") c.topology_hr = hresultOf(v, at);
    else if (k == "topology_null") c.topology_null = boolOf(v, at);
    else if (k == "num_nodes_hresult") c.num_nodes_hr = hresultOf(v, at);
    else if (k == "extension_unit") {
      // true keeps the default extension unit node and false removes it; no other node can be
      // chosen.
      if (!boolOf(v, at)) c.extension_unit.reset();
    } else if (k == "node_type_failures") {
      // A set, so repeated node numbers count once.
      for (const auto& n : listOf(v, at)) c.node_type_failures.insert(numberAs<uint32_t>(n, at, 0xFFFFFFFF));
    } else if (k == "chip_id") c.chip_id_map0 = c.chip_id_map1 = byteOf(v, at);
    else if (k == "chip_id_map0") c.chip_id_map0 = byteOf(v, at);
    else if (k == "chip_id_map1") c.chip_id_map1 = byteOf(v, at);
    else if (k == "i2c_map") c.i2c_map = numberAs<uint8_t>(v, at, 1);
    else if (k == "control_initial") c.control_initial = byteOf(v, at);
    else if (k == "busy_polls") c.busy_polls = numberAs<uint32_t>(v, at, 1000);
    else if (k == "done_status") c.done_status = byteOf(v, at);
    else if (k == "nack_slaves") {
      for (const auto& n : listOf(v, at)) c.nack_slaves.insert(byteOf(n, at));
    } else if (k == "read_failures") {
      for (const auto& f : listOf(v, at)) {
        onlyKeys(f, at, {"register", "hresult", "times"});
        // "register" is required: at() throws if it is missing. hresult defaults to kFail and
        // times to 0.
        ReadFailure failure{wordOf(f.at("register"), at + ".register"), kFail, 0};
        if (f.contains("hresult")) failure.hr = hresultOf(f["hresult"], at + ".hresult");
        if (f.contains("times")) failure.times = numberAs<uint32_t>(f["times"], at + ".times", 0xFFFFFFFF);
        c.read_failures.push_back(failure);
      }
    } else if (k == "disconnect_at_request") c.disconnect_at_request = number(v, at);
    else if (k == "throw_at_request") c.throw_at_request = number(v, at);
    else if (k == "present_for_enumerations") c.present_for_enumerations = numberAs<uint32_t>(v, at, 0xFFFFFFFF);
    else if (k == "integration") {
      // Big-endian across the register pair, e.g. 769 (0x0301) puts 0x03 in 0x0202 and 0x01 in
      // 0x0203.
      uint16_t value = wordOf(v, at);
      c.sensor[0x0202] = static_cast<uint8_t>(value >> 8);
      c.sensor[0x0203] = static_cast<uint8_t>(value & 0xFF);
    } else if (k == "calibration_files") {
      // onlyKeys has already refused other widths, so every key that is not "320" is "640" below.
      onlyKeys(v, at, {"320", "640"});
      for (const auto& [width, path] : v.items()) {
        auto block = readFile(textOf(path, at + "." + width), at + "." + width);
        // A file overwrites the built-in block at that address; PlaceBlock cuts anything past the
        // 64 KiB image.
        PlaceBlock(c.eeprom, width == "320" ? kBlockAddress320 : kBlockAddress640, block);
      }
    } else if (k == "eeprom_writes") {
      for (const auto& w : listOf(v, at)) {
        onlyKeys(w, at, {"address", "hex"});
        // The "hex" key is required (at()); empty text writes nothing.
        auto bytes = hexBytes(textOf(w.at("hex"), at + ".hex"), at + ".hex");
        PlaceBlock(c.eeprom, wordOf(w.at("address"), at + ".address"), bytes);
      }
    } else if (k == "flaky_eeprom") {
      for (const auto& f : listOf(v, at)) {
        onlyKeys(f, at, {"address", "failures"});
        // Keyed by address, so a repeated address keeps the last failure count.
        c.flaky_eeprom[wordOf(f.at("address"), at + ".address")] =
            numberAs<uint32_t>(f.at("failures"), at + ".failures", 0xFFFFFFFF);
      }
    } else if (k == "scene") {
      c.stream.scene = sceneOf(v, at);
    } else if (k == "replay_folder") {
      c.stream.replay = replayFrames(textOf(v, at), at);
    } else if (k == "unreadable_eeprom") {
      for (const auto& a : listOf(v, at)) c.unreadable_eeprom.insert(wordOf(a, at));
    }
  }
  return c;
}

// A platform whose media start-up fails, for a scenario that cannot be read:
// every call then fails loudly instead of running on a scene nobody asked for.
SimScene brokenScene() {
  // No devices and a failing start-up code.
  SimScene scene;
  scene.startup_hr = kFail;
  return scene;
}

}  // namespace

TableBox TableBoxOf(const json& b, const std::string& at) {
  onlyKeys(b, at, {"length", "width", "height", "a", "b", "yaw_deg"});
  TableBox box;
  if (b.contains("length")) box.length = realOf(b["length"], at + ".length");
  if (b.contains("width")) box.width = realOf(b["width"], at + ".width");
  if (b.contains("height")) box.height = realOf(b["height"], at + ".height");
  if (b.contains("a")) box.a = realOf(b["a"], at + ".a");
  if (b.contains("b")) box.b = realOf(b["b"], at + ".b");
  if (b.contains("yaw_deg")) box.yaw_deg = realOf(b["yaw_deg"], at + ".yaw_deg");
  // Checked after defaults are filled in, so an omitted size passes with its default; a, b and yaw
  // may take any sign.
  if (box.length <= 0 || box.width <= 0 || box.height <= 0) refuse(at + ": sizes must be positive");
  return box;
}

SimCameraConfig DefaultCameraConfig() {
  SimCameraConfig c;
  c.symbolic_link =
      "\\\\?\\USB#VID_2222&PID_0002&MI_00#7&2B4C8E1&0&0000#{e5323777-f976-4f5b-9b55-b94699c46e44}\\GLOBAL";
  c.friendly_name = "CS20 Depth Camera";
  c.nodes = DefaultTopology();
  c.extension_unit = kDefaultExtensionUnitNode;
  // Same register pair and byte order as the "integration" key, giving 12 units, which matches
  // FrameScene's default integration.
  c.sensor[0x0202] = 0x00;
  c.sensor[0x0203] = 12;  // integration time register
  // Each mode's block goes at its own address; PlaceBlock first grows the image to 64 KiB of 0xFF.
  PlaceBlock(c.eeprom, kBlockAddress320, BuiltinCalibrationBlock(320));
  PlaceBlock(c.eeprom, kBlockAddress640, BuiltinCalibrationBlock(640));
  return c;
}

SimCameraConfig OtherVendorWebcamConfig() {
  // No extension unit and no calibration blocks placed, unlike the depth camera.
  SimCameraConfig c;
  c.symbolic_link =
      "\\\\?\\usb#vid_04f2&pid_b6d9&mi_00#6&1f3a0c2&0&0000#{e5323777-f976-4f5b-9b55-b94699c46e44}\\global";
  c.friendly_name = "Integrated Webcam";
  c.nodes = DefaultTopology();
  c.extension_unit.reset();
  return c;
}

SimScene DefaultScene() {
  SimScene scene;
  // Listed before the depth camera.
  scene.devices.push_back(std::make_shared<SimCamera>(OtherVendorWebcamConfig()));
  scene.devices.push_back(std::make_shared<SimCamera>(DefaultCameraConfig()));
  return scene;
}

SimScene ParseScenario(std::string_view text) {
  json doc;
  try {
    doc = json::parse(text);
  } catch (const json::exception& e) {
    // Parse errors are rethrown as runtime_error, like every other scenario error.
    refuse(std::string("not JSON: ") + e.what());
  }
  onlyKeys(doc, "scenario", {"startup_hresult", "enumeration_failure", "devices"});
  SimScene scene = DefaultScene();
  if (doc.contains("startup_hresult")) scene.startup_hr = hresultOf(doc["startup_hresult"], "startup_hresult");
  if (doc.contains("enumeration_failure")) {
    const auto& f = doc["enumeration_failure"];
    onlyKeys(f, "enumeration_failure", {"step", "hresult", "null_store"});
    // Fields not given keep EnumerationFault's defaults.
    EnumerationFault fault;
    if (f.contains("step")) fault.step = enumStep(textOf(f["step"], "enumeration_failure.step"));
    if (f.contains("hresult")) fault.hr = hresultOf(f["hresult"], "enumeration_failure.hresult");
    if (f.contains("null_store")) fault.null_store = boolOf(f["null_store"], "enumeration_failure.null_store");
    scene.enumeration_fault = fault;
  }
  if (doc.contains("devices")) {
    // An explicit "devices": [] leaves the scene with no devices at all.
    scene.devices.clear();
    const auto& devices = listOf(doc["devices"], "devices");
    for (std::size_t i = 0; i < devices.size(); ++i) {
      scene.devices.push_back(
          std::make_shared<SimCamera>(parseDevice(devices[i], "devices[" + std::to_string(i) + "]")));
    }
  }
  return scene;
}

SimScene SceneFromEnvironment() {
  const char* path = std::getenv("DORIX_SIM_SCENARIO");
  // An empty value counts as unset.
  if (!path || !*path) return DefaultScene();
  try {
    std::ifstream in(path, std::ios::binary);
    if (!in) refuse(std::string("cannot read ") + path);
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    return ParseScenario(text);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "dorix: simulated camera scenario %s: %s\n", path, e.what());
    return brokenScene();
  }
}

std::unique_ptr<platform::Platform> PlatformFromEnvironment() {
  // The environment and the scenario file are read anew on each call.
  return std::make_unique<SimPlatform>(SceneFromEnvironment());
}

}  // namespace libdorix::sim
