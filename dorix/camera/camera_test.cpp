// The binding's calls on the real libdorix.so over its simulated camera.
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include "dorix/camera/camera.h"
#include "dorix/camera/test_support.h"
#include "testing/eventually.h"
#include "testing/thread_wait.h"

namespace dorix::camera {
namespace {

using namespace std::chrono_literals;
using testing::LibraryFolder;
using testing::RecordingDynLib;

// A camera through a Loader over a fresh library copy with this scenario.
struct Opened {
  // Builds everything in the constructor so each test only checks dev or err. The extract function
  // is null, so the loader has no carried copy to fall back on.
  explicit Opened(const std::string& scenario = "", std::set<std::string> hidden = {},
                  std::map<std::string, void*> replaced = {})
      : folder(scenario), dynlib(std::make_shared<RecordingDynLib>()) {
    // hidden and replaced go to the recording loader; TooOldLibraryStillStreams uses hidden to
    // drop exports, and ReadFrameTimeOuts uses replaced to swap one in.
    dynlib->hidden = std::move(hidden);
    dynlib->replaced = std::move(replaced);
    loader = std::make_unique<Loader>(dynlib, folder.exeDir(), nullptr);
    auto d = loader->Open(0);
    if (d) {
      dev = std::move(*d);
    } else {
      err = d.error();
    }
  }
  LibraryFolder folder;
  std::shared_ptr<RecordingDynLib> dynlib;
  std::unique_ptr<Loader> loader;
  std::unique_ptr<Device> dev;
  zenu::Error err;
};

// 0 stands for "no camera Error in the chain"; every code these tests expect is negative.
int codeOf(const zenu::Error& e) {
  auto* x = zenu::As<Error>(e);
  return x ? x->Code : 0;
}

TEST(Binding, ErrorsCarryTheLibrarysText) {
  // An empty device list makes Open fail, carrying the library's own text and code -1.
  Opened none(R"({"devices": []})");
  ASSERT_FALSE(none.dev);
  EXPECT_EQ(none.err.String(), "libdorix: no CS20 camera (USB vendor 0x2222) attached (code -1)");
  // A wrap adds context, and As still finds the typed node beneath it.
  auto* typed = zenu::As<Error>(zenu::Wrap(none.err, "camera"));
  ASSERT_NE(typed, nullptr) << "found through a wrap";
  EXPECT_EQ(typed->Code, -1);
  EXPECT_EQ(typed->Message, "no CS20 camera (USB vendor 0x2222) attached");
  EXPECT_EQ(none.err.Code(), -1);

  Opened cam;
  ASSERT_TRUE(cam.dev) << cam.err;
  auto info = cam.dev->Info();
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->VendorID, 0x2222);
  EXPECT_EQ(info->ProductID, 0x0002);
  EXPECT_EQ(info->Product, "CS20 Depth Camera");
  EXPECT_EQ(info->Serial, "");
  EXPECT_NE(info->LocationID, 0u);
  auto chip = cam.dev->Chip();
  ASSERT_TRUE(chip) << chip.error();
  EXPECT_EQ(*chip, std::make_pair(std::uint8_t{0x15}, std::uint8_t{0}));
  for (int width : {320, 640}) {
    auto block = cam.dev->ReadCalibration(width);
    ASSERT_TRUE(block) << block.error();
    // The block is a 24-byte header and then the data. Bytes 22 and 23 hold the data length, low
    // byte first, so a 1000-byte block must carry 976 there.
    ASSERT_GT(block->size(), 24u);
    EXPECT_EQ((*block)[16], 1);
    EXPECT_EQ(std::size_t((*block)[22] | (*block)[23] << 8), block->size() - 24) << "exactly the block";
  }
  // 500 is neither depth width, so the call fails with code -7 and the usual prefix and suffix.
  auto bad = cam.dev->ReadCalibration(500);
  ASSERT_FALSE(bad);
  EXPECT_EQ(codeOf(bad.error()), -7);
  EXPECT_TRUE(bad.error().String().starts_with("libdorix: ")) << bad.error();
  EXPECT_TRUE(bad.error().String().ends_with(" (code -7)")) << bad.error();

