/*
 * Runs camera streaming from the platform's source reader into a bounded frame queue.
 * Camera::start checks the size, builds a reader, picks the native YUY2 type of exactly that size,
 * selects only the first video stream and hands the reader to a dedicated thread. That thread's
 * ReaderLoop locks each sample's buffer, as 2-D when usable and otherwise as plain memory, and
 * copies it into the FrameQueue inside the StreamState it shares with the Camera. The queue is a
 * fixed ring that evicts the oldest frame when full, recycles frame storage through a pool, and
 * keeps one sticky failure that read returns only once the ring is empty. stop sets the stop flag,
 * waits a bounded time, fails the queue, and either joins the thread or parks it in lingering_ for
 * a later start or close to collect.
 */
#include "libdorix/src/queue.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <system_error>

namespace libdorix {
namespace {

constexpr const char* kReaderThreadName = "dorix-mf-reader";

std::string sizeText(uint32_t width, uint32_t height) {
  return std::to_string(width) + "x" + std::to_string(height);
}

// The sample time in nanoseconds, saturated at the int64 limits.
int64_t toNanoseconds(int64_t hundreds) {
  // The bound is checked before multiplying so the product never overflows; a value above
  // INT64_MAX / 100 (92233720368547758) yields INT64_MAX.
  if (hundreds > INT64_MAX / 100) return INT64_MAX;
  if (hundreds < INT64_MIN / 100) return INT64_MIN;
  return hundreds * 100;
}

// Releases a buffer lock on every way out, including a throwing push.
template <class Unlock>
class LockRelease {
 public:
  explicit LockRelease(Unlock unlock) : unlock_(std::move(unlock)) {}
  ~LockRelease() { unlock_(); }
  // Copying is deleted so the unlock runs exactly once, from the one object that owns it.
  LockRelease(const LockRelease&) = delete;
  LockRelease& operator=(const LockRelease&) = delete;

 private:
  Unlock unlock_;
};

// Every row of a 2-D lock lies inside the locked memory.
bool rowsInside(const uint8_t* first_row, int32_t pitch, const uint8_t* start, uint32_t length,
                uint32_t row_bytes, uint32_t height) {
  // The first row must lie at or after the start of the lock and no more than length bytes past
  // it. Its offset, plus the rows reached by stepping (height - 1) pitches up or down, bounds the
  // touched bytes. Example, bottom-up: pitch -1280, height 480, row_bytes 1280, first row at
  // 613120 gives span -613120, lowest 0, end 614400, so the lock must be at least 614400 bytes.
  const auto row_address = reinterpret_cast<uintptr_t>(first_row), base = reinterpret_cast<uintptr_t>(start);
  if (!start || row_address < base || row_address - base > length) return false;
  const auto first = static_cast<int64_t>(row_address - base);
  // Height is at least 2 here, because start rejects zero and odd sizes, so height - 1 cannot
  // wrap.
  const int64_t span = static_cast<int64_t>(height - 1) * pitch;
  const int64_t lowest = first + std::min<int64_t>(0, span);
  const int64_t end = first + std::max<int64_t>(0, span) + row_bytes;
  return lowest >= 0 && end <= static_cast<int64_t>(length);
}

class ReaderLoop {
 public:
  // row_bytes_ is two bytes per YUY2 pixel, and expected_ is a tightly packed frame: 640x480 gives
  // 1280 and 614400.
  ReaderLoop(Runtime& runtime, platform::SourceReader& reader, StreamState& state)
      : runtime_(runtime), reader_(reader), state_(state), queue_(state.queue),
        row_bytes_(queue_.width() * 2), expected_(static_cast<uint64_t>(row_bytes_) * queue_.height()) {}

