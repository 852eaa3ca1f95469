/*
 * Recovers a calibration block whose stored MD5 digest no longer matches its payload.
 * repairCalibration first tries a cached earlier repair, then reads this block again and reads the
 * other depth mode's block, and passes the reads to RepairBlock. RepairBlock merges the reads,
 * fills bytes outside the intrinsics from the other block, and, if the digest still fails, lists
 * doubtful bytes and has Search try their value combinations on several threads until one hashes
 * to the stored digest. A successful repair is saved to the cache when a cache directory and a
 * whole digest exist.
 */
#include "dorix/live/repair.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "base/file.h"
#include "dorix/calibration.h"
#include "dorix/knowncalib.h"
#include "dorix/md5.h"

namespace dorix::live {

using zenu::Error;
using zenu::Errorf;
using zenu::Fail;
using zenu::Result;

namespace {

constexpr std::size_t kMinRepairLength = 50;
// Half-open range [2, 22) in which the two modes' payloads differ; bytes there are never copied
// from the other block.
constexpr std::size_t kIntrinsicsBegin = 2, kIntrinsicsEnd = 22;
const std::string kChecksumNote = " (matches the camera's checksum)";

// The combinations are tried in order of their index, the first doubt's value
// changing fastest; workers take runs of indices in increasing order, so the
// lowest matching index, which the one-by-one search would find, wins.
class Search {
 public:
  // Needs at least one doubt, in increasing position order; RepairBlock builds them so and only
  // creates a Search when doubts exist.
  Search(std::span<const std::uint8_t> stored, Bytes base, std::vector<doubt> doubts, std::uint64_t total)
      : stored_(stored), base_(std::move(base)), doubts_(std::move(doubts)), total_(total) {
    // Bytes before the 64-byte block of the first doubt are the same in
    // every candidate: hash them once.
    prefixLen_ = doubts_.front().pos / 64 * 64;
    // MD5 consumes 64-byte blocks, so the prefix is rounded down to a block edge: a first doubt at
    // byte 130 gives a 128-byte prefix whose state each candidate copies.
    prefix_.Update(std::span(base_).first(prefixLen_));
  }

  // The lowest matching index, or total when none matches.
  std::uint64_t Run(int workers) {
    // Runs of 8192 indices, rounded up: two unknown bytes give 65536 combinations, 8 runs, so at
    // most 8 threads.
    const std::uint64_t runs = (total_ + kRun - 1) / kRun;
    int n = static_cast<int>(std::min<std::uint64_t>(static_cast<std::uint64_t>(std::max(workers, 1)), runs));
    if (n <= 1) {
      work();
    } else {
      std::vector<std::jthread> threads;
      threads.reserve(static_cast<std::size_t>(n - 1));
      // The calling thread works too; the jthreads join when the vector leaves this block, so
      // best_ is read after every worker stops.
      for (int i = 1; i < n; i++) threads.emplace_back([this] { work(); });
      work();
    }
    return best_.load();
  }

  // The candidate payload of an index.
  Bytes At(std::uint64_t index) const {
    // Mixed radix with the first doubt lowest: for sizes 2 and 256, index 5 picks vals[1] of the
    // first and vals[2] of the second.
    Bytes r = base_;
    for (const doubt& d : doubts_) {
      r[d.pos] = d.vals[index % d.vals.size()];
      index /= d.vals.size();
    }
    return r;
  }

 private:
  static constexpr std::uint64_t kRun = 8192;

  void work() {
    Bytes r = base_;
    std::vector<std::size_t> digit(doubts_.size());
    // tail views r itself, so each byte change below reaches the next hash.
    const std::span<const std::uint8_t> tail = std::span(r).subspan(prefixLen_);
    for (;;) {
      const std::uint64_t start = next_.fetch_add(1) * kRun;
      // A run starting past the best match so far cannot hold a lower index.
      if (start >= total_ || start >= best_.load()) return;
      const std::uint64_t end = std::min(total_, start + kRun);
      std::uint64_t rest = start;
      // Sets digits and bytes for the run's first index; the loop below then steps them like an
      // odometer.
      for (std::size_t k = 0; k < doubts_.size(); k++) {
        digit[k] = static_cast<std::size_t>(rest % doubts_[k].vals.size());
        rest /= doubts_[k].vals.size();
        r[doubts_[k].pos] = doubts_[k].vals[digit[k]];
      }
      for (std::uint64_t i = start; i < end; i++) {
        MD5 h = prefix_;
        h.Update(tail);
        if (SameMD5(stored_, h.Sum())) {
          std::uint64_t seen = best_.load();
          // Lowers best_ only if no smaller index is already there; later indices of this run are
          // larger, so the worker stops.
          while (i < seen && !best_.compare_exchange_weak(seen, i)) {
          }
          return;
        }
        // Next combination: the first doubt fastest.
        for (std::size_t k = 0; k < doubts_.size(); k++) {
          if (++digit[k] < doubts_[k].vals.size()) {
            r[doubts_[k].pos] = doubts_[k].vals[digit[k]];
            break;
          }
          digit[k] = 0;
          r[doubts_[k].pos] = doubts_[k].vals[0];
        }
      }
    }
  }