  // Asking for zero bytes succeeds with an empty vector and is not an error.
  auto none0 = cam.dev->ReadEEPROM(0, 0);
  ASSERT_TRUE(none0);
  EXPECT_TRUE(none0->empty());
  auto eeprom = cam.dev->ReadEEPROM(0x0c10, 4);
  ASSERT_TRUE(eeprom) << eeprom.error();
  EXPECT_EQ(*eeprom, (std::vector<std::uint8_t>{1, 2, 3, 4})) << "the 640 block's marker";
}

TEST(Binding, Cstr) {
  const char full[4] = {'a', 'b', 'c', 'd'};
  const char cut[4] = {'a', '\0', 'c', 'd'};
  // With no NUL the whole four-byte field is kept; with one, only what comes before it.
  EXPECT_EQ(cstr(full), "abcd");
  EXPECT_EQ(cstr(cut), "a");
}

TEST(Binding, IntegrationTime) {
  struct Case {
    const char* name;
    int reg;          // the sensor register at the start
    int rawWidth;
    int set;          // -1: nothing written
    int wantReg;      // the register afterwards
    int wantMicros;   // IntegrationTime afterwards
  };
  // Cases one and three both leave the register at 12, yet read 500 and 488. After a write the
  // cached 500 is returned while the register still holds what was written; with no write the time
  // is computed from the register. The last case shows that 1800 at 1280 writes the same 28 that
  // the fourth case reads.
  const Case cases[] = {
      {"500 µs at 640 writes 12 and reads back 500", 20, 640, 500, 12, 500},
      {"14 at 640 is above the maximum less 20", 14, 640, -1, 14, 580},
      {"12 at 640", 12, 640, -1, 12, 488},
      {"28 at 1280", 28, 1280, -1, 28, 1800},
      {"27 at 1280", 27, 1280, -1, 27, 1730},
      {"the largest time at 1280", 12, 1280, 1800, 28, 1800},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The scenario sets the register's starting value; the doubled braces keep the JSON braces
    // literal in the format string.
    Opened cam(fmt::format(R"({{"devices": [{{"integration": {}}}]}})", c.reg));
    ASSERT_TRUE(cam.dev) << cam.err;
    if (c.set >= 0) {
      ASSERT_FALSE(cam.dev->SetIntegrationTime(c.rawWidth, c.set));
    }
    auto reg = cam.dev->SensorRegister(kIntegrationRegister);
    ASSERT_TRUE(reg) << reg.error();
    EXPECT_EQ(*reg, c.wantReg);
    auto t = cam.dev->IntegrationTime(c.rawWidth);
    ASSERT_TRUE(t) << t.error();
    EXPECT_EQ(*t, c.wantMicros);
  }

  // The cached time holds only while the register still says the same.
  Opened cam;
  ASSERT_TRUE(cam.dev) << cam.err;
  ASSERT_FALSE(cam.dev->SetIntegrationTime(640, 500));
  // Writing register 1 for width 1280 leaves the 640 cache pointing at a register value of 12 that
  // is no longer there.
  ASSERT_FALSE(cam.dev->SetIntegrationTime(1280, 100));  // 1, at the other width
  // The register now reads 1, not 12, so the cached 500 is ignored and 40 is computed.
  EXPECT_EQ(cam.dev->IntegrationTime(640).value_or(0), 40) << "register now 1: computed";

  struct Bad {
    int rawWidth, micros;
    const char* text;
  };
  // 581 is one above the 580 maximum at 640, -1 is below 0, and 800 has no entry in the width
  // tables.
  const Bad bad[] = {
      {640, 581, "libdorix: integration time 581 µs: 0–580 at raw width 640 (code -7)"},
      {640, -1, "libdorix: integration time -1 µs: 0–580 at raw width 640 (code -7)"},
      {800, 100, "libdorix: no integration time for raw width 800 (code -7)"},
  };
  for (const Bad& b : bad) {
    auto err = cam.dev->SetIntegrationTime(b.rawWidth, b.micros);
    EXPECT_EQ(err.String(), b.text);
    EXPECT_EQ(codeOf(err), -7);
  }
  // Reading refuses an unknown width with the same text as writing.
  EXPECT_EQ(cam.dev->IntegrationTime(800).error().String(),
            "libdorix: no integration time for raw width 800 (code -7)");
}

TEST(Binding, TooOldLibraryStillStreams) {
  // Hiding the two optional exports makes the library look older. The three calls that need them
  // fail with -99, while opening and streaming still work.
  Opened cam("", {"dorix_sensor_read", "dorix_set_integration"});
  ASSERT_TRUE(cam.dev) << cam.err;
  const std::string tooOld =
      "libdorix: the libdorix loaded is too old for this: use the one built with this program (code -99)";
  EXPECT_EQ(cam.dev->IntegrationTime(640).error().String(), tooOld);
  EXPECT_EQ(cam.dev->SetIntegrationTime(640, 300).String(), tooOld);
  EXPECT_EQ(codeOf(cam.dev->SensorRegister(0x0202).error()), -99);

  ASSERT_FALSE(cam.dev->Start(640, 480, 0));
  // The buffer is sized to exactly one 640x480 frame, so Bytes must equal its size.
  std::vector<std::uint8_t> frame(640 * 2 * 480);
  auto got = cam.dev->ReadFrame(frame, 5s);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->Width, 640u);
  EXPECT_EQ(got->Height, 480u);
  EXPECT_EQ(got->Bytes, frame.size());
  ASSERT_FALSE(cam.dev->Stop());
}