  void run() {
    // A failure here goes into the queue, so the next read_frame returns it instead of waiting.
    if (auto started = runtime_.ensure_media_foundation(); !started) return queue_.fail(started.error());
    // ReadSample blocks, so the stop flag only takes effect once a read returns. That is why stop
    // waits only a bounded time, and why the flag is checked again before delivering, so that a
    // sample arriving after stop is never queued.
    while (!state_.stop.load()) {
      uint32_t flags = 0;
      int64_t timestamp = 0;
      std::unique_ptr<platform::Sample> sample;
      if (auto hr = reader_.ReadSample(flags, timestamp, sample); hresult::Failed(hr)) {
        return queue_.fail(from_hresult("IMFSourceReader::ReadSample", hr));
      }
      if (flags & platform::kStreamFlagError) {
        return queue_.fail({ErrorKind::Io, "the camera stream reported an error"});
      }
      if (flags & platform::kStreamFlagEndOfStream) {
        return queue_.fail({ErrorKind::Disconnected, "the camera stream ended"});
      }
      // A read may return without a sample, and that is not an error.
      if (!sample) continue;
      if (state_.stop.load()) return;
      if (!deliver(*sample, toNanoseconds(timestamp))) return;
    }
  }

 private:
  // False when the stream failed.
  bool deliver(platform::Sample& sample, int64_t timestamp_ns) {
    std::unique_ptr<platform::MediaBuffer> buffer;
    if (auto hr = sample.ConvertToContiguousBuffer(buffer); hresult::Failed(hr)) {
      queue_.fail(from_hresult("IMFSample::ConvertToContiguousBuffer", hr));
      return false;
    }
    if (!buffer) {
      queue_.fail(no_object("ConvertToContiguousBuffer"));
      return false;
    }
    // False from the 2-D path means only that it was not usable; the plain lock then gets its
    // turn, and only the plain path ends the stream.
    if (pushTwoDimensional(*buffer, timestamp_ns)) return true;
    return pushPlain(*buffer, timestamp_ns);
  }

  // The 2-D lock, when it offers a usable pitch and every row lies inside the
  // locked memory (a short buffer would otherwise be read out of bounds).
  bool pushTwoDimensional(platform::MediaBuffer& buffer, int64_t timestamp_ns) {
    const uint8_t* first_row = nullptr;
    const uint8_t* start = nullptr;
    int32_t pitch = 0;
    uint32_t length = 0;
    if (hresult::Failed(buffer.Lock2D(first_row, pitch, start, length))) return false;
    LockRelease release([&] { buffer.Unlock2D(); });
    const uint32_t height = queue_.height();
    // A non-negative pitch shorter than one row would make rows overlap. Negative, bottom-up
    // pitches go on to the bounds check.
    if (pitch >= 0 && static_cast<uint32_t>(pitch) < row_bytes_) return false;
    // With a null first row the bounds check is skipped: push counts it as an arrival but queues
    // nothing.
    if (first_row && !rowsInside(first_row, pitch, start, length, row_bytes_, height)) return false;
    // push copies the rows while the lock is still held; release unlocks only when this function
    // returns.
    queue_.push(queue_.width(), height, pitch, first_row, timestamp_ns);
    return true;
  }

  bool pushPlain(platform::MediaBuffer& buffer, int64_t timestamp_ns) {
    const uint8_t* data = nullptr;
    uint32_t length = 0;
    if (auto hr = buffer.Lock(data, length); hresult::Failed(hr)) {
      queue_.fail(from_hresult("IMFMediaBuffer::Lock", hr));
      return false;
    }
    LockRelease release([&] { buffer.Unlock(); });
    // The plain lock has no pitch, so only an exactly packed length is accepted. Anything else
    // ends the stream, for example "frame of 600000 bytes, expected 614400 for 640x480".
    if (length != expected_) {
      queue_.fail({ErrorKind::Format, "frame of " + std::to_string(length) + " bytes, expected " +
                                          std::to_string(expected_) + " for " +
                                          sizeText(queue_.width(), queue_.height())});
      return false;
    }
    queue_.push(queue_.width(), queue_.height(), static_cast<int32_t>(row_bytes_), data, timestamp_ns);
    return true;
  }

