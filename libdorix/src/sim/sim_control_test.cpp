// Run-time commands to the simulated camera: through the export and through
// the command file, judged by the frames the stream delivers afterwards.
#include "libdorix/src/sim/sim_control.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>
#include <utility>

#include "libdorix/src/sim/raw_frames.h"
#include "libdorix/src/sim/sim_test_support.h"
#include "testing/tempdir.h"

namespace libdorix::sim {
namespace {

namespace stdfs = std::filesystem;

constexpr uint32_t kWidth = 640, kHeight = 480;  // raw size of the 320 x 240 mode

// The first frame of a fresh stream of the device.
std::vector<uint8_t> firstFrame(SimCamera& camera) {
  // Opening a new source gives the stream a fresh start, so its first read can be compared with
  // expectedFrame's frame 0. The source is shut down before returning.
  SimVideo& video = camera.video();
  const uint64_t source = video.sourceOpened();
  video.select(kWidth, kHeight);
  uint32_t flags = 0;
  int64_t timestamp = 0;
  std::optional<SimFrameData> frame;
  EXPECT_EQ(video.read(source, flags, timestamp, frame), 0u);
  video.shutdown(source);
  // An empty vector when no frame came, so the comparison fails instead of dereferencing nothing.
  return frame ? frame->memory : std::vector<uint8_t>{};
}

// Frame 0 of a table at 800 mm with the given box on it, and nothing else.
std::vector<uint8_t> expectedFrame(std::optional<TableBox> box) {
  FrameScene scene;
  // Clears the fraction-placed box, so only the measured table box, if any, is drawn.
  scene.box.reset();
  scene.placed = box;
  // 640 × 2 × 480 = 614400 bytes.
  std::vector<uint8_t> frame(std::size_t{kWidth} * 2 * kHeight);
  SynthesizeRawFrame(kWidth, kHeight, 0, scene, frame);
  return frame;
}

std::pair<int32_t, std::string> command(const std::string& json) {
  // Every expected reply is well under 256 bytes, so writeReply's cutting never affects a
  // comparison.
  char reply[256];
  int32_t r = dorix_sim_control(json.c_str(), reply, sizeof reply);
  return {r, reply};
}

// The path is taken by value, so += leaves the caller's path unchanged.
stdfs::path with(stdfs::path path, const char* suffix) { return path += suffix; }

// A command written by the file protocol and its reply, or "" when none came.
std::string sendFile(const stdfs::path& path, const std::string& json) {
  // Written under .tmp and renamed, so the watcher never claims a half-written command.
  std::ofstream(with(path, ".tmp"), std::ios::binary) << json;
  stdfs::rename(with(path, ".tmp"), path);
  const auto reply = with(path, ".reply");
  // Past the 20-second limit the empty string is returned, and the caller's EXPECT_EQ reports the
  // missing reply.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!stdfs::exists(reply)) {
    if (std::chrono::steady_clock::now() > limit) return "";
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::ifstream in(reply, std::ios::binary);
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // Removing the reply makes the next sendFile wait for a new one instead of reading this one
  // again.
  stdfs::remove(reply);
  return text;
}

TEST(SimControl, SetBoxPutsAMeasuredBoxOnTheTable) {
  auto scene = InstallCamera();
  const TableBox box{.length = 300, .width = 150, .height = 200, .a = 20, .b = -10, .yaw_deg = 30};
  EXPECT_EQ(command(R"({"op": "set_box", "box": {"length": 300, "width": 150, "height": 200,
                                                 "a": 20, "b": -10, "yaw_deg": 30}})"),
            std::make_pair(0, std::string(R"({"ok":true})")));
  const auto withBox = firstFrame(scene.camera());
  EXPECT_EQ(withBox, expectedFrame(box)) << "the box alone stands on the table, the picture's box is gone";
  EXPECT_NE(withBox, expectedFrame(std::nullopt)) << "the box shows";

  struct Refusal {
    const char* command;
    const char* reply;
  };
  // Each refusal must return DORIX_E_ARGUMENT with exactly this text.
  const Refusal refusals[] = {
      {R"({"op": "set_box"})", R"({"error":"box: want an object or null"})"},
      {R"({"op": "set_box", "box": [300, 150, 200]})", R"({"error":"box: want an object"})"},
      {R"({"op": "set_box", "box": {"length": 0}})", R"({"error":"box: sizes must be positive"})"},
      {R"({"op": "set_box", "box": {"height": "tall"}})", R"({"error":"box.height: not a number"})"},
      {R"({"op": "set_box", "box": {"depth": 100}})", R"({"error":"box: unknown key \"depth\""})"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.command);
    EXPECT_EQ(command(r.command), std::make_pair(DORIX_E_ARGUMENT, std::string(r.reply)));
  }
  EXPECT_EQ(firstFrame(scene.camera()), withBox) << "a refused box leaves the one there";

  // Goes through the "device" index path, and a null box clears the table.
  ASSERT_EQ(command(R"({"op": "set_box", "box": null, "device": 0})").first, 0);
  EXPECT_EQ(firstFrame(scene.camera()), expectedFrame(std::nullopt));
}

TEST(SimControl, CommandFileIsTakenAppliedAndAnswered) {
  zenu::testing::TempDir dir;
  const auto path = dir.path() / "control.json";
  SimScene scene;
  auto camera = std::make_shared<SimCamera>(DefaultCameraConfig());
  scene.devices.push_back(camera);
  InstallRuntimeForTesting(WithControlFile(std::move(scene), path));

  EXPECT_EQ(sendFile(path, R"({"op":"set_box","box":{"length":300,"width":150,"height":200}})"), R"({"ok":true})");
  // The claim and the temporary reply are gone, and sendFile removed the reply, so the directory
  // must be empty.
  EXPECT_EQ(stdfs::directory_iterator(dir.path()), stdfs::directory_iterator()) << "nothing left behind";
  EXPECT_EQ(firstFrame(*camera), expectedFrame(TableBox{.length = 300, .width = 150, .height = 200}));

  // A refused command still gets a reply through the file, the same as through the export.
  EXPECT_EQ(sendFile(path, R"({"op":"set_box","box":{"length":300,"width":-1}})"),
            R"({"error":"box: sizes must be positive"})");
  EXPECT_EQ(sendFile(path, R"({"op":"set_box","box":null})"), R"({"ok":true})");
  EXPECT_EQ(firstFrame(*camera), expectedFrame(std::nullopt));

  // The watcher stops, and its thread is joined, with its platform.
  InstallRuntimeForTesting(std::make_unique<SimPlatform>(SimScene{}));
}

}  // namespace
}  // namespace libdorix::sim
