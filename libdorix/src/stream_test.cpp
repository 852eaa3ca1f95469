// Streaming through the C interface on the simulated camera with manual
// delivery: the queue's counting, the reader's buffer paths and failures, the
// stream's states, and stop and close against a hung reader.
#include <gtest/gtest.h>

#ifdef __linux__
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "libdorix/include/dorix.h"
#include "libdorix/src/sim/raw_frames.h"
#include "libdorix/src/sim/sim_test_support.h"
#include "testing/eventually.h"
#include "testing/platform_skip.h"
#include "testing/thread_wait.h"

namespace libdorix {
namespace {

using sim::SimDelivery;

// Two bytes per pixel, so a 640x480 frame is 614400 bytes (the figure in the short-buffer error
// below) and a 1280x960 frame is 2457600.
constexpr uint32_t kBytes640 = 640 * 2 * 480;
constexpr uint32_t kBytes1280 = 1280 * 2 * 960;

// Copies the handle's last error into a 512-byte buffer and returns it as a string, so rows can
// compare it exactly or stream it into assertion messages; install passes nullptr because the open
// it reports on may not have produced a handle.
std::string lastError(DorixHandle h) {
  char buf[512];
  dorix_last_error(h, buf, sizeof buf);
  return buf;
}

// A default delivery is an ordinary frame: the time-stamp test shows it carries the synthesised
// frame for its sequence number.
SimDelivery frame() { return SimDelivery{}; }

// A delivery with stream flags and no frame: end of stream, stream error, or a flag such as 0x100
// that the reader passes over.
SimDelivery flags(uint32_t f) {
  SimDelivery d;
  d.kind = SimDelivery::Flags;
  d.flags = f;
  return d;
}

// A delivery of a special kind (Failure, NullSample, Hang, Stuck, Throw), with the HRESULT that a
// Failure reports.
SimDelivery kind(SimDelivery::Kind k, platform::HResult hr = 0) {
  SimDelivery d;
  d.kind = k;
  d.hr = hr;
  return d;
}

// Rows of `width` × 2 bytes whose every byte tells its row and column apart.
std::vector<uint8_t> pattern(uint32_t width, uint32_t height, uint8_t salt = 0) {
  std::vector<uint8_t> out(static_cast<std::size_t>(width) * 2 * height);
  // Byte i is i * 7 + i / 1280 + salt, truncated to 8 bits; at width 640 the term i / 1280 is the
  // row, so byte 0 is 0, byte 1 is 7 and byte 1280 (row 1, column 0) is 8961 mod 256 = 1, and a
  // shifted or reordered row changes the bytes.
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i * 7 + i / 1280 + salt);
  return out;
}

// Each test gets a simulated camera whose frames arrive only through deliver(), and a handle
// opened on it; tests that hand the handle to another thread set handle_ to nullptr so TearDown
// leaves it alone.
class Stream : public ::testing::Test {
 protected:
  void SetUp() override { install({}); }
  // The handle is closed before live_objects is checked, so objects that only close releases are
  // counted as released.
  void TearDown() override {
    if (handle_) dorix_close(handle_);
    if (scene_.stats) {
      EXPECT_EQ(scene_.stats->live_objects.load(), 0) << "every system object released";
    }
  }

  // Reinstalling replaces the scene, so any handle on the old camera is closed first; edit can
  // then change the stream configuration before the handle is opened.
  void install(const std::function<void(sim::SimStreamConfig&)>& edit) {
    if (handle_) dorix_close(handle_);
    scene_ = sim::InstallCamera([&](sim::SimCameraConfig& c) {
      c.stream.manual = true;
      if (edit) edit(c.stream);
    });
    // A 50 ms bound on how long stop waits, so stopping against a hung reader returns quickly.
    CurrentRuntime()->set_stream_stop_wait_for_testing(std::chrono::milliseconds(50));
    // Readers the shut-down source releases are always waited for, however
    // slow the machine; only a read that ignores the shutdown is left behind.
    CurrentRuntime()->set_reader_close_wait_for_testing(std::chrono::minutes(1));
    // Cleared before the open so that a failed open leaves nullptr and TearDown closes no stale
    // handle.
    handle_ = nullptr;
    ASSERT_EQ(dorix_open(0, &handle_), 0) << lastError(nullptr);
  }

