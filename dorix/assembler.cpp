#include "dorix/assembler.h"

#include <algorithm>
#include <limits>

namespace dorix {

using zenu::Error;
using zenu::Errorf;
using zenu::Fail;
using zenu::Result;

Cycle Cycle::Of(Frame f100N, Frame f100S, Frame f80N, Frame f80S) {
  return Cycle{{std::make_shared<const Frame>(std::move(f100N)), std::make_shared<const Frame>(std::move(f100S)),
                std::make_shared<const Frame>(std::move(f80N)), std::make_shared<const Frame>(std::move(f80S))}};
}

bool Cycle::valid() const {
  static constexpr struct {
    int mhz;
    bool shuffled;
  } kOrder[kCycleFrames] = {{100, false}, {100, true}, {80, false}, {80, true}};
  if (!Frames[0]) return false;
  const int w = Frames[0]->Width, h = Frames[0]->Height;
  for (int i = 0; i < kCycleFrames; i++) {
    const Frame* f = Frames[std::size_t(i)].get();
    if (f == nullptr || f->Width != w || f->Height != h || f->Samples.size() != std::size_t(w) * std::size_t(h) ||
        f->FrequencyMHz() != kOrder[i].mhz || f->Shuffled() != kOrder[i].shuffled) {
      return false;
    }
  }
  return true;
}

bool sameKind(const Frame& a, const Frame& b) {
  return a.Width == b.Width && a.Height == b.Height && a.FrequencyMHz() == b.FrequencyMHz() &&
         a.Shuffled() == b.Shuffled();
}

int Assembler::staleTail(const Frame& f) const {
  int best = 0;
  for (int t = 0; t < tailCount_; t++) {
    const std::vector<std::uint16_t>& tail = tails_[std::size_t((tailHead_ + t) % kKeptFrames)];
    auto a = f.Samples.rbegin(), ae = f.Samples.rend();
    auto b = tail.rbegin(), be = tail.rend();
    int n = 0;
    for (; a != ae && b != be && *a == *b; ++a, ++b) n++;
    best = std::max(best, n);
  }
  return best;
}

void Assembler::keepTail(const Frame& f) {
  std::size_t slot;
  if (tailCount_ == kKeptFrames) {
    slot = std::size_t(tailHead_);  // the oldest; its buffer is reused
    tailHead_ = (tailHead_ + 1) % kKeptFrames;
  } else {
    slot = std::size_t((tailHead_ + tailCount_) % kKeptFrames);
    tailCount_++;
  }
  std::size_t n = std::min<std::size_t>(f.Samples.size(), kTailSamples);
  tails_[slot].assign(f.Samples.end() - std::ptrdiff_t(n), f.Samples.end());
}

void Assembler::ClearTails() {
  tailCount_ = 0;
  tailHead_ = 0;
}

std::optional<Cycle> Assembler::Push(Frame f, std::uint64_t seq) {
  stats_.Frames++;
  if (haveSeq_ && seq != lastSeq_ + 1) {
    stats_.Breaks++;
    frames_.clear();
  }
  lastSeq_ = seq;
  haveSeq_ = true;

  int stale = staleTail(f);
  keepTail(f);
  if (stale >= kTornStale) {
    stats_.Torn++;
    std::optional<Frame> repaired;
    if (frames_.size() >= kCycleFrames) {
      // The same kind of frame one cycle earlier.
      if (auto r = RepairTorn(f, stale, *frames_[frames_.size() - kCycleFrames])) repaired = std::move(*r);
    }
    if (!repaired) {
      stats_.Rejected++;
      frames_.clear();
      return std::nullopt;
    }
    stats_.Repaired++;
    f = std::move(*repaired);
  }

  if (frames_.size() == kKeptFrames) frames_.erase(frames_.begin());
  frames_.push_back(std::make_shared<const Frame>(std::move(f)));
  if (frames_.size() < kCycleFrames) return std::nullopt;
  Cycle c;
  std::copy(frames_.end() - kCycleFrames, frames_.end(), c.Frames.begin());
  if (!c.valid()) return std::nullopt;
  stats_.Cycles++;
  return c;
}

namespace {

using i64 = std::int64_t;

i64 absDiff(std::uint16_t a, std::uint16_t b) { return a > b ? a - b : b - a; }

// Mean |t[k] − r[k + shift]| over k = from, from + stride, … below to; 0 over none.
double alignError(const std::uint16_t* t, const std::uint16_t* r, i64 from, i64 to, i64 stride, i64 shift) {
  i64 sum = 0, count = 0;
  for (i64 k = from; k < to; k += stride, count++) sum += absDiff(t[k], r[k + shift]);
  return count == 0 ? 0 : double(sum) / double(count);
}

}  // namespace

Result<Frame> RepairTorn(const Frame& torn, int stale, const Frame& ref) {
  const i64 L = i64(torn.Samples.size());
  if (!sameKind(torn, ref) || i64(ref.Samples.size()) != L) {
    return Fail(Error::New("dorix: reference frame is not of the same kind"));
  }
  if (stale < kTornStale || stale > L / 4) return Fail(Errorf("dorix: {} stale samples is not a torn frame", stale));
  const std::uint16_t* T = torn.Samples.data();
  const std::uint16_t* R = ref.Samples.data();
  const i64 W2 = torn.Width;
  const i64 s = stale;
  if (W2 <= 0) return Fail(Error::New("dorix: frame too small to repair"));  // not a decoded frame

  // How many samples were lost: the shift that lines T up with R best.
  i64 n = s;
  double best = std::numeric_limits<double>::infinity();
  for (i64 i = s; i > s - kLostCandidates; i--) {
    double e = alignError(T, R, L / 4, L - s - W2, kLostStride, i);
    if (e < best) {
      best = e;
      n = i;
    }
  }

  // The block of the tear: the one that best splits T into a part that lines
  // up with R unshifted (before it) and a part that lines up shifted (after it),
  // from running sums of both errors over the blocks.
  const i64 end = L - n;
  const i64 B = (end - W2) / kRepairBlock;
  if (B < 2) return Fail(Error::New("dorix: frame too small to repair"));
  std::vector<double> P(std::size_t(B + 1)), S(std::size_t(B + 1));
  P[0] = 0;
  for (i64 j = 0; j < B; j++) {
    i64 from = W2 + kRepairBlock * j;
    P[std::size_t(j + 1)] = P[std::size_t(j)] + alignError(T, R, from, from + kRepairBlock, 1, 0);
  }
  S[std::size_t(B)] = 0;
  for (i64 j = B - 1; j >= 0; j--) {
    i64 from = W2 + kRepairBlock * j;
    i64 to = j == B - 1 ? end : from + kRepairBlock;
    S[std::size_t(j)] = S[std::size_t(j + 1)] + alignError(T, R, from, to, 1, n);
  }
  i64 b = 0;
  for (i64 j = 1; j <= B; j++) {
    if (P[std::size_t(j)] + S[std::size_t(j)] < P[std::size_t(b)] + S[std::size_t(b)]) b = j;
  }

  // The exact split, sample by sample, inside the two blocks around it.
  const i64 u = W2 + kRepairBlock * std::max(b - 1, i64(0));
  const i64 last = std::min(end, W2 + kRepairBlock * b + kRepairBlock);
  i64 cost = 0;
  for (i64 l = u; l < last; l++) cost += absDiff(T[l], R[l + n]);  // split at u
  i64 v = u, bestCost = cost;
  for (i64 k = u + 1; k <= last; k++) {
    // Moving the split past k − 1 turns that sample from shifted to unshifted.
    cost += absDiff(T[k - 1], R[k - 1]) - absDiff(T[k - 1], R[k - 1 + n]);
    if (cost < bestCost) {
      bestCost = cost;
      v = k;
    }
  }
  if (v < W2) return Fail(Error::New("dorix: gap reaches into the metadata line"));

  // A true tear: after the split, T lines up with R shifted far better than unshifted.
  double A = alignError(T, R, v, end, kCheckStride, n);
  double C = alignError(T, R, v, end, kCheckStride, 0);
  if (A > kLineUpRatio * C) {
    return Fail(Errorf("dorix: torn frame does not line up with the reference ({:.1f} vs {:.1f})", A, C));
  }

  // The repair: T's data after the tear goes back to its place; the gap is filled from R.
  Frame out;
  out.Width = torn.Width;
  out.Height = torn.Height;
  out.Samples.resize(std::size_t(L));
  std::copy(T, T + v, out.Samples.begin());
  std::copy(R + v, R + v + n, out.Samples.begin() + v);
  std::copy(T + v, T + end, out.Samples.begin() + v + n);
  out.Gap = {int(v), int(v + n)};
  return out;
}

}  // namespace dorix
