/*
 * Parses JSON commands and applies them to the simulated cameras' video, reached either through
 * the C export or through a watched command file. Control parses and applies one command. Any
 * std::exception it meets becomes an {"error":...} reply with DORIX_E_ARGUMENT. ControlFile runs a
 * thread that looks for the file every 50 ms. It claims a command by renaming it, answers through
 * Control and leaves the reply by renaming a temporary file. ControlledPlatform ties the watcher's
 * lifetime to the platform whose devices it steers.
 */
#include "libdorix/src/sim/sim_control.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>

#include "libdorix/src/runtime.h"
#include "libdorix/src/sim/scenario.h"
#include "libdorix/src/sim/scenario_box.h"

namespace libdorix::sim {
namespace {

using nlohmann::json;

// Pause between looks at the command file; the destructor cuts a wait short through the condition
// variable.
constexpr auto kLookEvery = std::chrono::milliseconds(50);
constexpr std::size_t kMaxCommandBytes = 64 * 1024;

// Returns the fallback only when the key is absent. A present key must be a number in the
// inclusive range [0, max]: "height_mm": 700 passes, 700.5 throws "height_mm: out of range".
double fraction(const json& cmd, const char* key, double fallback, double max) {
  if (!cmd.contains(key)) return fallback;
  const auto& v = cmd.at(key);
  if (!v.is_number()) throw std::runtime_error(std::string(key) + ": want a number");
  double d = v.get<double>();
  if (!(d >= 0 && d <= max)) throw std::runtime_error(std::string(key) + ": out of range");
  return d;
}

// Every check, including the device index and the box values, runs before the device loop, so a
// refused command changes no device. The device index must be an unsigned integer below the device
// count: with two devices, "device": 2, -1 or 1.5 all throw "no such device".
void applyCommand(SimPlatform& platform, const json& cmd) {
  if (!cmd.is_object() || !cmd.contains("op") || !cmd.at("op").is_string()) {
    throw std::runtime_error("want an object with a text \"op\"");
  }
  // A copy, so a "device" key can narrow it to one entry without touching the platform's list.
  std::vector<std::shared_ptr<SimCamera>> devices = platform.devices();
  if (cmd.contains("device")) {
    const auto& d = cmd.at("device");
    if (!d.is_number_unsigned() || d.get<uint64_t>() >= devices.size()) throw std::runtime_error("no such device");
    devices = {devices[d.get<std::size_t>()]};
  }
  const std::string op = cmd.at("op").get<std::string>();
  // Starts from SimBox's defaults, so each key left out of place_box keeps its default.
  SimBox box;
  std::optional<TableBox> placed;
  if (op == "place_box") {
    box.x = fraction(cmd, "x", box.x, 1);
    box.y = fraction(cmd, "y", box.y, 1);
    box.width = fraction(cmd, "width", box.width, 1);
    box.length = fraction(cmd, "length", box.length, 1);
    box.height_mm = fraction(cmd, "height_mm", box.height_mm, 700);
  } else if (op == "set_box") {
    if (!cmd.contains("box")) throw std::runtime_error("box: want an object or null");
    // A null box leaves `placed` empty, which setBox receives as no box; an object is checked by
    // TableBoxOf, whose exceptions become the reply.
    if (!cmd.at("box").is_null()) placed = TableBoxOf(cmd.at("box"), "box");
  } else if (op != "remove_box" && op != "unplug" && op != "replug" && op != "tear_next" && op != "pause" &&
             op != "resume") {
    throw std::runtime_error("unknown op \"" + op + "\"");
  }
  // Without a "device" key the op reaches every device in enumeration order.
  for (const auto& device : devices) {
    auto& video = device->video();
    if (op == "place_box") video.placeBox(box);
    if (op == "set_box") video.setBox(placed);
    if (op == "remove_box") video.removeBox();
    if (op == "unplug") video.unplug();
    if (op == "replug") video.replug();
    if (op == "tear_next") video.tearNext();
    if (op == "pause") video.setPaused(true);
    if (op == "resume") video.setPaused(false);
  }
}

// The replace handler keeps dump from throwing when an exception message carries invalid UTF-8. An
// example is an unknown op echoed back.
std::string errorReply(const char* what) {
  return json{{"error", what}}.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Copies at most capacity - 1 bytes and always ends with a NUL. With capacity 8, {"ok":true}
// becomes its first 7 bytes. With capacity 1 the result is an empty string, and a null buffer or
// zero capacity gets nothing.
void writeReply(const std::string& text, char* reply, uint32_t capacity) {
  if (!reply || capacity == 0) return;
  std::size_t n = std::min<std::size_t>(capacity - 1, text.size());
  std::memcpy(reply, text.data(), n);
  reply[n] = '\0';
}

// Appends to the whole name rather than replacing the extension: control.json with ".taken" gives
// control.json.taken.
std::filesystem::path suffixed(const std::filesystem::path& path, const char* suffix) {
  std::filesystem::path out = path;
  out += suffix;
  return out;
}

std::string readCommand(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read the command file");
  // One byte beyond the limit is read so an oversized file shows itself: a 65537-byte file leaves
  // gcount at 65537 and is refused.
  std::string text(kMaxCommandBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > kMaxCommandBytes) throw std::runtime_error("command file larger than 64 KiB");
  return text;
}

// The simulated platform with its command file: the watcher is destroyed, and
// its thread joined, before the devices it steers.
class ControlledPlatform final : public SimPlatform {
 public:
  // control_ is built after the SimPlatform base, so the watcher thread starts only once the
  // devices exist. It is destroyed before them.
  ControlledPlatform(SimScene scene, std::filesystem::path path)
      : SimPlatform(std::move(scene)), control_(std::move(path), *this) {}

 private:
  ControlFile control_;
};

}  // namespace

// The inner catch turns parse and validation errors into a message with DORIX_E_ARGUMENT. The
// outer catch covers anything else, including a throw while building that reply, with a fixed text
// and DORIX_E_IO.
int32_t Control(SimPlatform& platform, std::string_view command, std::string& reply) {
  try {
    try {
      applyCommand(platform, json::parse(command));
      reply = "{\"ok\":true}";
      return 0;
    } catch (const std::exception& e) {
      reply = errorReply(e.what());
      return DORIX_E_ARGUMENT;
    }
  } catch (...) {
    reply = "{\"error\":\"internal error\"}";
    return DORIX_E_IO;
  }
}

// thread_ is declared last, so the path, platform, mutex, condition variable and stop_ are all
// initialised before loop starts running.
ControlFile::ControlFile(std::filesystem::path path, SimPlatform& platform)
    : path_(std::move(path)), platform_(platform), thread_([this] { loop(); }) {}

// stop_ is set under the mutex so the wait predicate cannot miss it. The join waits for a poll
// already under way to finish.
ControlFile::~ControlFile() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

// The mutex is released around poll, so the destructor can set stop_ while file work runs. The
// next wait_for then returns at once.
void ControlFile::loop() {
  platform::NameCurrentThread("dorix-sim-ctl");
  std::unique_lock lock(mu_);
  while (!stop_) {
    lock.unlock();
    poll();
    lock.lock();
    cv_.wait_for(lock, kLookEvery, [&] { return stop_; });
  }
}

// A missing file or a failed rename returns quietly, and the next look tries again. Read failures
// and oversized files become error replies instead.
void ControlFile::poll() {
  std::error_code ec;
  if (!std::filesystem::exists(path_, ec)) return;
  // Claimed by renaming: a command is taken once, and only once it is whole.
  const auto taken = suffixed(path_, ".taken");
  std::filesystem::rename(path_, taken, ec);
  if (ec) return;
  std::string reply;
  try {
    // Control's result code is dropped; only the reply text reaches the file.
    Control(platform_, readCommand(taken), reply);
  } catch (const std::exception& e) {
    reply = errorReply(e.what());
  } catch (...) {
    reply = "{\"error\":\"internal error\"}";
  }
  // The reply is written under a temporary name and renamed, so a reader of <path>.reply never
  // sees it half written.
  const auto tmp = suffixed(path_, ".reply.tmp");
  bool written = false;
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << reply;
    out.close();
    // True only if the stream stayed good through the close, so a failed flush also counts as not
    // written.
    written = static_cast<bool>(out);
  }
  // The claim goes before the reply appears: a writer that sees the reply
  // finds the command wholly done.
  std::filesystem::remove(taken, ec);
  if (written) std::filesystem::rename(tmp, suffixed(path_, ".reply"), ec);
  if (!written || ec) {
    std::fprintf(stderr, "dorix: simulated camera control %s: the reply was not written\n", path_.c_str());
  }
}

std::unique_ptr<platform::Platform> WithControlFile(SimScene scene, std::filesystem::path path) {
  return std::make_unique<ControlledPlatform>(std::move(scene), std::move(path));
}

}  // namespace libdorix::sim

// result starts as DORIX_E_ARGUMENT, which covers a null text and a runtime whose platform is not
// a SimPlatform (the dynamic_cast gives null). Every path, the catch-all included, ends in
// writeReply, so the caller's buffer always gets a reply when it has room.
extern "C" DORIX_API int32_t dorix_sim_control(const char* text, char* reply, uint32_t capacity) {
  using namespace libdorix::sim;
  std::string answer;
  int32_t result = DORIX_E_ARGUMENT;
  try {
    auto* platform = dynamic_cast<SimPlatform*>(&libdorix::CurrentRuntime()->platform());
    if (!text) {
      answer = errorReply("null command");
    } else if (!platform) {
      answer = errorReply("no simulated camera");
    } else {
      result = Control(*platform, text, answer);
    }
  } catch (...) {
    answer = "{\"error\":\"internal error\"}";
    result = DORIX_E_IO;
  }
  writeReply(answer, reply, capacity);
  return result;
}