  Runtime& runtime_;
  platform::SourceReader& reader_;
  StreamState& state_;
  FrameQueue& queue_;
  const uint32_t row_bytes_;
  const uint64_t expected_;
};

// The reader thread. It sits outside the exports' catch-all, so anything
// thrown here (a failed frame allocation) ends the stream instead of the
// process.
void readerMain(std::shared_ptr<Runtime> runtime, std::unique_ptr<platform::SourceReader> reader,
                std::shared_ptr<StreamState> state) {
  platform::NameCurrentThread(kReaderThreadName);
  // Nothing may leave a thread function, since std::thread would then terminate the process. The
  // inner try exists because fail itself could throw.
  try {
    ReaderLoop(*runtime, *reader, *state).run();
  } catch (...) {
    try {
      state->queue.fail({ErrorKind::Io, "internal error (panic)"});
    } catch (...) {
    }
  }
  // The reader is destroyed before the exit is marked, so whoever sees the exit knows the platform
  // reader is already gone.
  reader.reset();
  // markExited returns true only when joinLingeringReaders had already given up on this thread;
  // the runtime then counts that left-behind reader as ended.
  if (state->markExited()) runtime->note_left_behind_reader_ended();
}

const char* readerStepContext(platform::ReaderStep step) {
  switch (step) {
    case platform::ReaderStep::CreateAttributes:
      return "MFCreateAttributes";
    case platform::ReaderStep::DisableConverters:
      return "IMFAttributes::SetUINT32";
    case platform::ReaderStep::CreateReader:
      return "MFCreateSourceReaderFromMediaSource";
  }
  // Reached only for a step value outside the enumeration.
  return "MFCreateSourceReaderFromMediaSource";
}

// Walks the first video stream's native types for YUY2 of exactly this size.
LibResult<std::unique_ptr<platform::MediaType>> findType(platform::SourceReader& reader, uint32_t width,
                                                        uint32_t height) {
  std::string offers;
  // The loop ends only on kNoMoreTypes, a failure or a match. Every type seen is listed for the
  // error text, for example "camera does not offer 1280x960 YUY2 (offers: 640x480, 320x240 (not
  // YUY2))".
  for (uint32_t index = 0;; ++index) {
    std::unique_ptr<platform::MediaType> type;
    auto hr = reader.GetNativeMediaType(index, type);
    if (hr == platform::kNoMoreTypes) break;
    if (hresult::Failed(hr)) return Fail(from_hresult("IMFSourceReader::GetNativeMediaType", hr));
    if (!type) return Fail(no_object("GetNativeMediaType"));
    uint64_t packed = 0;
    // A type with no readable frame size is listed as 0x0 and so never matches, because start
    // rejects a zero size.
    if (hresult::Failed(type->FrameSize(packed))) packed = 0;
    const auto w = static_cast<uint32_t>(packed >> 32), h = static_cast<uint32_t>(packed);
    platform::Guid subtype;
    const bool yuy2 = !hresult::Failed(type->Subtype(subtype)) && subtype == platform::kVideoFormatYuy2;
    if (!offers.empty()) offers += ", ";
    offers += sizeText(w, h);
    if (!yuy2) offers += " (not YUY2)";
    if (yuy2 && w == width && h == height) return type;
  }
  return Fail(ErrorKind::Format,
              "camera does not offer " + sizeText(width, height) + " YUY2 (offers: " + offers + ")");
}

}  // namespace

// frame_bytes_ is width * 2 * height computed in size_t. The pool reserves room for twice the
// ring's capacity in spare buffers.
FrameQueue::FrameQueue(uint32_t width, uint32_t height, uint32_t skip)
    : width_(width), height_(height), skip_(skip),
      frame_bytes_(static_cast<std::size_t>(width) * 2 * height) {
  pool_.reserve(2 * kQueueCapacity);
  tails_.reserve(kTailHistory);
}

// There are two locked phases with the row copy between them, so read and fail are never blocked
// behind a frame copy. The first phase counts the arrival, skips and checks the frame, and takes a
// pooled buffer and the tail history. The second returns the history and appends the frame to the
// ring.
void FrameQueue::push(uint32_t width, uint32_t height, int32_t pitch, const uint8_t* first_row,
                      int64_t timestamp_ns) {
  std::vector<uint8_t> bytes;
  std::vector<std::vector<uint8_t>> tails;
  uint64_t sequence = 0;
  {
    std::lock_guard lock(mu_);
    if (failure_) return;
    // Sequence numbers count every arrival, skipped ones included: with skip 3, the first
    // delivered frame has sequence 3.
    sequence = arrivals_++;
    if (!first_row || sequence < skip_) return;
    // The cast turns a negative pitch into a large value, so only a positive pitch shorter than
    // one row fails here. A size mismatch becomes the sticky failure and wakes every waiter.
    if (width != width_ || height != height_ || static_cast<uint32_t>(pitch) < width_ * 2) {
      failure_ = LibraryError{ErrorKind::Format, "camera delivered " + sizeText(width, height) +
                                                     " instead of " + sizeText(width_, height_)};
      cv_.notify_all();
      return;
    }
    if (!pool_.empty()) {
      bytes = std::move(pool_.back());
      pool_.pop_back();
    }
    // The history is moved out for the copy and moved back in the second phase, so its vectors
    // keep their storage.
    tails = std::move(tails_);
  }

  const std::size_t row_bytes = static_cast<std::size_t>(width_) * 2;
  bytes.resize(frame_bytes_);
  for (uint32_t row = 0; row < height_; ++row) {
    // row * pitch is computed in ptrdiff_t, so a negative pitch steps backwards from first_row.
    std::memcpy(bytes.data() + row * row_bytes, first_row + static_cast<std::ptrdiff_t>(row) * pitch, row_bytes);
  }
  // Stale samples are measured against the earlier frames' tails, before this frame's tail joins
  // the history.
  const uint32_t stale = stale_samples(bytes, tails);
  const std::size_t tail = std::min(frame_bytes_, kTailBytes);
  if (tails.size() == kTailHistory) {
    std::rotate(tails.begin(), tails.begin() + 1, tails.end());  // the oldest's storage is reused
    tails.back().assign(bytes.end() - static_cast<std::ptrdiff_t>(tail), bytes.end());
  } else {
    tails.emplace_back(bytes.end() - static_cast<std::ptrdiff_t>(tail), bytes.end());
  }

  std::lock_guard lock(mu_);
  tails_ = std::move(tails);
  // A failure set between the two phases, such as stop's, discards the frame and returns its
  // buffer to the pool.
  if (failure_) {
    // Stopped or failed while copying: the frame is not delivered.
    pool_.push_back(std::move(bytes));
    return;
  }
  // A full ring evicts its oldest frame into the pool. dropped_ is never reset, so each later
  // FrameInfo reports the running total.
  if (count_ == kQueueCapacity) {
    pool_.push_back(std::move(ring_[head_].bytes));
    head_ = (head_ + 1) % kQueueCapacity;
    --count_;
    ++dropped_;
  }
  ring_[(head_ + count_) % kQueueCapacity] = Frame{std::move(bytes), sequence, timestamp_ns, stale};
  ++count_;
  cv_.notify_one();
}

void FrameQueue::fail(LibraryError error) {
  std::lock_guard lock(mu_);
  // The first failure wins: stop's "stream stopped" does not hide an earlier stream error.
  // notify_all wakes every waiting read.
  if (!failure_) failure_ = std::move(error);
  cv_.notify_all();
}

// The oldest frame is returned first, and queued frames are still returned after a failure. A
// buffer that is too small fails with Argument and leaves the frame queued. The copy is made with
// the lock released, and the bytes then go back to the pool.
LibResult<FrameInfo> FrameQueue::read(std::span<uint8_t> buffer,
                                      std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (count_ > 0) {
      Frame& oldest = ring_[head_];
      if (oldest.bytes.size() > buffer.size()) {
        return Fail(ErrorKind::Argument, "frame needs " + std::to_string(oldest.bytes.size()) +
                                             " bytes, buffer has " + std::to_string(buffer.size()));
      }
      Frame frame = std::move(oldest);
      head_ = (head_ + 1) % kQueueCapacity;
      --count_;
      FrameInfo info{frame.sequence, frame.timestamp_ns, width_, height_,
                     static_cast<uint32_t>(frame.bytes.size()), frame.stale, dropped_};
      lock.unlock();
      std::memcpy(buffer.data(), frame.bytes.data(), frame.bytes.size());
      lock.lock();
      pool_.push_back(std::move(frame.bytes));
      return info;
    }
    // The stored failure is reported only once the ring is empty. A wake-up without a frame loops
    // back; a deadline of now or earlier gives Timeout after one look at the ring.
    if (failure_) return Fail(*failure_);
    if (!deadline) {
      cv_.wait(lock);
    } else if (std::chrono::steady_clock::now() >= *deadline) {
      return Fail(ErrorKind::Timeout, "no frame within the timeout");
    } else {
      cv_.wait_until(lock, *deadline);
    }
  }
}

