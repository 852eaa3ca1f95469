// Run-time control of the simulated camera through one extra export of the
// Linux build. The command is a JSON object:
//   {"op": "place_box", "x": 0.5, "y": 0.5, "width": 0.3, "length": 0.25, "height_mm": 150}
//     (centre and footprint as fractions of the picture; every key optional)
//   {"op": "set_box", "box": {"length": 300, "width": 150, "height": 200, "a": 0, "b": 0, "yaw_deg": 0}}
//     (a box on the table in mm, as a scenario's scene "box"; null: none)
//   {"op": "remove_box"} | {"op": "unplug"} | {"op": "replug"} | {"op": "tear_next"}
//   {"op": "pause"} | {"op": "resume"}
// with an optional "device" (index in enumeration order; default: every one).
// The reply is {"ok":true} or {"error":"..."}, cut to fit `capacity` with a
// NUL; the result is 0, or -7 for a refused command.
//
// A program that loads the library cannot call the export from outside, so
// the library also takes commands from a file named by DORIX_SIM_CONTROL: a
// writer creates <path>.tmp and renames it to <path>; the library claims it
// by renaming it to <path>.taken, applies it, removes <path>.taken and leaves
// the reply in <path>.reply (written to <path>.reply.tmp, then renamed).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "libdorix/include/dorix.h"
#include "libdorix/src/platform.h"
#include "libdorix/src/sim/sim_platform.h"

extern "C" DORIX_API int32_t dorix_sim_control(const char* json, char* reply, uint32_t capacity);

namespace libdorix::sim {

// Applies one command to the platform's devices: 0 or -7, and the reply.
int32_t Control(SimPlatform& platform, std::string_view command, std::string& reply);

// Watches a command file from a thread of its own (a look every 50 ms) and
// answers each command there; stops and joins the thread when destroyed.
class ControlFile {
 public:
  ControlFile(std::filesystem::path path, SimPlatform& platform);
  ~ControlFile();
  ControlFile(const ControlFile&) = delete;
  ControlFile& operator=(const ControlFile&) = delete;

 private:
  void loop();
  void poll();

  const std::filesystem::path path_;
  SimPlatform& platform_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

// A simulated platform over the scene that also takes commands from the file.
std::unique_ptr<platform::Platform> WithControlFile(SimScene scene, std::filesystem::path path);

}  // namespace libdorix::sim
