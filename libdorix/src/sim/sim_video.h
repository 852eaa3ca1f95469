// The simulated camera's video stream: the native media types it offers and
// the samples a source reader reads. Frames come paced in real time (15 fps at
// 1280×960, 45 fps at 640×480) or, for tests, only when delivered, each with
// its faults. A read blocks until a frame, a shutdown or an unplug; with manual
// delivery an idle read also returns empty after a short tick, as a stream
// tick does, unless a hang was delivered. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "libdorix/src/platform.h"
#include "libdorix/src/sim/raw_frames.h"

namespace libdorix::sim {

using platform::HResult;

inline constexpr HResult kShutdownHr = 0xC00D3E85;    // MF_E_SHUTDOWN
inline constexpr HResult kInvalidatedHr = 0xC00D3EA2;  // the video device was unplugged

struct SimNativeType {
  uint32_t width = 0, height = 0;
  bool yuy2 = true;
  HResult size_hr = 0;
  HResult subtype_hr = 0;
};

// One answer to the next sample read, with the faults of its buffer. A hang
// blocks the read until its media source shuts down; a stuck read, a driver
// that ignores the shutdown, blocks until releaseStuck; a throw stands for a
// fault in the system's code.
struct SimDelivery {
  enum Kind { Frame, NullSample, Flags, Failure, Hang, Stuck, Throw } kind = Frame;
  uint32_t flags = 0;  // Flags
  HResult hr = 0;      // Failure
  std::optional<int64_t> timestamp;  // 100-ns units; default: the frame's place × the period
  std::vector<uint8_t> bytes;        // the frame's rows (width × 2 each); default: synthesised
  bool torn = false;                 // the last third keeps the previous frame's bytes
  int32_t pitch = 0;                 // row distance in memory; 0: rows back to back; < 0: bottom-up
  std::optional<int32_t> lock2d_pitch;    // the pitch the 2-D lock reports, if not the real one
  std::optional<uint32_t> lock2d_length;  // the length the 2-D lock reports
  std::optional<uint32_t> length;         // the plain lock's current length
  bool no_2d = false;
  HResult lock2d_hr = 0, lock_hr = 0, convert_hr = 0;
  bool convert_null = false;
};

// A sample's memory as the buffer locks show it.
struct SimFrameData {
  std::vector<uint8_t> memory;
  std::size_t first_row = 0;  // offset of row 0
  int32_t pitch = 0;
  SimDelivery faults;
};

struct SimStreamConfig {
  std::vector<SimNativeType> types = {{640, 480}, {1280, 960}};
  HResult reader_hr = 0;
  platform::ReaderStep reader_step = platform::ReaderStep::CreateReader;
  bool reader_null = false;
  HResult native_type_hr = 0;
  HResult set_type_hr = 0;
  bool manual = false;
  std::chrono::milliseconds idle_tick{5};
  FrameScene scene;  // what the paced stream shows
  // Recorded raw frames streamed in a loop instead of the scene's, in the mode
  // whose frame size they have.
  std::vector<std::vector<uint8_t>> replay;
};

class SimVideo {
 public:
  explicit SimVideo(SimStreamConfig config);

  const SimStreamConfig& config() const { return config_; }

  // The media sources' and source readers' side. Each media source has its own
  // number; its shutdown ends the reads of its readers.
  uint64_t sourceOpened();
  void readerOpened();
  void readerClosed();
  void select(uint32_t width, uint32_t height);
  HResult read(uint64_t source, uint32_t& flags, int64_t& timestamp, std::optional<SimFrameData>& frame);
  void shutdown(uint64_t source);

  // Control.
  void deliver(SimDelivery delivery);
  // Waits until every delivery was taken and a reader is back in a read (or
  // every open reader hangs); false after `limit`.
  bool waitIdle(std::chrono::milliseconds limit = std::chrono::seconds(60));
  // Waits until every open reader hangs (or none is open): a stopped stream's
  // reader may still be in its last read and would take the next deliveries.
  bool waitReadersGone(std::chrono::milliseconds limit = std::chrono::seconds(60));
  void placeBox(SimBox box);
  void removeBox();
  // A box in table coordinates in place of any box there was; none: a bare table.
  void setBox(std::optional<TableBox> box);
  // Lets every stuck read return (with the shutdown's failure).
  void releaseStuck();
  void unplug();
  void replug();
  bool unplugged() const;
  void tearNext();
  void setPaused(bool paused);
  int openReaders() const;
  // The sensor's integration register as last written: the frames made from
  // then on show its return.
  void setIntegration(int value);

 private:
  SimFrameData makeFrame(const SimDelivery& delivery, int64_t timestamp);
  // Changes the scene once its frames are made: until then the stream goes on
  // showing the old one, as a camera does, instead of pausing.
  void changeScene(const std::function<void(FrameScene&)>& change);

  const SimStreamConfig config_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<SimDelivery> deliveries_;
  FrameScene scene_;
  uint32_t width_ = 0, height_ = 0;
  uint64_t made_ = 0;
  uint64_t sources_ = 0;
  std::set<uint64_t> shut_down_;
  std::vector<uint8_t> previous_;
  std::chrono::steady_clock::time_point started_, next_due_;
  int readers_ = 0, waiting_ = 0, hung_ = 0;
  bool unplugged_ = false, tear_next_ = false, paused_ = false, stuck_released_ = false;
};

}  // namespace libdorix::sim