// For each tail, counts the two-byte words that match going backwards from the end of the frame
// and the end of the tail, up to the shorter of the two rounded down to an even length, and
// returns the largest count. Example: if the last two words match and the third differs, that tail
// gives 2.
uint32_t stale_samples(std::span<const uint8_t> frame, std::span<const std::vector<uint8_t>> tails) {
  uint32_t best = 0;
  for (const auto& tail : tails) {
    std::size_t m = std::min(tail.size(), frame.size());
    m -= m % 2;
    const uint8_t* a = frame.data() + frame.size();
    const uint8_t* b = tail.data() + tail.size();
    std::size_t words = 0;
    while (words < m / 2 && std::memcmp(a - 2 * (words + 1), b - 2 * (words + 1), 2) == 0) ++words;
    best = std::max(best, static_cast<uint32_t>(words));
  }
  return best;
}

// left_behind_ is read under the same lock that waitExitedOrLeaveBehind sets it under, so both
// sides agree on which happened first.
bool StreamState::markExited() {
  std::lock_guard lock(mu_);
  exited_ = true;
  cv_.notify_all();
  return left_behind_;
}

bool StreamState::waitExited(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return exited_; });
}

bool StreamState::waitExitedOrLeaveBehind(std::chrono::steady_clock::time_point deadline, Runtime& runtime) {
  std::unique_lock lock(mu_);
  if (cv_.wait_until(lock, deadline, [&] { return exited_; })) return true;
  // Counted under the lock, before the reader's exit can count it off.
  left_behind_ = true;
  runtime.note_reader_left_behind();
  return false;
}

