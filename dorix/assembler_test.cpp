#include "dorix/assembler.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>

#include "testing/camera/raw_frames.h"

namespace dorix {
namespace {

namespace cam = zenu::testing::camera;

constexpr int kW = 320, kH = 240;  // depth mode; raw frames are 640×480
constexpr int kRawW = 2 * kW, kRawH = 2 * kH;
constexpr int kL = kRawW * kRawH;

// A static textured scene; each kind of frame sees its own texture.
cam::TapFunc texturedTaps(std::uint64_t seed) {
  std::array<std::shared_ptr<std::vector<std::uint16_t>>, 4> tex;
  for (int k = 0; k < 4; k++) {
    tex[std::size_t(k)] = std::make_shared<std::vector<std::uint16_t>>(cam::TexturedSamples(kRawW, kRawH, seed + std::uint64_t(k)));
  }
  return [tex](cam::Kind k, int x, int y) {
    const std::vector<std::uint16_t>& t = *tex[std::size_t(k)];
    auto at = [&](int r, int c) { return t[std::size_t(r * kRawW + c)]; };
    return cam::Taps{at(2 * y, 2 * x), at(2 * y, 2 * x + 1), at(2 * y + 1, 2 * x), at(2 * y + 1, 2 * x + 1)};
  };
}

// Samples of the frames of a stream of that scene, made once per test program.
class Stream {
 public:
  explicit Stream(int phase) {
    cam::StreamOptions o;
    o.Width = kW;
    o.Height = kH;
    o.StartPhase = phase;
    o.Taps = texturedTaps(7);
    raw_ = std::make_unique<cam::RawStream>(o);
  }
  const std::vector<std::uint16_t>& Samples(std::uint64_t i) {
    auto it = frames_.find(i);
    if (it == frames_.end()) it = frames_.emplace(i, raw_->Samples(i)).first;
    return it->second;
  }
  int CommonModeOffset(std::uint64_t i) const { return raw_->CommonModeOffset(i); }

