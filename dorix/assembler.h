// Cycle assembly: raw frames arrive one by one with their sequence numbers; the
// Assembler detects sequence breaks and torn frames (whose end was never
// refreshed by the transfer and still holds an earlier frame's samples), repairs
// a torn frame against the same kind of frame one cycle earlier, and hands out a
// Cycle whenever the last four frames form one.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/error.h"
#include "dorix/frames.h"

namespace dorix {

inline constexpr int kCycleFrames = 4;
inline constexpr int kKeptFrames = 8;         // accepted frames and tails kept
inline constexpr int kTailSamples = 16384;    // samples kept of each frame's end
inline constexpr int kTornStale = 16;         // equal tail samples that make a frame torn
inline constexpr int kLostCandidates = 9;     // stale count down to stale count − 8
inline constexpr int kLostStride = 7;         // every 7th sample when finding the lost count
inline constexpr int kRepairBlock = 64;       // samples per block when finding the tear
inline constexpr int kCheckStride = 3;        // every 3rd sample when checking the repair
inline constexpr double kLineUpRatio = 0.5;   // shifted error must be at most half the unshifted

// Four frames in the order 100 MHz normal, 100 MHz shuffled, 80 MHz normal,
// 80 MHz shuffled. The frames are shared, not copied.
struct Cycle {
  std::array<std::shared_ptr<const Frame>, kCycleFrames> Frames;

  static Cycle Of(Frame f100N, Frame f100S, Frame f80N, Frame f80S);
  const Frame& operator[](std::size_t i) const { return *Frames[i]; }
  // Same size for all four, full sample arrays, and the kinds in cycle order.
  bool valid() const;
};

struct AssemblerStats {
  std::uint64_t Frames = 0;    // frames pushed
  std::uint64_t Torn = 0;      // frames found torn
  std::uint64_t Repaired = 0;  // torn frames repaired
  std::uint64_t Rejected = 0;  // torn frames dropped
  std::uint64_t Breaks = 0;    // sequence breaks
  std::uint64_t Cycles = 0;    // cycles handed out
  bool operator==(const AssemblerStats&) const = default;
};

// One per stream run, used by one task.
class Assembler {
 public:
  // Adds one frame; a cycle when the last four accepted frames form one.
  std::optional<Cycle> Push(Frame f, std::uint64_t seq);
  const AssemblerStats& Stats() const { return stats_; }
  // Forgets the kept frame tails, so that a stream which starts over with the
  // same frames (a looped recording) is not taken for torn; the counters and
  // the accepted frames stay.
  void ClearTails();

 private:
  int staleTail(const Frame& f) const;
  void keepTail(const Frame& f);

  AssemblerStats stats_;
  std::array<std::vector<std::uint16_t>, kKeptFrames> tails_;  // ring, oldest at tailHead_
  int tailCount_ = 0;
  int tailHead_ = 0;
  std::vector<std::shared_ptr<const Frame>> frames_;  // oldest first
  std::uint64_t lastSeq_ = 0;
  bool haveSeq_ = false;
};

// Same size, frequency and shuffled flag.
bool sameKind(const Frame& a, const Frame& b);

// Repairs a torn frame whose last `stale` samples were found stale, against a
// reference frame of the same kind one cycle earlier. The result is a new frame
// whose Gap marks the samples taken from the reference.
zenu::Result<Frame> RepairTorn(const Frame& torn, int stale, const Frame& ref);

}  // namespace dorix