// What dorix_read_frame receives, through a stand-in export that passes the
// call on to the real one.
std::atomic<int> readCalls{0};
std::atomic<std::uint32_t> lastTimeout{0};
decltype(&dorix_read_frame) realReadFrame = nullptr;
// Counts the call and records the time-out the library would receive, then forwards everything
// unchanged.
std::int32_t recordingReadFrame(DorixHandle h, std::uint8_t* buffer, std::uint32_t capacity, std::uint32_t timeoutMs,
                                DorixFrameInfo* info) {
  readCalls++;
  lastTimeout = timeoutMs;
  return realReadFrame(h, buffer, capacity, timeoutMs, info);
}

TEST(Binding, ReadFrameTimeOuts) {
  LibraryFolder folder;
  auto probe = SystemDynLib();
  auto lib = probe->Open(folder.path() / kLibraryName);
  ASSERT_TRUE(lib) << lib.error();
  // Taken before Opened, so recordingReadFrame has a real function to forward to.
  realReadFrame = reinterpret_cast<decltype(&dorix_read_frame)>(*probe->Symbol(*lib, "dorix_read_frame"));
  Opened cam("", {}, {{"dorix_read_frame", reinterpret_cast<void*>(&recordingReadFrame)}});
  // Same file as the probe's: the system hands out the same library.
  ASSERT_TRUE(cam.dev) << cam.err;
  // Confirms that the loader used the folder's copy, the same file the probe opened.
  ASSERT_EQ(cam.loader->LoadedPath(), cam.folder.path() / kLibraryName);

  std::vector<std::uint8_t> frame(640 * 2 * 480);
  readCalls = 0;
  // The binding rejects an empty buffer on its own: readCalls stays 0.
  auto empty = cam.dev->ReadFrame({}, 1s);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().String(), "libdorix: empty buffer (code -7)");
  EXPECT_EQ(readCalls.load(), 0);

  ASSERT_FALSE(cam.dev->Start(640, 480, 0));
  struct Case {
    std::chrono::nanoseconds timeout;
    std::uint32_t wantMs;
  };
  // The time-outs are rounded down to whole milliseconds. 1,999,999 ns becomes 1 ms, and -1 ns
  // becomes the no-limit value. 4,294,967,294,999,999 ns is 4,294,967,294.999999 ms and rounds
  // down to 4,294,967,294, one below no limit.
  const Case cases[] = {
      {1'999'999ns, 1},
      {0ns, 0},
      {3s, 3000},
      {-1ns, 0xFFFFFFFFu},
      {4'294'967'295s, 0xFFFFFFFFu},
      {4'294'967'294'999'999ns, 4'294'967'294u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.timeout.count());
    EXPECT_EQ(timeoutMillis(c.timeout), c.wantMs);
    if (c.wantMs > 0 && c.wantMs < 1000) continue;  // no frame may be due this soon
    auto got = cam.dev->ReadFrame(frame, c.timeout);
    // lastTimeout is what recordingReadFrame saw, so this checks the value that actually reached
    // the library, not just timeoutMillis.
    EXPECT_EQ(lastTimeout.load(), c.wantMs);
    if (c.wantMs == 0) {
      // Nothing queued yet or a frame at once: either way a library answer.
      if (!got) {
        EXPECT_EQ(codeOf(got.error()), DORIX_E_TIMEOUT) << got.error();
      }
    } else {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(got->Bytes, frame.size());
    }
  }
  // The time-out is the library's error with its own text.
  ASSERT_FALSE(cam.dev->Stop());
  // After Stop the read reaches the library, which answers with its state error, not a time-out.
  auto stopped = cam.dev->ReadFrame(frame, 1s);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(codeOf(stopped.error()), DORIX_E_STATE) << stopped.error();
}

