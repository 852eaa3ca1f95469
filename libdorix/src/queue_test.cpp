// The frame queue on its own: the stale measure, the size check, failures
// after queued frames, and a waiting read woken by a failure.
#include "libdorix/src/queue.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <vector>

namespace libdorix {
namespace {

// 128 × 128 frames: exactly one 32,768-byte tail.
constexpr uint32_t kW = 128, kH = 128, kRow = kW * 2, kBytes = kRow * kH;

// Byte i is seed × 31 + i × 13 + i / 97, truncated to 8 bits. Since 31 is odd, seeds 1 to 9 differ
// at every byte, so frames of different seeds share no equal word at the end.
std::vector<uint8_t> frameOf(uint8_t seed) {
  std::vector<uint8_t> f(kBytes);
  for (std::size_t i = 0; i < f.size(); ++i) f[i] = static_cast<uint8_t>(seed * 31 + i * 13 + i / 97);
  return f;
}

// A pitch of exactly one row means contiguous rows; every frame gets timestamp 0.
void push(FrameQueue& q, const std::vector<uint8_t>& f) { q.push(kW, kH, kRow, f.data(), 0); }

// A deadline of now means no wait, so a frame or failure must already be queued. A failed read
// becomes a test failure and yields a default FrameInfo.
FrameInfo readOne(FrameQueue& q) {
  std::vector<uint8_t> buf(kBytes);
  auto got = q.read(buf, std::chrono::steady_clock::now());
  EXPECT_TRUE(got.has_value()) << (got ? "" : got.error().message);
  return got.value_or(FrameInfo{});
}

using Frames = std::vector<std::vector<uint8_t>>;

struct StaleCase {
  const char* name;
  std::function<Frames()> frames;  // the last one is measured
  uint32_t stale;
};

// 16384 is a whole 128 × 128 frame in 16-bit words. The history keeps eight tails, so the frame
// eight back still matches and the one nine back does not. One differing last word gives 0, since
// counting starts at the end. In the torn case 2000 bytes give 1000 words. In the last case 600
// bytes from b give 300, against 0 for a.
TEST(FrameQueue, StaleMeasureCountsEqualWordsAtTheEnd) {
  const StaleCase rows[] = {
      {"first frame", [] { return Frames{frameOf(1)}; }, 0},
      {"same as the previous frame", [] { return Frames{frameOf(1), frameOf(1)}; }, 16384},
      {"same as the frame eight back", [] {
         Frames v{frameOf(1)};
         for (uint8_t i = 2; i <= 8; ++i) v.push_back(frameOf(i));
         v.push_back(frameOf(1));
         return v;
       }, 16384},
      {"same as the frame nine back: forgotten", [] {
         Frames v{frameOf(1)};
         for (uint8_t i = 2; i <= 9; ++i) v.push_back(frameOf(i));
         v.push_back(frameOf(1));
         return v;
       }, 0},
      {"last word differs from every earlier frame", [] {
         Frames v;
         for (uint8_t i = 1; i <= 8; ++i) v.push_back(frameOf(1));
         auto last = frameOf(1);
         last.back() ^= 0xFF;
         v.push_back(last);
         return v;
       }, 0},
      {"torn: the last 1000 words kept from the previous frame", [] {
         auto prev = frameOf(1), torn = frameOf(2);
         std::copy(prev.end() - 2000, prev.end(), torn.end() - 2000);
         return Frames{prev, torn};
       }, 1000},
      {"the largest count over the history", [] {
         auto a = frameOf(1), b = frameOf(2), torn = frameOf(3);
         std::copy(b.end() - 600, b.end(), torn.end() - 600);
         return Frames{a, b, torn};
       }, 300},
  };
  // Each row gets a fresh queue, so no history carries over. Each frame is read right after its
  // push, so the queue never drops one.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FrameQueue q(kW, kH, 0);
    FrameInfo last{};
    for (const auto& f : row.frames()) {
      push(q, f);
      last = readOne(q);
    }
    EXPECT_EQ(last.StaleSamples, row.stale);
  }
}

TEST(FrameQueue, StaleMeasureOfShortFramesComparesWholeWords) {
  std::vector<uint8_t> tail = {1, 2, 3, 4, 5};
  std::vector<uint8_t> frame = {9, 2, 3, 4, 5};
  // Words are aligned to the end: (4,5) and (2,3) match, and the lone first byte forms no word, so
  // the count is 2. An empty history gives 0.
  EXPECT_EQ(stale_samples(frame, Frames{tail}), 2u);
  EXPECT_EQ(stale_samples(frame, {}), 0u);
}

TEST(FrameQueue, FrameOfAnotherSizeEndsTheStreamAfterTheQueuedFrames) {
  FrameQueue q(kW, kH, 0);
  auto f = frameOf(1);
  push(q, f);
  // Two rows short, so this fails the stream. The frame queued before it is still delivered first,
  // with Sequence 0, and only then the failure.
  q.push(kW, kH - 2, kRow, f.data(), 0);
  push(q, f);  // ignored: the stream has failed
  EXPECT_EQ(readOne(q).Sequence, 0u);
  std::vector<uint8_t> buf(kBytes);
  auto failed = q.read(buf, std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), (LibraryError{ErrorKind::Format, "camera delivered 128x126 instead of 128x128"}));
}

TEST(FrameQueue, PitchBelowARowIsAFailureButANegativePitchIsNot) {
  auto f = frameOf(1);
  FrameQueue q(kW, kH, 0);
  // first_row points at the last row in memory, and the negative pitch walks upward. Buffer row r
  // therefore holds source row kH − 1 − r, as the loop checks.
  q.push(kW, kH, -static_cast<int32_t>(kRow), f.data() + (kH - 1) * kRow, 0);
  std::vector<uint8_t> buf(kBytes);
  ASSERT_TRUE(q.read(buf, std::nullopt));
  for (uint32_t r = 0; r < kH; ++r) {
    ASSERT_TRUE(std::equal(buf.begin() + r * kRow, buf.begin() + (r + 1) * kRow, f.begin() + (kH - 1 - r) * kRow));
  }
  // A pitch two bytes short of a row fails with the same message text even though the sizes match.
  q.push(kW, kH, kRow - 2, f.data(), 0);
  auto failed = q.read(buf, std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "camera delivered 128x128 instead of 128x128");
}

TEST(FrameQueue, NullFramesAndSkippedFramesAreCountedNotDelivered) {
  FrameQueue q(kW, kH, 2);
  auto f = frameOf(1);
  // Sequence counts every arrival. The null frame is arrival 0 and the first real frame, arrival
  // 1, is skipped, so skip 2 delivers arrival 2 first.
  q.push(kW, kH, kRow, nullptr, 0);
  push(q, f);
  push(q, f);
  EXPECT_EQ(readOne(q).Sequence, 2u);
}

TEST(FrameQueue, OnlyTheFirstFailureCountsAndAWaitingReadWakes) {
  FrameQueue q(kW, kH, 0);
  LibResult<FrameInfo> got = FrameInfo{};
  // The read may start before or after fail runs; either way it must end with the failure.
  std::thread reader([&] {
    std::vector<uint8_t> buf(kBytes);
    got = q.read(buf, std::nullopt);
  });
  q.fail({ErrorKind::State, "stream stopped"});
  q.fail({ErrorKind::Io, "later"});
  reader.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "stream stopped");
}

}  // namespace
}  // namespace libdorix
