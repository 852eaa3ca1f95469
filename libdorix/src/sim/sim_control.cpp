#include "libdorix/src/sim/sim_control.h"

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "libdorix/src/runtime.h"
#include "libdorix/src/sim/sim_platform.h"

namespace libdorix::sim {
namespace {

using nlohmann::json;

double fraction(const json& cmd, const char* key, double fallback, double max) {
  if (!cmd.contains(key)) return fallback;
  const auto& v = cmd.at(key);
  if (!v.is_number()) throw std::runtime_error(std::string(key) + ": want a number");
  double d = v.get<double>();
  if (!(d >= 0 && d <= max)) throw std::runtime_error(std::string(key) + ": out of range");
  return d;
}

void apply(const json& cmd) {
  if (!cmd.is_object() || !cmd.contains("op") || !cmd.at("op").is_string()) {
    throw std::runtime_error("want an object with a text \"op\"");
  }
  auto* platform = dynamic_cast<SimPlatform*>(&CurrentRuntime()->platform());
  if (!platform) throw std::runtime_error("no simulated camera");
  std::vector<std::shared_ptr<SimCamera>> devices = platform->devices();
  if (cmd.contains("device")) {
    const auto& d = cmd.at("device");
    if (!d.is_number_unsigned() || d.get<uint64_t>() >= devices.size()) throw std::runtime_error("no such device");
    devices = {devices[d.get<std::size_t>()]};
  }
  const std::string op = cmd.at("op").get<std::string>();
  SimBox box;
  if (op == "place_box") {
    box.x = fraction(cmd, "x", box.x, 1);
    box.y = fraction(cmd, "y", box.y, 1);
    box.width = fraction(cmd, "width", box.width, 1);
    box.length = fraction(cmd, "length", box.length, 1);
    box.height_mm = fraction(cmd, "height_mm", box.height_mm, 700);
  } else if (op != "remove_box" && op != "unplug" && op != "replug" && op != "tear_next" && op != "pause" &&
             op != "resume") {
    throw std::runtime_error("unknown op \"" + op + "\"");
  }
  for (const auto& device : devices) {
    auto& video = device->video();
    if (op == "place_box") video.placeBox(box);
    if (op == "remove_box") video.removeBox();
    if (op == "unplug") video.unplug();
    if (op == "replug") video.replug();
    if (op == "tear_next") video.tearNext();
    if (op == "pause") video.setPaused(true);
    if (op == "resume") video.setPaused(false);
  }
}

void writeReply(const std::string& text, char* reply, uint32_t capacity) {
  if (!reply || capacity == 0) return;
  std::size_t n = std::min<std::size_t>(capacity - 1, text.size());
  std::memcpy(reply, text.data(), n);
  reply[n] = '\0';
}

}  // namespace
}  // namespace libdorix::sim

extern "C" DORIX_API int32_t dorix_sim_control(const char* text, char* reply, uint32_t capacity) {
  try {
    try {
      if (!text) throw std::runtime_error("null command");
      libdorix::sim::apply(nlohmann::json::parse(text));
      libdorix::sim::writeReply("{\"ok\":true}", reply, capacity);
      return 0;
    } catch (const std::exception& e) {
      nlohmann::json answer = {{"error", e.what()}};
      libdorix::sim::writeReply(answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), reply,
                                capacity);
      return DORIX_E_ARGUMENT;
    }
  } catch (...) {
    libdorix::sim::writeReply("{\"error\":\"internal error\"}", reply, capacity);
    return DORIX_E_IO;
  }
}