  sim::SimVideo& video() { return scene_.camera().video(); }

  // skip is passed through to dorix_start; in the skip-16 row it makes frame number 16 the first
  // one read.
  void start(uint32_t width, uint32_t height, uint32_t skip = 0) {
    ASSERT_TRUE(video().waitReadersGone());
    ASSERT_EQ(dorix_start(handle_, width, height, skip), 0) << lastError(handle_);
  }

  // Hands the deliveries to the reader and waits until it has handled them all.
  void deliver(std::vector<SimDelivery> deliveries) {
    for (auto& d : deliveries) video().deliver(std::move(d));
    // Waiting until the reader is idle lets a read with time-out 0 find every delivered frame
    // already queued.
    ASSERT_TRUE(video().waitIdle());
  }
  void deliverFrames(int n) { deliver(std::vector<SimDelivery>(n, frame())); }

  // buffer_ only grows, so capacity can be smaller than the buffer (the 1000-byte row); the
  // defaults return at once and hold a frame of either size.
  int32_t read(DorixFrameInfo& info, uint32_t timeout = 0, uint32_t capacity = kBytes1280) {
    buffer_.resize(std::max<std::size_t>(buffer_.size(), capacity));
    return dorix_read_frame(handle_, buffer_.data(), capacity, timeout, &info);
  }

