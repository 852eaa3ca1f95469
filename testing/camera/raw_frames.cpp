/*
 * Turns per-pixel taps into raw camera frames and the bytes a camera would deliver.
 * SamplesFromTaps lays each depth pixel's four taps into a 2×2 raw block. WriteMetadata then
 * overwrites raw row 0, and EncodeSamples packs each sample into two bytes with seeded noise.
 * RawStream computes the samples of the four kinds once; each Samples(i) copies one kind, shifts
 * it by a per-frame offset and writes that frame's metadata. TexturedSamples and TearSamples build
 * other test inputs. All randomness comes from one seeded generator, so the same seed always gives
 * the same output.
 */
#include "testing/camera/raw_frames.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace zenu::testing::camera {

namespace {

// splitmix64: small, seedable, the same everywhere.
struct Rng {
  std::uint64_t s;
  std::uint64_t Next() {
    std::uint64_t z = (s += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  // Keeps the top 53 bits and divides by 2^53, giving a double in [0, 1) that represents each step
  // exactly.
  double Unit() { return double(Next() >> 11) / double(1ull << 53); }
};

// Indices within raw row 0 where each metadata field is written.
constexpr int kMetaCounter = 16, kMetaTempWhole = 26, kMetaTempFraction = 28, kMetaShuffled = 182,
              kMetaFrequency = 184, kMetaTempHigh = 188, kMetaTempLow = 190;

}  // namespace

Metadata MetadataFor(Kind k, int counter) {
  Metadata m;
  m.Counter = counter;
  m.Shuffled = k == Kind::F100S || k == Kind::F80S;
  m.FrequencyMHz = k == Kind::F80N || k == Kind::F80S ? 80 : 100;
  return m;
}

void WriteMetadata(std::vector<std::uint16_t>& samples, int rawWidth, const Metadata& m) {
  // The largest field index is 190, so a raw row needs at least 191 samples, and the buffer must
  // hold one whole row.
  if (rawWidth <= kMetaTempLow || samples.size() < std::size_t(rawWidth)) {
    throw std::invalid_argument("metadata line: frame too small");
  }
  std::fill(samples.begin(), samples.begin() + rawWidth, 0);
  // Keeps a field's low 8 bits and shifts them up by 2, so that after EncodeSamples the byte b0
  // holds the field itself. For example, counter 300 becomes 44, stored as sample 176, and b0 is
  // 44.
  auto put = [&](int i, int v) { samples[std::size_t(i)] = std::uint16_t((v & 0xFF) << 2); };
  put(kMetaCounter, m.Counter);
  put(kMetaShuffled, m.Shuffled ? 27 : 0);
  put(kMetaFrequency, m.FrequencyMHz == 80 ? 1 : 0);
  put(kMetaTempHigh, m.TempHigh);
  put(kMetaTempLow, m.TempLow);
  put(kMetaTempWhole, m.TempWhole);
  put(kMetaTempFraction, m.TempFraction);
}

std::vector<std::uint16_t> SamplesFromTaps(int width, int height, Kind k, const TapFunc& taps) {
  const std::size_t rw = std::size_t(2 * width);
  std::vector<std::uint16_t> s(rw * std::size_t(2 * height));
  for (int y = 0; y < height; y++) {
    for (int x = 0; x < width; x++) {
      Taps t = taps(k, x, y);
      // Pixel (x, y) starts at raw row 2y, column 2x. With W = 320 and pixel (3, 1), rw = 640, so
      // top = 1286, C goes to 1926 and D to 1927.
      std::size_t top = std::size_t(2 * y) * rw + std::size_t(2 * x);
      s[top] = t.A;
      s[top + 1] = t.B;
      s[top + rw] = t.C;
      s[top + rw + 1] = t.D;
    }
  }
  return s;
}

std::vector<std::uint8_t> EncodeSamples(std::span<const std::uint16_t> samples, std::uint64_t seed) {
  std::vector<std::uint8_t> out(samples.size() * 2);
  Rng rng{seed};
  std::uint64_t noise = 0;
  for (std::size_t i = 0; i < samples.size(); i++) {
    // One 64-bit draw supplies six noise bits for each of ten samples, 60 bits in all. i % 10
    // picks which six.
    if (i % 10 == 0) noise = rng.Next();
    out[2 * i] = std::uint8_t(samples[i] >> 2);
    // Sets b1 to the sample's low 2 bits, with noise in bits 2 to 7.
    out[2 * i + 1] = std::uint8_t((samples[i] & 3) | ((noise >> (6 * (i % 10))) & 0x3F) << 2);
  }
  return out;
}

std::vector<std::uint16_t> TexturedSamples(int rawWidth, int rawHeight, std::uint64_t seed) {
  Rng rng{seed};
  struct Blob {
    double x, y, r, a;
  };
  std::vector<Blob> blobs(12);
  for (Blob& b : blobs) {
    // Each blob gets a centre inside the frame, a radius from 8 to 8 + rawWidth/4, and an
    // amplitude in −250..250. The draw order is fixed, so a seed always gives the same blobs.
    b = {rng.Unit() * rawWidth, rng.Unit() * rawHeight, 8 + rng.Unit() * rawWidth / 4.0, rng.Unit() * 500 - 250};
  }
  // A Gaussian blob is separable: one factor per column and one per row.
  std::vector<std::vector<double>> cols(blobs.size()), rows(blobs.size());
  for (std::size_t b = 0; b < blobs.size(); b++) {
    for (int x = 0; x < rawWidth; x++) cols[b].push_back(std::exp(-std::pow((x - blobs[b].x) / blobs[b].r, 2)));
    for (int y = 0; y < rawHeight; y++) rows[b].push_back(blobs[b].a * std::exp(-std::pow((y - blobs[b].y) / blobs[b].r, 2)));
  }
  std::vector<std::uint16_t> s(std::size_t(rawWidth) * std::size_t(rawHeight));
  for (int y = 0; y < rawHeight; y++) {
    for (int x = 0; x < rawWidth; x++) {
      double v = 500;
      for (std::size_t b = 0; b < blobs.size(); b++) v += rows[b][std::size_t(y)] * cols[b][std::size_t(x)];
      // Continues the same generator after the blob draws, so the detail also follows the seed.
      // The value is a uniform integer from −100 to 100 added to the base of 500.
      v += double(rng.Next() % 201) - 100;  // fine detail
      s[std::size_t(y) * std::size_t(rawWidth) + std::size_t(x)] = std::uint16_t(std::clamp(v, 16.0, 1000.0));
    }
  }
  return s;
}

std::vector<std::uint16_t> TearSamples(std::span<const std::uint16_t> truth, std::span<const std::uint16_t> earlier,
                                       int at, int lost) {
  const std::size_t L = truth.size(), a = std::size_t(at), n = std::size_t(lost);
  // The result has the truth's length L. For example, L = 10, at = 3, lost = 2 gives truth[0..2],
  // then truth[5..9], then earlier[8..9].
  if (earlier.size() != L || at < 0 || lost < 0 || a + n > L) throw std::invalid_argument("tear: bad split");
  std::vector<std::uint16_t> t(truth.begin(), truth.begin() + std::ptrdiff_t(a));
  t.insert(t.end(), truth.begin() + std::ptrdiff_t(a + n), truth.end());
  t.insert(t.end(), earlier.end() - std::ptrdiff_t(n), earlier.end());
  return t;
}

RawStream::RawStream(StreamOptions o) : opt_(std::move(o)) {
  // Calls the tap function here only, W·H times per kind. Kind(k) for k = 0..3 follows the enum's
  // order.
  for (int k = 0; k < 4; k++) base_[std::size_t(k)] = SamplesFromTaps(opt_.Width, opt_.Height, Kind(k), opt_.Taps);
}

std::vector<std::uint16_t> RawStream::Samples(std::uint64_t i) const {
  std::vector<std::uint16_t> s = base_[std::size_t(KindOf(i))];
  const int off = CommonModeOffset(i);
  for (std::uint16_t& v : s) {
    // Adds 0..10 but caps the result at 1022, so an unsaturated tap never reaches the saturation
    // value 1023. Taps already at 1023 are left as they are. For example, 1020 with offset 7 gives
    // 1022.
    if (v < 1023) v = std::uint16_t(std::min(v + off, 1022));
  }
  // Metadata is written after the offset, so row 0 keeps exact field values. The counter is i's
  // low 8 bits.
  Metadata m = MetadataFor(KindOf(i), int(i & 0xFF));
  m.TempHigh = opt_.TempHigh;
  m.TempLow = opt_.TempLow;
  WriteMetadata(s, RawWidth(), m);
  return s;
}

// The noise seed is xored with i, so each frame's noise bits differ while a given frame's bytes
// stay repeatable.
std::vector<std::uint8_t> RawStream::Bytes(std::uint64_t i) const { return EncodeSamples(Samples(i), opt_.Seed ^ i); }

}  // namespace zenu::testing::camera
