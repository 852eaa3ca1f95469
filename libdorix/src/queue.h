// A running stream: the bounded frame queue between the reader thread and the
// callers, and the state the stream shares with its reader thread.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "libdorix/src/camera.h"
#include "libdorix/src/error.h"

namespace libdorix {

inline constexpr uint32_t kQueueCapacity = 8;
inline constexpr uint32_t kTailHistory = 8;
inline constexpr std::size_t kTailBytes = 32768;

// Frames from the reader thread to the callers, at most kQueueCapacity; a full
// queue loses its oldest frame. Frame buffers circulate through a pool, so the
// steady state allocates nothing. Thread-safe; push is called by one thread.
class FrameQueue {
 public:
  FrameQueue(uint32_t width, uint32_t height, uint32_t skip);

  // Offers one frame: `height` rows of width × 2 bytes, `pitch` bytes apart
  // from `first_row` (a negative pitch walks upward in memory).
  void push(uint32_t width, uint32_t height, int32_t pitch, const uint8_t* first_row,
            int64_t timestamp_ns);
  // Records the failure that ends the stream; only the first one counts.
  void fail(LibraryError error);
  // The oldest frame copied to `buffer`, else the recorded failure, else a wait
  // until `deadline` (none: no limit).
  LibResult<FrameInfo> read(std::span<uint8_t> buffer,
                            std::optional<std::chrono::steady_clock::time_point> deadline);

  uint32_t width() const { return width_; }
  uint32_t height() const { return height_; }

 private:
  struct Frame {
    std::vector<uint8_t> bytes;
    uint64_t sequence = 0;
    int64_t timestamp_ns = 0;
    uint32_t stale = 0;
  };

  const uint32_t width_, height_, skip_;
  const std::size_t frame_bytes_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::array<Frame, kQueueCapacity> ring_;  // frames_ slots from head_, oldest first
  uint32_t head_ = 0, count_ = 0;
  std::vector<std::vector<uint8_t>> pool_;   // last in, first out
  std::vector<std::vector<uint8_t>> tails_;  // oldest first; out of the queue while push copies
  std::optional<LibraryError> failure_;
  uint64_t arrivals_ = 0;
  uint64_t dropped_ = 0;
};

// The largest number of equal 16-bit words at the end of `frame` and of any
// tail, compared backwards (the stale measure of a torn transfer).
uint32_t stale_samples(std::span<const uint8_t> frame, std::span<const std::vector<uint8_t>> tails);

// What a stream shares with its reader thread: the queue, the stop flag and the
// reader's exit message.
class StreamState {
 public:
  StreamState(uint32_t width, uint32_t height, uint32_t skip) : queue(width, height, skip) {}

  FrameQueue queue;
  std::atomic<bool> stop{false};

  // True when the reader had been left behind by a close.
  bool markExited();
  // True when the reader ended within `limit`.
  bool waitExited(std::chrono::milliseconds limit);
  // True when the reader ended by `deadline`; otherwise it is marked as left
  // behind, counted in `runtime` (its exit counts it off) and false is returned.
  bool waitExitedOrLeaveBehind(std::chrono::steady_clock::time_point deadline, Runtime& runtime);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool exited_ = false;
  bool left_behind_ = false;
};

// The stream slot's content: the shared state and the reader thread, which is
// joined once it has left the platform's read, or, when it is still inside it
// after close's wait, detached: it owns the runtime, its source reader and the
// state, so nothing it uses is freed under it.
struct Stream {
  std::shared_ptr<StreamState> state;
  std::thread reader;
};

}  // namespace libdorix