  sim::InstalledScene scene_;
  DorixHandle handle_ = nullptr;
  std::vector<uint8_t> buffer_;
};

// Each row starts its own stream and the loop stops it afterwards, so every row begins with an
// empty queue and zeroed counters.
TEST_F(Stream, QueueCountsSkipsDropsAndKeepsFramesForLargerBuffers) {
  DorixFrameInfo info{};
  struct Row {
    const char* name;
    std::function<void()> run;
  };
  const Row rows[] = {
      {"skip 16: the first frame is number 16",
       [&] {
         start(1280, 960, 16);
         // Frames 0 to 15 are skipped and only the 17th is queued; its Sequence still counts the
         // skipped ones, and skipping does not add to Dropped.
         deliverFrames(17);
         ASSERT_EQ(read(info), static_cast<int32_t>(kBytes1280)) << lastError(handle_);
         EXPECT_EQ(info.Sequence, 16u);
         EXPECT_EQ(info.Bytes, kBytes1280);
         EXPECT_EQ(info.Width, 1280u);
         EXPECT_EQ(info.Height, 960u);
         EXPECT_EQ(info.Dropped, 0u);
         EXPECT_EQ(read(info), DORIX_E_TIMEOUT);
       }},
      {"nine unread frames: the oldest is lost",
       [&] {
         start(640, 480);
         // The queue keeps eight frames: the ninth pushes out frame 0, so reads give sequences 1
         // to 8, the first reports Dropped 1, and a further read times out.
         deliverFrames(9);
         ASSERT_EQ(read(info), static_cast<int32_t>(kBytes640));
         EXPECT_EQ(info.Sequence, 1u);
         EXPECT_EQ(info.Dropped, 1u);
         for (uint64_t seq = 2; seq <= 8; ++seq) {
           ASSERT_EQ(read(info), static_cast<int32_t>(kBytes640));
           EXPECT_EQ(info.Sequence, seq);
         }
         EXPECT_EQ(read(info), DORIX_E_TIMEOUT);
       }},
      {"a short buffer leaves the frame queued",
       [&] {
         start(640, 480);
         deliverFrames(1);
         // A capacity of 1000 bytes is refused with DORIX_E_ARGUMENT without taking the frame, so
         // the next full-size read still gets sequence 0.
         EXPECT_EQ(read(info, 0, 1000), DORIX_E_ARGUMENT);
         EXPECT_EQ(lastError(handle_), "frame needs 614400 bytes, buffer has 1000");
         ASSERT_EQ(read(info), static_cast<int32_t>(kBytes640));
         EXPECT_EQ(info.Sequence, 0u);
       }},
      {"time-out 0: at once, empty or with the queued frame",
       [&] {
         start(640, 480);
         EXPECT_EQ(read(info, 0), DORIX_E_TIMEOUT);
         EXPECT_EQ(lastError(handle_), "no frame within the timeout");
         deliverFrames(1);
         EXPECT_EQ(read(info, 0), static_cast<int32_t>(kBytes640));
       }},
      {"counting restarts with every start",
       [&] {
         // Nine frames (one of them dropped) are left unread at the stop; after the restart,
         // Sequence and Dropped begin again at zero.
         start(640, 480);
         deliverFrames(9);
         ASSERT_EQ(dorix_stop(handle_), 0);
         start(640, 480);
         deliverFrames(1);
         ASSERT_EQ(read(info), static_cast<int32_t>(kBytes640));
         EXPECT_EQ(info.Sequence, 0u);
         EXPECT_EQ(info.Dropped, 0u);
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    row.run();
    // Stopped even when a row's assertions fail, because a start on a running stream returns
    // DORIX_E_STATE and would break the next row.
    EXPECT_EQ(dorix_stop(handle_), 0);
  }
}

TEST_F(Stream, DeliversTheSimulatedFrameWithItsTimeStamp) {
  start(640, 480);
  SimDelivery d;
  // The delivered time stamp is multiplied by 100 into nanoseconds: 123456 becomes 12345600.
  d.timestamp = 123'456;
  deliver({d});
  DorixFrameInfo info{};
  ASSERT_EQ(read(info), static_cast<int32_t>(kBytes640));
  EXPECT_EQ(info.TimestampNs, 12'345'600);
  std::vector<uint8_t> want(kBytes640);
  sim::SynthesizeRawFrame(640, 480, 0, sim::FrameScene{}, want);
  EXPECT_TRUE(std::equal(want.begin(), want.end(), buffer_.begin()));
  EXPECT_EQ(buffer_[2 * 184], 0) << "first frame of the cycle: 100 MHz";
}

TEST_F(Stream, TimeStampsSaturateInsteadOfOverflowing) {
  start(640, 480);
  SimDelivery late, early;
  // INT64_MAX / 10 times 100 would overflow int64; the read clamps it to INT64_MAX, and INT64_MIN
  // / 10 likewise to INT64_MIN.
  late.timestamp = INT64_MAX / 10;
  early.timestamp = INT64_MIN / 10;
  deliver({late, early});
  DorixFrameInfo info{};
  ASSERT_GT(read(info), 0);
  EXPECT_EQ(info.TimestampNs, INT64_MAX);
  ASSERT_GT(read(info), 0);
  EXPECT_EQ(info.TimestampNs, INT64_MIN);
}

// edit changes how the delivered buffer is laid out or fails; text is the expected last error when
// result is negative.
struct BufferCase {
  const char* name;
  std::function<void(SimDelivery&)> edit;
  int32_t result;  // of the read after the delivery
  const char* text;
};

// Every successful row must rebuild the tightly packed pattern, whatever the pitch, sign or lock
// path of the delivered buffer.
TEST_F(Stream, BufferPathsCopyRowsOrFail) {
  const auto content = pattern(640, 480);
  const BufferCase rows[] = {
      {"tight rows, 2-D lock", [](SimDelivery&) {}, static_cast<int32_t>(kBytes640), ""},
      {"pitch 1300: the 20 extra bytes of each row left out", [](SimDelivery& d) { d.pitch = 1300; },
       static_cast<int32_t>(kBytes640), ""},
      {"negative pitch: rows followed upward in memory", [](SimDelivery& d) { d.pitch = -1280; },
       static_cast<int32_t>(kBytes640), ""},
      {"negative pitch with padding", [](SimDelivery& d) { d.pitch = -1300; }, static_cast<int32_t>(kBytes640), ""},
      {"2-D pitch 1000 falls back to the exact contiguous buffer", [](SimDelivery& d) { d.lock2d_pitch = 1000; },
       static_cast<int32_t>(kBytes640), ""},
      {"2-D pitch 1000 and a padded contiguous buffer",
       [](SimDelivery& d) {
         // The 2-D pitch is refused, and the contiguous buffer with 1300-byte rows is 1300 * 480 =
         // 624000 bytes against the 614400 expected, so the read fails with DORIX_E_FORMAT.
         d.pitch = 1300;
         d.lock2d_pitch = 1000;
       },
       DORIX_E_FORMAT, "frame of 624000 bytes, expected 614400 for 640x480"},
      {"2-D rows past the locked memory take the plain path",
       [](SimDelivery& d) { d.lock2d_length = kBytes640 - 1; }, static_cast<int32_t>(kBytes640), ""},
      {"2-D pitch that would run past a short buffer",
       [](SimDelivery& d) { d.lock2d_pitch = 1300; },
       static_cast<int32_t>(kBytes640), ""},
      {"no 2-D interface", [](SimDelivery& d) { d.no_2d = true; }, static_cast<int32_t>(kBytes640), ""},
      {"failed 2-D lock", [](SimDelivery& d) { d.lock2d_hr = 0x80004005; }, static_cast<int32_t>(kBytes640), ""},
      {"failed plain lock",
       [](SimDelivery& d) {
         // With no 2-D interface the plain lock is the only path, so its failure becomes
         // DORIX_E_IO.
         d.no_2d = true;
         d.lock_hr = 0x80004005;
       },
       DORIX_E_IO, "IMFMediaBuffer::Lock failed: HRESULT 0x80004005"},
      {"short contiguous buffer",
       [](SimDelivery& d) {
         // A 1000-byte contiguous buffer is rejected as the wrong size rather than copied short.
         d.no_2d = true;
         d.length = 1000;
       },
       DORIX_E_FORMAT, "frame of 1000 bytes, expected 614400 for 640x480"},
      {"conversion fails", [](SimDelivery& d) { d.convert_hr = 0x8007000E; }, DORIX_E_IO,
       "IMFSample::ConvertToContiguousBuffer failed: HRESULT 0x8007000e"},
      {"conversion gives nothing", [](SimDelivery& d) { d.convert_null = true; }, DORIX_E_IO,
       "ConvertToContiguousBuffer returned no object"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row starts a fresh stream and stops it at the end, so the failure a row leaves cannot
    // reach the next one.
    start(640, 480);
    SimDelivery d;
    d.bytes = content;
    row.edit(d);
    deliver({d});
    DorixFrameInfo info{};
    // Zeroed so that bytes left from an earlier row cannot make the comparison pass.
    std::fill(buffer_.begin(), buffer_.end(), 0);
    ASSERT_EQ(read(info), row.result) << lastError(handle_);
    if (row.result > 0) {
      EXPECT_TRUE(std::equal(content.begin(), content.end(), buffer_.begin())) << "rows copied exactly";
    } else {
      EXPECT_EQ(lastError(handle_), row.text);
      // A second read returns the same code: once the stream has failed, every read reports that
      // failure.
      EXPECT_EQ(read(info), row.result) << "the failure stays";
    }
    ASSERT_EQ(dorix_stop(handle_), 0);
  }
}

// end is the delivery that finishes the stream; code and text are what reads report after the
// queued frames.
struct EndCase {
  const char* name;
  SimDelivery end;
  int32_t code;
  const char* text;
};

TEST_F(Stream, QueuedFramesComeBeforeTheFailureThatStaysUntilStop) {
  const EndCase rows[] = {
      {"end of stream", flags(platform::kStreamFlagEndOfStream), DORIX_E_DISCONNECTED, "the camera stream ended"},
      {"stream error", flags(platform::kStreamFlagError), DORIX_E_IO, "the camera stream reported an error"},
      {"failed read", kind(SimDelivery::Failure, 0x8007048F), DORIX_E_DISCONNECTED,
       "IMFSourceReader::ReadSample failed: HRESULT 0x8007048f"},
      {"panic in the reader", kind(SimDelivery::Throw), DORIX_E_IO, "internal error (panic)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    start(640, 480);
    // The null sample and the 0x100 flags yield no frame, so the two real frames read as sequences
    // 0 and 1 before the ending delivery's failure.
    deliver({frame(), kind(SimDelivery::NullSample), flags(0x100), frame(), row.end});
    DorixFrameInfo info{};
    ASSERT_EQ(read(info), static_cast<int32_t>(kBytes640)) << lastError(handle_);
    EXPECT_EQ(info.Sequence, 0u);
    ASSERT_EQ(read(info), static_cast<int32_t>(kBytes640)) << "other flags are ignored";
    EXPECT_EQ(info.Sequence, 1u);
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(read(info, DORIX_NO_TIMEOUT), row.code);
      EXPECT_EQ(lastError(handle_), row.text);
    }
    // A failed stream still holds the slot until stop, so start is refused as already running.
    EXPECT_EQ(dorix_start(handle_, 640, 480, 0), DORIX_E_STATE);
    EXPECT_EQ(lastError(handle_), "stream already running");
    // 641 is an odd width, which start rejects as a bad size; DORIX_E_STATE here shows the running
    // stream is reported first.
    EXPECT_EQ(dorix_start(handle_, 641, 480, 0), DORIX_E_STATE) << "the slot is checked before the size";
    ASSERT_EQ(dorix_stop(handle_), 0);
    EXPECT_EQ(read(info), DORIX_E_STATE);
    EXPECT_EQ(lastError(handle_), "stream not running");
  }
}

TEST_F(Stream, UnpluggedCameraEndsTheStream) {
  start(640, 480);
  deliverFrames(1);
  video().unplug();
  DorixFrameInfo info{};
  EXPECT_EQ(read(info, DORIX_NO_TIMEOUT), static_cast<int32_t>(kBytes640));
  // The frame queued before the unplug is still read; only the next read reports the
  // disconnection, with the HRESULT of the failed ReadSample.
  EXPECT_EQ(read(info, DORIX_NO_TIMEOUT), DORIX_E_DISCONNECTED);
  EXPECT_EQ(lastError(handle_), "IMFSourceReader::ReadSample failed: HRESULT 0xc00d3ea2");
}

// edit changes the simulated stream configuration before the handle is opened; code and text are
// what dorix_start returns and leaves as the last error.
struct StartCase {
  const char* name;
  std::function<void(sim::SimStreamConfig&)> edit;
  uint32_t width, height;
  int32_t code;
  const char* text;
};

TEST_F(Stream, StartFailuresLeaveTheSlotEmpty) {
  // 32768 x 32768 at two bytes per pixel is 2^31 bytes, one more than an int32_t read result can
  // hold; a type whose size can't be read is listed as 0x0, and one whose subtype can't be read as
  // not YUY2.
  const StartCase rows[] = {
      {"odd height", {}, 640, 479, DORIX_E_ARGUMENT, "bad frame size 640x479"},
      {"zero width", {}, 0, 480, DORIX_E_ARGUMENT, "bad frame size 0x480"},
      {"bytes beyond a frame read's result", {}, 32768, 32768, DORIX_E_ARGUMENT, "bad frame size 32768x32768"},
      {"size not offered as YUY2",
       [](sim::SimStreamConfig& s) { s.types = {{640, 480}, {1280, 960, false}}; }, 1280, 960, DORIX_E_FORMAT,
       "camera does not offer 1280x960 YUY2 (offers: 640x480, 1280x960 (not YUY2))"},
      {"unreadable size and subtype",
       [](sim::SimStreamConfig& s) { s.types = {{640, 480, true, 0x80004005}, {640, 480, true, 0, 0x80004005}}; },
       640, 480, DORIX_E_FORMAT, "camera does not offer 640x480 YUY2 (offers: 0x0, 640x480 (not YUY2))"},
      {"no types at all", [](sim::SimStreamConfig& s) { s.types = {}; }, 640, 480, DORIX_E_FORMAT,
       "camera does not offer 640x480 YUY2 (offers: )"},
      {"attribute store",
       [](sim::SimStreamConfig& s) {
         // reader_step chooses which step of building the reader returns reader_hr; the
         // camera-in-use row sets no step, and its HRESULT gets the extra hint in the message.
         s.reader_hr = 0x8007000E;
         s.reader_step = platform::ReaderStep::CreateAttributes;
       },
       640, 480, DORIX_E_IO, "MFCreateAttributes failed: HRESULT 0x8007000e"},
      {"converters setting",
       [](sim::SimStreamConfig& s) {
         s.reader_hr = 0x80004005;
         s.reader_step = platform::ReaderStep::DisableConverters;
       },
       640, 480, DORIX_E_IO, "IMFAttributes::SetUINT32 failed: HRESULT 0x80004005"},
      {"camera in use",
       [](sim::SimStreamConfig& s) { s.reader_hr = 0xC00D3704; }, 640, 480, DORIX_E_IO,
       "MFCreateSourceReaderFromMediaSource failed: HRESULT 0xc00d3704 (the camera may be in use by another program)"},
      {"no reader", [](sim::SimStreamConfig& s) { s.reader_null = true; }, 640, 480, DORIX_E_IO,
       "MFCreateSourceReaderFromMediaSource returned no object"},
      {"type list fails", [](sim::SimStreamConfig& s) { s.native_type_hr = 0x8007048F; }, 640, 480,
       DORIX_E_DISCONNECTED, "IMFSourceReader::GetNativeMediaType failed: HRESULT 0x8007048f"},
      {"current type refused", [](sim::SimStreamConfig& s) { s.set_type_hr = 0x80004005; }, 640, 480, DORIX_E_IO,
       "IMFSourceReader::SetCurrentMediaType failed: HRESULT 0x80004005"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Reinstalled for each row, so the row's configuration is in place before the handle opens.
    install(row.edit);
    EXPECT_EQ(dorix_start(handle_, row.width, row.height, 0), row.code);
    EXPECT_EQ(lastError(handle_), row.text);
    DorixFrameInfo info{};
    EXPECT_EQ(read(info), DORIX_E_STATE) << "nothing in the slot";
    // A failed start keeps no reader open and leaves the slot empty for the next start.
    EXPECT_EQ(video().openReaders(), 0);
    EXPECT_EQ(scene_.stats->live_objects.load(), 2) << "only the media source and the bridge's control";
  }
}

TEST_F(Stream, StoppingWakesAWaitingRead) {
#ifndef __linux__
  // BlockedInFutex looks up the reader's thread id in the kernel, which only Linux provides here.
  ZENU_SKIP_ON_THIS_PLATFORM() << "proving that the reader waits needs the kernel's view of its thread";
#else
  start(640, 480);
  deliverFrames(1);
  // The reader owns what it uses, so that a read that is never woken fails the
  // test (it is left behind) instead of hanging the suite.
  struct Shared {
    std::atomic<pid_t> tid{0};
    std::atomic<int> frames{0};
    std::atomic<int32_t> result{0};
    std::atomic<bool> done{false};
    std::string text;
  };
  auto shared = std::make_shared<Shared>();
  std::thread reader([shared, h = handle_] {
    // The thread's kernel id, which BlockedInFutex uses to see the read sleeping.
    shared->tid = static_cast<pid_t>(::syscall(SYS_gettid));
    DorixFrameInfo info{};
    std::vector<uint8_t> buf(kBytes640);
    int32_t r = 0;
    // The queued frame first, then a wait without a limit.
    while ((r = dorix_read_frame(h, buf.data(), kBytes640, DORIX_NO_TIMEOUT, &info)) > 0) ++shared->frames;
    // text is written before done is set, so once the waiting side sees done it also sees the
    // whole message.
    shared->text = lastError(h);
    shared->result = r;
    shared->done = true;
  });
  // Stopped only once the reader has taken the frame and sleeps in the next read.
  ASSERT_TRUE(zenu::testing::Eventually(
      [&] { return shared->frames == 1 && zenu::testing::BlockedInFutex(shared->tid); }));
  ASSERT_EQ(dorix_stop(handle_), 0);
  if (!zenu::testing::Eventually([&] { return shared->done.load(); })) {
    // Detached, and handle_ cleared so TearDown does not close a handle the reader may still be
    // using.
    reader.detach();
    handle_ = nullptr;  // still in use by the reader
    FAIL() << "the stop did not wake the waiting read";
  }
  reader.join();
  // A read woken by stop reports "stream stopped", unlike the "stream not running" of a read begun
  // after the stop.
  EXPECT_EQ(shared->result.load(), DORIX_E_STATE);
  EXPECT_EQ(shared->text, "stream stopped");
#endif
}

TEST_F(Stream, StopReturnsWhileTheReaderHangsAndCloseReleasesIt) {
  start(640, 480);
  // The frame is queued and the reader then blocks in its next read, so stop must return without
  // that read having ended.
  deliver({frame(), kind(SimDelivery::Hang)});
  EXPECT_EQ(dorix_stop(handle_), 0);
  EXPECT_EQ(video().openReaders(), 1) << "the reader still hangs in the read";
  DorixFrameInfo info{};
  EXPECT_EQ(read(info), DORIX_E_STATE);
  EXPECT_EQ(lastError(handle_), "stream not running");
  // Close shuts the source down, which ends the hung read and lets the reader be joined.
  dorix_close(handle_);
  handle_ = nullptr;
  EXPECT_EQ(video().openReaders(), 0) << "the shut-down source ended the read and the reader was joined";
}

TEST_F(Stream, CloseUnblocksAHungReaderOfARunningStream) {
  start(640, 480);
  deliver({kind(SimDelivery::Hang)});
  // Closing while running, with no stop first, still shuts the source down once and leaves no
  // reader open.
  dorix_close(handle_);
  handle_ = nullptr;
  EXPECT_EQ(video().openReaders(), 0);
  EXPECT_EQ(scene_.camera().shutdowns(), 1u);
}

// A driver whose read ignores the shutdown: close gives up on the reader after
// its wait and returns; the reader, released later, ends on what it owns
// (AddressSanitizer would see it touch the freed handle).
TEST_F(Stream, CloseLeavesBehindAReaderThatOutlivesTheShutdown) {
  struct Row {
    const char* name;
    bool stop_first;  // the reader is already lingering from a stop when close runs
  };
  // One row closes with the stream running, the other after a stop has already left the stuck
  // reader waiting.
  for (const Row& row : {Row{"running stream", false}, Row{"stopped stream", true}}) {
    SCOPED_TRACE(row.name);
    install({});
    auto runtime = CurrentRuntime();
    // Close gives up on a reader after 20 ms here, so the stuck read makes it return quickly.
    runtime->set_reader_close_wait_for_testing(std::chrono::milliseconds(20));
    start(640, 480);
    deliver({frame(), kind(SimDelivery::Stuck)});
    if (row.stop_first) ASSERT_EQ(dorix_stop(handle_), 0);

    std::atomic<bool> closed{false};
    // Close runs on its own thread so that a close which never returns can't hang the suite; the
    // handle is captured before handle_ is cleared.
    std::thread closer([&, h = handle_] {
      dorix_close(h);
      closed = true;
    });
    handle_ = nullptr;
    const bool returned = zenu::testing::Eventually([&] { return closed.load(); });
    // The counts are only checked if close returned while the read was still stuck.
    if (returned) {
      EXPECT_EQ(video().openReaders(), 1) << "the read is still stuck";
      EXPECT_EQ(runtime->readers_left_behind(), 1u);
      EXPECT_EQ(runtime->readers_left_behind_running(), 1u);
      EXPECT_EQ(scene_.camera().shutdowns(), 1u);
    }
    // Released before the join, so the join finishes even when close was waiting on the stuck
    // read.
    video().releaseStuck();
    closer.join();
    EXPECT_TRUE(returned) << "close waited for a read that ignores the shutdown";
    // The running count falls to zero once the released reader ends; the total left behind stays
    // at one.
    ASSERT_TRUE(zenu::testing::Eventually([&] { return runtime->readers_left_behind_running() == 0; }));
    EXPECT_EQ(video().openReaders(), 0);
    EXPECT_EQ(runtime->readers_left_behind(), 1u) << "the count keeps every reader left behind";
  }
}

TEST_F(Stream, ARestartWhileTheOldReaderHangsGetsItsOwnQueue) {
  start(640, 480);
  // The old reader stays blocked after the stop; the new stream must neither wait on it nor share
  // its queue, so its first frame is sequence 0.
  deliver({kind(SimDelivery::Hang)});
  ASSERT_EQ(dorix_stop(handle_), 0);
  start(640, 480);
  deliverFrames(1);
  DorixFrameInfo info{};
  ASSERT_EQ(read(info), static_cast<int32_t>(kBytes640)) << lastError(handle_);
  EXPECT_EQ(info.Sequence, 0u);
}

// Readers on several threads, stop and start, and register reads on one
// handle at once: every frame goes to one reader, nothing races (run under
// ThreadSanitizer too).
TEST_F(Stream, ConcurrentReadsStopsAndRegisterReads) {
  // A single 64x8 type keeps each frame at 1024 bytes, so twenty rounds of start and stop stay
  // cheap.
  install([](sim::SimStreamConfig& s) { s.types = {{64, 8}}; });
  constexpr int kRounds = 20;
  std::atomic<bool> done{false};
  std::atomic<uint64_t> frames{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      std::vector<uint8_t> buf(64 * 2 * 8);
      DorixFrameInfo info{};
      while (!done) {
        // A 5 ms time-out keeps each reader polling; between rounds the stream is stopped, so only
        // DORIX_E_STATE or DORIX_E_TIMEOUT may come back.
        int32_t r = dorix_read_frame(handle_, buf.data(), static_cast<uint32_t>(buf.size()), 5, &info);
        if (r > 0) {
          ++frames;
        } else {
          EXPECT_TRUE(r == DORIX_E_STATE || r == DORIX_E_TIMEOUT) << r;
        }
      }
    });
  }
  // Register reads run throughout the starts and stops and must succeed every time.
  threads.emplace_back([&] {
    uint8_t chip = 0;
    while (!done) EXPECT_EQ(dorix_asic_read(handle_, 0x101F, &chip), 0);
  });
  uint64_t delivered = 0;
  bool progress = true;
  // The rounds end early once a round makes no progress, and the failure is reported after the
  // threads are joined.
  for (int round = 0; round < kRounds && progress; ++round) {
    start(64, 8);
    const uint64_t before = frames.load();
    for (int i = 0; i < 5; ++i) video().deliver(frame());
    ASSERT_TRUE(video().waitIdle());
    delivered += 5;
    // Every round's frames reach the readers before the stop.
    progress = zenu::testing::Eventually([&] { return frames.load() > before; });
    ASSERT_EQ(dorix_stop(handle_), 0);
  }
  done = true;
  for (auto& t : threads) t.join();
  EXPECT_TRUE(progress) << "a round ended with no frame read";
  // Twenty rounds of five give 100 frames; frames still queued at a stop need not be read, so the
  // total may fall short, but never past what was delivered.
  EXPECT_LE(frames.load(), delivered) << "no frame is delivered twice";
}

}  // namespace
}  // namespace libdorix