 private:
  std::unique_ptr<cam::RawStream> raw_;
  std::map<std::uint64_t, std::vector<std::uint16_t>> frames_;  // stable references
};

Stream& stream(int phase) {
  static Stream phase0(0), phase1(1);
  return phase == 0 ? phase0 : phase1;
}

Frame frameOf(std::vector<std::uint16_t> samples) { return Frame{kRawW, kRawH, std::move(samples), {}}; }

// The first sample outside the gap where a differs from b; -1 when none.
int firstDifferenceOutsideGap(const Frame& a, const std::vector<std::uint16_t>& b) {
  for (int j = 0; j < int(b.size()); j++) {
    if ((j < a.Gap.Start || j >= a.Gap.End) && a.Samples[std::size_t(j)] != b[std::size_t(j)]) return j;
  }
  return -1;
}

// One push of a scenario: which stream frame, with which sequence number, and
// how it is damaged.
struct PushStep {
  std::uint64_t frame;
  std::uint64_t seq;
  int tearAt = 0, lost = 0;  // torn: `lost` samples lost at `tearAt`, tail from the frame before
  int sameTail = 0;          // the last this-many samples copied from the first frame
};

TEST(Assembler, Scenarios) {
  struct Case {
    const char* name;
    int phase;
    std::vector<PushStep> pushes;
    std::vector<int> cycleAt;  // push indices that hand out a cycle
    AssemblerStats want;
  };
  auto run = [](int phase, std::uint64_t frames, std::uint64_t firstSeq) {
    std::vector<PushStep> p;
    for (std::uint64_t i = 0; i < frames; i++) p.push_back({i, firstSeq + i});
    (void)phase;
    return p;
  };
  std::vector<Case> cases = {
      {"whole cycles from the start", 0, run(0, 8, 100), {3, 7}, {8, 0, 0, 0, 0, 2}},
      {"starting mid-cycle", 1, run(1, 11, 1), {6, 10}, {11, 0, 0, 0, 0, 2}},
      {"sequence 1, 2, 4 breaks", 0, {{0, 1}, {1, 2}, {2, 4}, {3, 5}, {4, 6}, {5, 7}, {6, 8}, {7, 9}},
       {7}, {8, 0, 0, 0, 1, 1}},
      {"sequence 1, 2, 3 does not", 0, {{0, 1}, {1, 2}, {2, 3}, {3, 4}}, {3}, {4, 0, 0, 0, 0, 1}},
      {"torn among the first four is rejected", 0,
       {{0, 1}, {1, 2}, {2, 3}, {3, 4, 200000, 5000}, {4, 5}, {5, 6}, {6, 7}, {7, 8}},
       {7}, {8, 1, 0, 1, 0, 1}},
      {"torn later is repaired", 0,
       {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}, {5, 6}, {6, 7}, {7, 8, 123457, 3000}},
       {3, 7}, {8, 1, 1, 0, 0, 2}},
      {"16 equal tail samples are torn", 0,
       {{0, 1}, {1, 2}, {2, 3}, {3, 4, 0, 0, 16}, {4, 5}, {5, 6}, {6, 7}, {7, 8}},
       {7}, {8, 1, 0, 1, 0, 1}},
      {"15 equal tail samples are not", 0,
       {{0, 1}, {1, 2}, {2, 3}, {3, 4, 0, 0, 15}, {4, 5}, {5, 6}, {6, 7}, {7, 8}},
       {3, 7}, {8, 0, 0, 0, 0, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stream& s = stream(c.phase);
    Assembler a;
    std::vector<int> got;
    for (std::size_t p = 0; p < c.pushes.size(); p++) {
      const PushStep& step = c.pushes[p];
      std::vector<std::uint16_t> samples = s.Samples(step.frame);
      if (step.lost > 0) samples = cam::TearSamples(samples, s.Samples(step.frame - 1), step.tearAt, step.lost);
      if (step.sameTail > 0) {
        std::vector<std::uint16_t> old = s.Samples(0);
        std::copy(old.end() - step.sameTail, old.end(), samples.end() - step.sameTail);
      }
      std::optional<Cycle> cyc = a.Push(frameOf(std::move(samples)), step.seq);
      if (!cyc) continue;
      got.push_back(int(p));
      ASSERT_TRUE(cyc->valid());
      // The cycle is the last four frames pushed, the repaired one in its place.
      for (int k = 0; k < 4; k++) {
        const PushStep& in = c.pushes[p - 3 + std::size_t(k)];
        const Frame& f = (*cyc)[std::size_t(k)];
        EXPECT_EQ(f.Counter(), int(in.frame & 0xFF));
        if (in.lost > 0) {
          EXPECT_EQ(f.Gap, (SampleRange{in.tearAt, in.tearAt + in.lost}));
          EXPECT_EQ(firstDifferenceOutsideGap(f, s.Samples(in.frame)), -1);
        } else {
          EXPECT_EQ(f.Gap, SampleRange{});
        }
      }
    }
    EXPECT_EQ(got, c.cycleAt);
    EXPECT_EQ(a.Stats(), c.want);
  }
}

TEST(Cycle, Valid) {
  Stream& s = stream(0);
  auto frame = [&](std::uint64_t i) { return frameOf(s.Samples(i)); };
  EXPECT_TRUE(Cycle::Of(frame(0), frame(1), frame(2), frame(3)).valid());
  EXPECT_FALSE(Cycle::Of(frame(1), frame(0), frame(2), frame(3)).valid());
  EXPECT_FALSE(Cycle::Of(frame(0), frame(1), frame(2), frame(2)).valid());
  Frame shortFrame = frame(3);
  shortFrame.Samples.pop_back();
  EXPECT_FALSE(Cycle::Of(frame(0), frame(1), frame(2), shortFrame).valid());
  Frame wider = frame(3);
  wider.Width++;
  EXPECT_FALSE(Cycle::Of(frame(0), frame(1), frame(2), wider).valid());
  EXPECT_FALSE(Cycle{}.valid());
}

// Count of equal samples going backwards from the ends, as the assembler finds it.
int staleCount(const std::vector<std::uint16_t>& a, const std::vector<std::uint16_t>& b) {
  int n = 0;
  while (n < int(a.size()) && a[a.size() - 1 - std::size_t(n)] == b[b.size() - 1 - std::size_t(n)]) n++;
  return n;
}

// A frame of the stream torn at a random place, losing a random number of
// samples (16 to a quarter of the frame), its tail from the frame before.
struct Tear {
  std::uint64_t frame;
  int at, lost;
  std::vector<std::uint16_t> torn;
  int stale;  // as the assembler would find it
};

Tear randomTear(Stream& s, std::mt19937_64& rng) {
  Tear t;
  t.frame = 4 + rng() % 8;
  t.lost = 16 + int(rng() % std::uint64_t(kL / 4 - 16));
  t.at = kRawW + int(rng() % std::uint64_t(kL - t.lost - kRawW));
  const std::vector<std::uint16_t>& earlier = s.Samples(t.frame - 1);
  t.torn = cam::TearSamples(s.Samples(t.frame), earlier, t.at, t.lost);
  t.stale = staleCount(t.torn, earlier);
  return t;
}

// Random tears of textured frames, repaired against a reference that sees the
// same scene: outside the gap the result is the true frame, and the gap is
// exactly where the samples were lost. Only a tear between two equal samples
// (truth[at − 1] = truth[at − 1 + lost]) leaves no trace of where it was; the
// gap may then start earlier, with the same result outside it.
TEST(RepairTorn, RestoresTexturedFrames) {
  Stream& s = stream(0);
  std::mt19937_64 rng(12345);
  for (int t = 0; t < 40; t++) {
    Tear tear = randomTear(s, rng);
    const int at = tear.at, lost = tear.lost;
    SCOPED_TRACE(fmt::format("tear at {} losing {}", at, lost));
    const std::vector<std::uint16_t>& truth = s.Samples(tear.frame);
    auto r = RepairTorn(frameOf(tear.torn), tear.stale, frameOf(truth));
    ASSERT_TRUE(r) << r.error().Message();
    ASSERT_EQ(r->Samples.size(), std::size_t(kL));
    EXPECT_EQ(r->Gap.End - r->Gap.Start, lost);
    if (truth[std::size_t(at - 1)] != truth[std::size_t(at - 1 + lost)]) {
      EXPECT_EQ(r->Gap, (SampleRange{at, at + lost}));
    }
    EXPECT_GE(r->Gap.Start, kRawW);
    EXPECT_EQ(firstDifferenceOutsideGap(*r, truth), -1);
  }
}

// Against the frame one cycle earlier, whose samples all differ by the change
// in common-mode offset d, the tear is found to within the samples whose
// difference across it is no larger than 2d: the gap keeps its length, and a
// sample outside it is either true or off by at most 2d.
TEST(RepairTorn, AgainstTheFrameOneCycleEarlier) {
  Stream& s = stream(0);
  std::mt19937_64 rng(54321);
  int exact = 0;
  const int trials = 40;
  for (int t = 0; t < trials; t++) {
    Tear tear = randomTear(s, rng);
    const int at = tear.at, lost = tear.lost;
    SCOPED_TRACE(fmt::format("tear at {} losing {}", at, lost));
    const int d = std::abs(s.CommonModeOffset(tear.frame) - s.CommonModeOffset(tear.frame - 4));
    const std::vector<std::uint16_t>& truth = s.Samples(tear.frame);
    auto r = RepairTorn(frameOf(tear.torn), tear.stale, frameOf(s.Samples(tear.frame - 4)));
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Gap.End - r->Gap.Start, lost);
    int wrong = 0, worst = 0;
    for (int j = 0; j < kL; j++) {
      if (j >= r->Gap.Start && j < r->Gap.End) continue;
      int diff = std::abs(int(r->Samples[std::size_t(j)]) - int(truth[std::size_t(j)]));
      worst = std::max(worst, diff);
      wrong += diff != 0;
    }
    EXPECT_LE(worst, 2 * d);
    EXPECT_LE(wrong, std::abs(r->Gap.Start - at));
    exact += r->Gap == SampleRange{at, at + lost};
  }
  EXPECT_GE(exact, trials * 8 / 10);
}

TEST(RepairTorn, Refuses) {
  Stream& s = stream(0);
  Frame torn = frameOf(cam::TearSamples(s.Samples(4), s.Samples(3), 100000, 2000));
  Frame ref = frameOf(s.Samples(0));
  Frame otherKind = frameOf(s.Samples(1));
  Frame shorter = ref;
  shorter.Samples.pop_back();
  Frame unrelated = frameOf(cam::TexturedSamples(kRawW, kRawH, 999));
  cam::WriteMetadata(unrelated.Samples, kRawW, cam::MetadataFor(cam::Kind::F100N, 0));
  Frame tiny{128, 2, std::vector<std::uint16_t>(256, 7), {}};
  struct {
    const char* name;
    const Frame& torn;
    int stale;
    const Frame& ref;
    std::string want;
  } cases[] = {
      {"other kind", torn, 2000, otherKind, "dorix: reference frame is not of the same kind"},
      {"other length", torn, 2000, shorter, "dorix: reference frame is not of the same kind"},
      {"15 stale", torn, 15, ref, "dorix: 15 stale samples is not a torn frame"},
      {"over a quarter", torn, kL / 4 + 1, ref, fmt::format("dorix: {} stale samples is not a torn frame", kL / 4 + 1)},
      {"one block", tiny, 16, tiny, "dorix: frame too small to repair"},
  };
  for (const auto& c : cases) {
    auto r = RepairTorn(c.torn, c.stale, c.ref);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.want) << c.name;
  }
  auto r = RepairTorn(torn, 2000, unrelated);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("dorix: torn frame does not line up with the reference (")) << r.error().Message();
}

}  // namespace
}  // namespace dorix