TEST(Binding, CallsAfterCloseFailWithoutTheLibrary) {
  Opened cam;
  ASSERT_TRUE(cam.dev) << cam.err;
  // Close is checked twice: the second call must return at once and change nothing.
  cam.dev->Close();
  cam.dev->Close();  // twice is fine
  std::vector<std::uint8_t> frame(16);
  const std::string closed = "libdorix: camera closed (code -7)";
  // Every call gives the binding's own closed error, whatever it would have asked of the library.
  EXPECT_EQ(cam.dev->Info().error().String(), closed);
  EXPECT_EQ(cam.dev->Chip().error().String(), closed);
  EXPECT_EQ(cam.dev->ReadEEPROM(0, 4).error().String(), closed);
  EXPECT_EQ(cam.dev->ReadCalibration(640).error().String(), closed);
  EXPECT_EQ(cam.dev->Start(640, 480, 0).String(), closed);
  EXPECT_EQ(cam.dev->ReadFrame(frame, 1s).error().String(), closed);
  EXPECT_EQ(cam.dev->Stop().String(), closed);
  EXPECT_EQ(cam.dev->SensorRegister(0x0202).error().String(), closed);
  EXPECT_EQ(cam.dev->IntegrationTime(640).error().String(), closed);
  EXPECT_EQ(cam.dev->SetIntegrationTime(640, 100).String(), closed);
}

// Close while another task waits in a read without a limit on a paused
// stream: Close ends the wait and returns; the handle is never freed under
// the waiting call, and the read says why it ended.
TEST(Binding, CloseDuringAWaitingRead) {
#ifndef __linux__
  GTEST_SKIP() << "proving that the reader waits needs the kernel's view of its thread";
#else
  Opened cam;
  ASSERT_TRUE(cam.dev) << cam.err;
  auto probe = SystemDynLib();
  auto lib = probe->Open(cam.folder.path() / kLibraryName);
  ASSERT_TRUE(lib);
  auto control = reinterpret_cast<std::int32_t (*)(const char*, char*, std::uint32_t)>(
      *probe->Symbol(*lib, "dorix_sim_control"));
  ASSERT_FALSE(cam.dev->Start(640, 480, 0));
  char reply[128];
  // Pauses the simulated stream through the simulator's own export; reply holds its text, which is
  // shown on failure.
  ASSERT_EQ(control(R"({"op": "pause"})", reply, sizeof reply), 0) << reply;

  std::vector<std::uint8_t> frame(640 * 2 * 480);
  std::atomic<pid_t> tid{0};
  std::atomic<int> frames{0};
  std::promise<zenu::Error> readEnded;
  // Reads with no limit until a read fails, and hands that error to the main thread through the
  // promise.
  std::jthread reader([&] {
    // The kernel thread id lets BlockedInFutex look at this exact thread.
    tid = static_cast<pid_t>(::syscall(SYS_gettid));
    // Frames already queued before the pause are read first.
    for (;;) {
      auto got = cam.dev->ReadFrame(frame, -1ns);
      if (!got) {
        readEnded.set_value(got.error());
        return;
      }
      ++frames;
    }
  });
  // On an early way out the camera closes before the reader is joined.
  struct CloseFirst {
    Device& dev;
    ~CloseFirst() { dev.Close(); }
  } closeFirst{*cam.dev};
  // Closed only once the reader has taken what was queued and sleeps in the
  // next read: seen asleep twice with no frame taken in between.
  ASSERT_TRUE(zenu::testing::Eventually([&] {
    // Taking frames before and after means a thread briefly asleep between two queued frames is
    // not mistaken for one waiting on the paused stream.
    const int before = frames;
    if (tid == 0 || !zenu::testing::BlockedInFutex(tid)) return false;
    std::this_thread::yield();
    return zenu::testing::BlockedInFutex(tid) && frames == before;
  })) << "the reader never waited in a read";
  auto ended = readEnded.get_future();
  // The read must still be waiting before Close; if it already ended, its error is printed.
  ASSERT_EQ(ended.wait_for(0s), std::future_status::timeout) << ended.get();

  // Close runs on its own task, so a hang shows up as a 20 s time-out rather than a stuck test.
  auto closing = std::async(std::launch::async, [&] { cam.dev->Close(); });
  ASSERT_EQ(closing.wait_for(20s), std::future_status::ready) << "Close did not return";
  ASSERT_EQ(ended.wait_for(20s), std::future_status::ready);
  zenu::Error err = ended.get();
  // The waiting read reports the close itself, not the library's error from the ended wait.
  EXPECT_EQ(err.String(), "libdorix: camera closed (code -7)");
#endif
}

}  // namespace
}  // namespace dorix::camera