  std::span<const std::uint8_t> stored_;
  Bytes base_;
  std::vector<doubt> doubts_;
  std::uint64_t total_;
  std::size_t prefixLen_ = 0;
  MD5 prefix_;
  std::atomic<std::uint64_t> next_{0};
  // UINT64_MAX until a match is found; callers compare the result with total.
  std::atomic<std::uint64_t> best_{UINT64_MAX};
};

std::string hex(std::span<const std::uint8_t> b) {
  std::string out;
  for (std::uint8_t x : b) out += fmt::format("{:02x}", x);
  return out;
}

}  // namespace

bool isFixed(std::size_t pos) {
  return std::any_of(fixedBytes.begin(), fixedBytes.end(), [&](const auto& f) { return f.first == pos; });
}

// Unpinned intrinsics bytes; only these get all 256 values when unread.
bool inMatrix(std::size_t pos) { return pos >= kIntrinsicsBegin && pos < kIntrinsicsEnd && !isFixed(pos); }

Bytes mergeReads(std::span<const Bytes> reads) {
  if (reads.empty()) return {};
  Bytes m = reads.front();
  for (const Bytes& r : reads.subspan(1)) {
    for (std::size_t i = 0; i < m.size() && i < r.size(); i++) {
      // Any disagreement with the first read marks the byte unread; bytes past a shorter read keep
      // the first read's value.
      if (r[i] != m[i]) m[i] = kUnreadByte;
    }
  }
  return m;
}

bool negativeVarint(std::span<const std::uint8_t> b, std::size_t pos) {
  std::size_t j = pos;
  while (j < b.size() && b[j] == 0xFF) j++;
  // True for one to nine 0xFF bytes at pos followed by 0x01, as FF FF 01; a lone 01 gives false.
  return j > pos && j < b.size() && b[j] == 0x01 && j - pos <= 9;
}

bool containsByte(std::span<const std::uint8_t> list, std::uint8_t v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

Result<Bytes> RepairBlock(std::span<const std::uint8_t> stored, std::span<const Bytes> reads,
                          std::span<const Bytes> otherReads, bool trustOther, std::span<const Bytes> known,
                          int workers) {
  if (reads.empty() || otherReads.empty()) return Fail(Error::New("dorix: repair needs reads of both calibration blocks"));
  const std::size_t n = reads.front().size();
  if (n < kMinRepairLength) return Fail(Error::New("dorix: calibration block too short to repair"));
  auto sameLength = [&](const Bytes& r) { return r.size() == n; };
  if (!std::all_of(reads.begin(), reads.end(), sameLength) ||
      !std::all_of(otherReads.begin(), otherReads.end(), sameLength)) {
    return Fail(Error::New("dorix: the two calibration blocks differ in length"));
  }

  const Bytes m = mergeReads(reads);
  const Bytes o = mergeReads(otherReads);
  Bytes r = m;
  // Fixed bytes are set first, so neither the reads nor the other block change them.
  for (const auto& [pos, value] : fixedBytes) r[pos] = value;
  // Outside the intrinsics both modes' payloads are the same.
  for (std::size_t p = 0; p < n; p++) {
    if (isFixed(p) || inMatrix(p)) continue;
    // A trusted other block supplies every byte outside the intrinsics; otherwise only bytes this
    // block's reads left unread.
    if (trustOther || (m[p] == kUnreadByte && o[p] != kUnreadByte)) r[p] = o[p];
  }
  if (SameMD5(stored, MD5::Of(r))) return r;

  std::vector<doubt> doubts;
  for (std::size_t p = 0; p < n; p++) {
    if (isFixed(p)) continue;
    if (inMatrix(p)) {
      if (r[p] != kUnreadByte) continue;
      doubt d{p, Bytes(256)};
      for (int v = 0; v < 256; v++) d.vals[static_cast<std::size_t>(v)] = static_cast<std::uint8_t>(v);
      doubts.push_back(std::move(d));
      continue;
    }
    if (trustOther) continue;
    if (m[p] != o[p] && m[p] != kUnreadByte && o[p] != kUnreadByte) {
      // Both blocks read cleanly but disagree: this block's value is tried first.
      doubts.push_back({p, {m[p], o[p]}});
    } else if (r[p] == kUnreadByte && !negativeVarint(r, p)) {
      // Candidates are the unread marker plus each distinct value the same-length carried
      // calibrations have at p; with no extra value the byte is not searched.
      doubt d{p, {kUnreadByte}};
      for (const Bytes& k : known) {
        if (k.size() == n && !containsByte(d.vals, k[p])) d.vals.push_back(k[p]);
      }
      if (d.vals.size() > 1) doubts.push_back(std::move(d));
    }
  }

  std::uint64_t total = 1;
  for (const doubt& d : doubts) {
    total *= d.vals.size();
    // Checked after each multiplication, so it fails as soon as the product passes
    // kMaxCombinations.
    if (total > kMaxCombinations) return Fail(Errorf("dorix: {} bytes in doubt, too many to repair", doubts.size()));
  }
  if (!doubts.empty()) {
    // Zero or negative means one worker per hardware thread, at least one.
    if (workers <= 0) workers = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    Search search(stored, r, doubts, total);
    std::uint64_t found = search.Run(workers);
    if (found < total) return search.At(found);
  }
  return Fail(Errorf("dorix: no repair matches the block checksum ({} bytes in doubt)", doubts.size()));
}

std::vector<Bytes> knownBlocks(int width) {
  std::vector<Bytes> out;
  // 4:3 modes: 320 gives 240, 640 gives 480.
  for (const KnownCalibration& k : KnownCalibrations(width, width * 3 / 4)) {
    out.emplace_back(k.Payload.begin(), k.Payload.end());
  }
  return out;
}

std::filesystem::path repairCachePath(const std::filesystem::path& cacheDir, std::span<const std::uint8_t> digest,
                                      int width, int height) {
  // Named by the digest in lowercase hex, so a block with the same damaged digest finds the same
  // repair.
  return cacheDir / "dorix" / "calib" / fmt::format("{}_{}x{}.pb", hex(digest.first(kBlockDigestSize)), width, height);
}

Result<Repaired> repairCalibration(std::span<const std::uint8_t> block, int width, int height,
                                   const BlockReader& readBlock, const std::filesystem::path& cacheDir) {
  // Without a whole digest there is no name for a cache file.
  const bool haveDigest = block.size() >= kBlockDigestSize;
  const std::span<const std::uint8_t> stored = block.first(std::min(block.size(), kBlockDigestSize));
  std::filesystem::path cached;
  if (!cacheDir.empty() && haveDigest) {
    cached = repairCachePath(cacheDir, stored, width, height);
    if (auto data = zenu::fs::ReadFile(cached)) {
      Bytes payload(data->begin(), data->end());
      // A cached file counts only if it still hashes to the stored digest.
      if (sameMD5(stored, payload)) {
        return Repaired{std::move(payload),
                        "repaired copy of the camera's damaged calibration, " + cached.string() + kChecksumNote};
      }
    }
  }
  // A cache hit needs no camera; everything below reads from it.
  if (!readBlock) return Fail(Error::New("no camera to read the calibration from"));

  auto own = ParseEEPROMBlock(block);
  if (!own) return Fail(own.error());
  const std::size_t n = own->Payload.size();
  std::vector<Bytes> reads{Bytes(own->Payload.begin(), own->Payload.end())};
  // A second read lets mergeReads mark bytes that vary between reads; it is kept only if it parses
  // to the same length.
  if (auto again = readBlock(width)) {
    auto split = ParseEEPROMBlock(*again);
    if (split && split->Payload.size() == n) reads.emplace_back(split->Payload.begin(), split->Payload.end());
  }

  const int otherWidth = width == 320 ? 640 : 320;
  std::vector<Bytes> others;
  bool trusted = false;
  Bytes otherBlock;
  // A read whose digest checks out replaces earlier ones and is trusted; otherwise both reads are
  // merged and the last raw block supplies the digest.
  for (int attempt = 0; attempt < 2; attempt++) {
    auto raw = readBlock(otherWidth);
    if (!raw) continue;
    auto split = ParseEEPROMBlock(*raw);
    if (!split || split->Payload.size() != n) continue;
    if (split->DigestGood) {
      others = {Bytes(split->Payload.begin(), split->Payload.end())};
      trusted = true;
      break;
    }
    others.emplace_back(split->Payload.begin(), split->Payload.end());
    otherBlock = std::move(*raw);
  }
  if (others.empty()) return Fail(Error::New("the camera's other calibration block could not be read"));

  auto repaired = RepairBlock(stored, reads, others, trusted, knownBlocks(width));
  // Roles swap: this block's reads become the comparison for the other block, with the other
  // mode's carried calibrations.
  if (!repaired && !trusted) {
    // Repair the other block first, then use it as a trusted one.
    auto other = RepairBlock(std::span(otherBlock).first(kBlockDigestSize), others, reads, false,
                             knownBlocks(otherWidth));
    if (other) {
      const Bytes fixedOther[] = {std::move(*other)};
      repaired = RepairBlock(stored, reads, fixedOther, true, knownBlocks(width));
    }
  }
  if (!repaired) return Fail(repaired.error());

  std::string source = "repaired from the camera's damaged calibration" + kChecksumNote;
  if (!cached.empty()) {
    std::string_view data(reinterpret_cast<const char*>(repaired->data()), repaired->size());
    // Both calls signal success with an empty error; a failed save keeps the repair and only drops
    // the note.
    if (!zenu::fs::MkdirAll(cached.parent_path(), 0755) && !zenu::fs::AtomicWrite(cached, data, 0644)) {
      source += ", saved to " + cached.string();
    }
  }
  return Repaired{std::move(*repaired), std::move(source)};
}

}  // namespace dorix::live