// stream_lock_ is held throughout, so two concurrent starts cannot both create a stream. The size
// is checked before any device work: 1279x960 fails, as does any size where width * 2 * height
// exceeds INT32_MAX.
Status Camera::start(uint32_t width, uint32_t height, uint32_t skip) {
  std::lock_guard lock(stream_lock_);
  if (stream_) return Fail(ErrorKind::State, "stream already running");
  // The byte count must also fit the signed result of a frame read.
  if (width == 0 || height == 0 || width % 2 != 0 || height % 2 != 0 ||
      static_cast<uint64_t>(width) * 2 * height > INT32_MAX) {
    return Fail(ErrorKind::Argument, "bad frame size " + sizeText(width, height));
  }
  auto state = std::make_shared<StreamState>(width, height, skip);
  if (auto started = runtime_->ensure_media_foundation(); !started) return started;
  if (!source_) return Fail(ErrorKind::State, "camera closed");

  std::unique_ptr<platform::SourceReader> reader;
  if (auto made = source_->CreateSourceReader(reader); hresult::Failed(made.hr)) {
    return Fail(from_hresult(readerStepContext(made.step), made.hr));
  }
  if (!reader) return Fail(no_object("MFCreateSourceReaderFromMediaSource"));
  auto type = findType(*reader, width, height);
  if (!type) return Fail(type.error());
  // Deselecting everything first and then selecting the first video stream leaves exactly that one
  // stream selected; the reverse order would leave none.
  if (auto hr = reader->SetStreamSelection(platform::Streams::All, false); hresult::Failed(hr)) {
    return Fail(from_hresult("IMFSourceReader::SetStreamSelection", hr));
  }
  if (auto hr = reader->SetStreamSelection(platform::Streams::FirstVideo, true); hresult::Failed(hr)) {
    return Fail(from_hresult("IMFSourceReader::SetStreamSelection", hr));
  }
  if (auto hr = reader->SetCurrentMediaType(**type); hresult::Failed(hr)) {
    return Fail(from_hresult("IMFSourceReader::SetCurrentMediaType", hr));
  }
  type->reset();

  // This runs while stream_lock_ is held, which reapEndedReaders relies on to touch lingering_.
  reapEndedReaders();
  auto stream = std::make_unique<Stream>();
  stream->state = state;
  try {
    // The thread owns the reader and holds its own shares of the runtime and the state, so they
    // outlive a detached thread.
    stream->reader = std::thread(readerMain, runtime_, std::move(reader), std::move(state));
  } catch (const std::system_error& e) {
    return Fail(ErrorKind::Io, std::string("cannot start the reader thread: ") + e.code().message());
  }
  stream_ = std::move(stream);
  return {};
}

// The state is taken under the lock and the wait happens without it, so stop can run during a wait
// and wakes that wait by failing the queue. With no timeout the wait has no limit; a timeout of 0
// gives one look at the ring.
LibResult<FrameInfo> Camera::read_frame(std::span<uint8_t> buffer, std::optional<uint32_t> timeout_ms) {
  std::shared_ptr<StreamState> state;
  {
    std::lock_guard lock(stream_lock_);
    if (!stream_) return Fail(ErrorKind::State, "stream not running");
    state = stream_->state;
  }
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (timeout_ms) deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(*timeout_ms);
  return state->queue.read(buffer, deadline);
}

void Camera::stop() {
  std::unique_ptr<Stream> stream;
  {
    std::lock_guard lock(stream_lock_);
    // Taking stream_ out first means a repeated stop, or a stop with no stream, returns at once,
    // and new reads see "stream not running".
    stream = std::move(stream_);
  }
  if (!stream) return;
  stream->state->stop.store(true);
  const bool ended = stream->state->waitExited(runtime_->stream_stop_wait());
  // This is set after the wait, and it also makes a push that is mid-copy discard its frame.
  stream->state->queue.fail({ErrorKind::State, "stream stopped"});
  if (ended) {
    stream->reader.join();
    return;
  }
  // The reader is still inside the platform's read: it keeps its share of the
  // state and is joined once it has left (at the latest when close shuts the
  // media source down).
  std::lock_guard lock(stream_lock_);
  lingering_.push_back(std::move(stream));
}

// The 0 ms wait is a poll: only threads that have already exited are joined.
void Camera::reapEndedReaders() {
  for (auto it = lingering_.begin(); it != lingering_.end();) {
    if ((*it)->state->waitExited(std::chrono::milliseconds(0))) {
      (*it)->reader.join();
      it = lingering_.erase(it);
    } else {
      ++it;
    }
  }
}

void Camera::joinLingeringReaders() {
  std::vector<std::unique_ptr<Stream>> lingering;
  {
    std::lock_guard lock(stream_lock_);
    // Swapping under the lock and waiting outside it keeps start, read_frame and stop from
    // blocking behind the waits.
    lingering.swap(lingering_);
  }
  // One limit for all of them: the source is shut down, so a reader that is
  // still in its read by then may never come back.
  const auto deadline = std::chrono::steady_clock::now() + runtime_->reader_close_wait();
  for (auto& stream : lingering) {
    if (stream->state->waitExitedOrLeaveBehind(deadline, *runtime_)) {
      stream->reader.join();
    } else {
      // A detached reader keeps its shares of the runtime and the state, and its own exit marks
      // the left-behind count as ended.
      stream->reader.detach();
    }
  }
}

}  // namespace libdorix
