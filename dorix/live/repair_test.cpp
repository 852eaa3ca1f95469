// Calibration repair over a known unit's pair of payloads.
#include "dorix/live/repair.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "base/file.h"
#include "dorix/calibration.h"
#include "dorix/md5.h"
#include "testing/camera/calib_builder.h"
#include "testing/camera/known_units.h"
#include "testing/tempdir.h"

namespace dorix::live {
namespace {

using zenu::testing::camera::BuildEEPROMBlock;
using zenu::testing::camera::KnownUnitPayload;

// The MD5 of a payload as 16 bytes, the same form as the digest a block stores in its first 16
// bytes, so a case can pass it as the stored digest.
Bytes digestOf(const Bytes& payload) {
  Digest d = MD5::Of(payload);
  return Bytes(d.begin(), d.end());
}

// Positions outside the fixed bytes and the intrinsics whose bytes are not
// part of a negative varint, spread over the payload.
std::vector<std::size_t> plainPositions(const Bytes& p, std::size_t count) {
  // Starts at 300 and steps by 23, far past the fixed bytes (up to 44) and the intrinsics (2 to
  // 21). A position is skipped when it or the next byte is 0xFF or 0x01, so damage put there never
  // touches a negative varint run.
  std::vector<std::size_t> out;
  for (std::size_t i = 300; i < p.size() && out.size() < count; i += 23) {
    if (i + 1 < p.size() && p[i] != 0xFF && p[i] != 0x01 && p[i + 1] != 0xFF && p[i + 1] != 0x01 && !isFixed(i)) {
      out.push_back(i);
    }
  }
  return out;
}

// Each case runs with 1 and with 3 workers, and both must give the same result.
TEST(Repair, Table) {
  const Bytes p320 = KnownUnitPayload(0, 320);
  const Bytes p640 = KnownUnitPayload(0, 640);
  ASSERT_EQ(p320.size(), p640.size());
  const Bytes known320[] = {KnownUnitPayload(0, 320), KnownUnitPayload(1, 320)};
  // Takes the payload by value, so each call damages a fresh copy.
  auto damaged = [](Bytes p, std::map<std::size_t, std::uint8_t> bytes) {
    for (auto [pos, v] : bytes) p[pos] = v;
    return p;
  };
  const auto plain = plainPositions(p320, 2);
  ASSERT_EQ(plain.size(), 2u);
  // Flipping the first 5 bytes with 0x5A gives a digest that no candidate payload matches.
  Bytes wrongDigest = digestOf(p320);
  for (int i = 0; i < 5; i++) wrongDigest[std::size_t(i)] ^= 0x5A;

  // An empty want means the case expects an error with this exact text.
  struct Case {
    const char* name;
    Bytes stored;
    std::vector<Bytes> reads, others;
    bool trusted;
    Bytes want;        // empty: an error
    std::string error;
  };
  // Merged reads turn differing bytes into 0xFF, which the trusted other block fills back in. An
  // intrinsics byte can't come from the other mode, so position 9 leaves 256 candidates. Three
  // such bytes give 256^3 = 16,777,216 combinations, over kMaxCombinations (2,097,152). Two would
  // give 65,536. The case with 0xFF at digest bytes 0 and 7 still expects the good payload.
  const Case cases[] = {
      {"reads differing in two bytes outside the intrinsics, other block good",
       digestOf(p320),
       {damaged(p320, {{plain[0], 0x11}}), damaged(p320, {{plain[1], 0x22}})},
       {p640},
       true,
       p320,
       ""},
      {"one unreadable intrinsics byte, found among 256",
       digestOf(p320), {damaged(p320, {{9, 0xFF}})}, {p640}, false, p320, ""},
      {"one unreadable intrinsics byte with damaged digest bytes",
       damaged(digestOf(p320), {{0, 0xFF}, {7, 0xFF}}), {damaged(p320, {{14, 0xFF}})}, {p640}, true, p320, ""},
      {"a byte unread in both blocks takes a known payload's value",
       digestOf(p320), {damaged(p320, {{plain[0], 0xFF}})}, {damaged(p640, {{plain[0], 0xFF}})}, false, p320, ""},
      {"a byte that differs between the blocks: both values tried",
       digestOf(p320), {p320}, {damaged(p640, {{plain[1], 0x42}})}, false, p320, ""},
      {"three unreadable intrinsics bytes",
       digestOf(p320), {damaged(p320, {{3, 0xFF}, {4, 0xFF}, {5, 0xFF}})}, {p640}, true, {},
       "dorix: 3 bytes in doubt, too many to repair"},
      // The payload holds negative varints (runs of 0xFF ending in 0x01):
      // none of their bytes is doubted.
      {"negative varints raise no doubt", wrongDigest, {p320}, {p640}, false, {},
       "dorix: no repair matches the block checksum (0 bytes in doubt)"},
      {"49 bytes", digestOf(p320), {Bytes(p320.begin(), p320.begin() + 49)}, {Bytes(p640.begin(), p640.begin() + 49)},
       true, {}, "dorix: calibration block too short to repair"},
      {"reads of different lengths", digestOf(p320), {p320}, {Bytes(p640.begin(), p640.end() - 1)}, true, {},
       "dorix: the two calibration blocks differ in length"},
      {"no read of the other block", digestOf(p320), {p320}, {}, true, {},
       "dorix: repair needs reads of both calibration blocks"},
      {"a digest shorter than 16 bytes matches nothing", Bytes(8, 0), {p320}, {p640}, true, {},
       "dorix: no repair matches the block checksum (0 bytes in doubt)"},
  };
  // SCOPED_TRACE tags any failure with the case name, and the inner loop then repeats the case for
  // each worker count.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int workers : {1, 3}) {
      auto got = RepairBlock(c.stored, c.reads, c.others, c.trusted, known320, workers);
      if (c.want.empty()) {
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().String(), c.error);
      } else {
        ASSERT_TRUE(got) << got.error();
        EXPECT_TRUE(*got == c.want);
      }
    }
  }
}

// mergeReads keeps the first read and marks positions 1 and 3 as 0xFF, because the second and
// third reads differ there.
TEST(Repair, Helpers) {
  const Bytes reads[] = {{1, 2, 3, 4}, {1, 9, 3, 4}, {1, 2, 3, 5}};
  EXPECT_EQ(mergeReads(reads), (Bytes{1, 0xFF, 3, 0xFF}));

  struct Case {
    Bytes bytes;
    std::size_t pos;
    bool want;
  };
  // A run of nine 0xFF ends in 0x01 9 places on from position 0, and 1 place on from position 8.
  // Ten 0xFF put the 0x01 10 places on, past the limit. A run ending in 0x02, or one that runs off
  // the end, is not a varint.
  const Case cases[] = {
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, 0, true},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, 8, true},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, 0, false},  // 10 places on
      {{0xFF, 0xFF, 0x02}, 0, false},
      {{0xFF, 0xFF}, 0, false},  // runs off the end
      {{0x01}, 0, false},
  };
  for (const Case& c : cases) EXPECT_EQ(negativeVarint(c.bytes, c.pos), c.want) << c.pos << " of " << c.bytes.size();

  // Positions 2 to 21 without the fixed ones at 2, 7, 12 and 17 leave these sixteen.
  std::vector<std::size_t> matrix;
  for (std::size_t i = 0; i < 60; i++) {
    if (inMatrix(i)) matrix.push_back(i);
  }
  EXPECT_EQ(matrix, (std::vector<std::size_t>{3, 4, 5, 6, 8, 9, 10, 11, 13, 14, 15, 16, 18, 19, 20, 21}));
  // The fixed bytes are what every payload holds.
  for (int unit : {0, 1}) {
    for (int width : {320, 640}) {
      Bytes p = KnownUnitPayload(unit, width);
      for (auto [pos, v] : fixedBytes) EXPECT_EQ(p[pos], v) << pos;
    }
  }
  // Two built-in payloads for 320, in the order of units 0 and 1.
  EXPECT_EQ(knownBlocks(320).size(), 2u);
  EXPECT_TRUE(knownBlocks(320)[0] == KnownUnitPayload(0, 320));
  EXPECT_TRUE(knownBlocks(640)[1] == KnownUnitPayload(1, 640));
}

// A camera's blocks as the binding reads them, counting the reads.
struct Camera {
  std::map<int, std::vector<Bytes>> blocks;  // per depth width, one per read (the last repeats)
  // Counts each call per width, failed ones included.
  std::map<int, int> readsOf;
  // The reader keeps this, so the Camera must outlive every use of it.
  BlockReader reader() {
    return [this](int width) -> zenu::Result<Bytes> {
      auto& list = blocks[width];
      // Read i gets list entry i, and once past the end it keeps getting the last entry.
      int i = readsOf[width]++;
      // A width with no blocks fails every read.
      if (list.empty()) return zenu::Fail(zenu::Error::New("read failed"));
      return list[std::min<std::size_t>(std::size_t(i), list.size() - 1)];
    };
  }
  int total() const {
    int n = 0;
    for (auto [w, k] : readsOf) n += k;
    return n;
  }
};

// Overwrites the built block's leading digest with the given one, so a damaged payload can carry
// the good payload's digest.
Bytes blockOf(const Bytes& payload, const Bytes& storedDigest) {
  Bytes b = BuildEEPROMBlock(payload);
  std::copy(storedDigest.begin(), storedDigest.end(), b.begin());
  return b;
}

// Runs three repairs of one damaged block: a fresh one from camera reads, one from the saved file,
// and one from a replay with no reader. A corrupt cache file then forces a fresh repair.
TEST(Repair, RepairCalibrationUsesAndKeepsTheCache) {
  const Bytes p320 = KnownUnitPayload(0, 320);
  const Bytes p640 = KnownUnitPayload(0, 640);
  zenu::testing::TempDir cache;
  // Byte 10 lies in the intrinsics, so the repair must try its 256 values against the digest.
  const Bytes block = blockOf([&] { Bytes p = p320; p[10] = 0xFF; return p; }(), digestOf(p320));
  Camera cam;
  cam.blocks[320] = {block};
  cam.blocks[640] = {BuildEEPROMBlock(p640)};

  const auto path = repairCachePath(cache.path(), std::span(block).first(16), 320, 240);
  // The name is the stored digest in lowercase hex followed by _320x240.pb.
  EXPECT_EQ(path.filename().string(), [&] {
    std::string hex;
    for (std::uint8_t b : digestOf(p320)) hex += fmt::format("{:02x}", b);
    return hex + "_320x240.pb";
  }());

  auto first = repairCalibration(block, 320, 240, cam.reader(), cache.path());
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(first->Payload == p320);
  EXPECT_EQ(first->Source,
            "repaired from the camera's damaged calibration (matches the camera's checksum), saved to " + path.string());
  // Only one more read of each block is needed before the repair succeeds.
  EXPECT_EQ(cam.readsOf[320], 1) << "one more read of this block";
  EXPECT_EQ(cam.readsOf[640], 1) << "a good other block ends its reads";
  auto saved = zenu::fs::ReadFile(path);
  ASSERT_TRUE(saved);
  EXPECT_TRUE(Bytes(saved->begin(), saved->end()) == p320);

  // A hit in the cache gets a different Source from a fresh repair.
  const std::string fromCache =
      "repaired copy of the camera's damaged calibration, " + path.string() + " (matches the camera's checksum)";
  const int readsBefore = cam.total();
  auto second = repairCalibration(block, 320, 240, cam.reader(), cache.path());
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->Source, fromCache);
  EXPECT_EQ(cam.total(), readsBefore) << "the camera is not read again";

  // A replay passes no reader and can still use the cached repair.
  auto replay = repairCalibration(block, 320, 240, nullptr, cache.path());
  ASSERT_TRUE(replay) << replay.error();
  EXPECT_EQ(replay->Source, fromCache);

  // A corrupt cache file is ignored and replaced by a fresh repair.
  std::ofstream(path, std::ios::trunc) << "not a payload";
  // The corrupt file is read, rejected, and then rewritten with the repaired payload.
  auto third = repairCalibration(block, 320, 240, cam.reader(), cache.path());
  ASSERT_TRUE(third) << third.error();
  EXPECT_TRUE(third->Payload == p320);
  EXPECT_GT(cam.total(), readsBefore);
  EXPECT_TRUE(zenu::fs::ReadFile(path).value_or("") == std::string(p320.begin(), p320.end()));
}

// A failed repair saves nothing to the cache. A cache folder that can't be made only drops the
// "saved to" part from Source.
TEST(Repair, RepairCalibrationFailures) {
  const Bytes p320 = KnownUnitPayload(0, 320);
  const Bytes p640 = KnownUnitPayload(0, 640);
  const Bytes damaged = blockOf([&] { Bytes p = p320; p[10] = 0xFF; return p; }(), digestOf(p320));
  zenu::testing::TempDir cache;

  struct Case {
    const char* name;
    Bytes block;
    bool camera;
    std::vector<Bytes> other;
    std::string error;
  };
  // A replay with no cached repair can't repair anything, whatever the block. With a camera, a
  // block too short for its digest fails at parsing. A missing other block, or one of a different
  // length, fails as unreadable.
  const Case cases[] = {
      {"a replay without a cached repair", damaged, false, {}, "no camera to read the calibration from"},
      {"a block shorter than its digest, replayed", Bytes{1, 2, 3}, false, {}, "no camera to read the calibration from"},
      {"a block shorter than its digest", Bytes{1, 2, 3}, true, {BuildEEPROMBlock(p640)}, "dorix: EEPROM block too short"},
      {"the other block unreadable", damaged, true, {}, "the camera's other calibration block could not be read"},
      {"the other block of another length", damaged, true, {BuildEEPROMBlock(Bytes(p640.begin(), p640.end() - 3))},
       "the camera's other calibration block could not be read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Camera cam;
    cam.blocks[320] = {c.block};
    cam.blocks[640] = c.other;
    auto got = repairCalibration(c.block, 320, 240, c.camera ? cam.reader() : BlockReader(), cache.path());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().String(), c.error);
    // An unreadable other block is asked for twice before repair gives up.
    if (c.other.empty() && c.camera) {
      EXPECT_EQ(cam.readsOf[640], 2) << "two tries";
    }
  }
  EXPECT_FALSE(std::filesystem::exists(cache.path() / "dorix")) << "nothing saved";

  // An unusable cache folder only shortens the source.
  zenu::testing::TempDir blocked;
  // A plain file named dorix keeps the cache folder from being made, so saving fails.
  std::ofstream(blocked.path() / "dorix") << "a file where the folder goes";
  Camera cam;
  cam.blocks[320] = {damaged};
  cam.blocks[640] = {BuildEEPROMBlock(p640)};
  auto got = repairCalibration(damaged, 320, 240, cam.reader(), blocked.path());
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->Source, "repaired from the camera's damaged calibration (matches the camera's checksum)");
}

// This block has too much in doubt against the damaged other block; the other
// block is repaired first and then trusted.
TEST(Repair, RepairsTheOtherBlockFirst) {
  const Bytes p320 = KnownUnitPayload(0, 320);
  const Bytes p640 = KnownUnitPayload(0, 640);
  Bytes own = p320;
  own[6] = 0xFF;  // one intrinsics byte: 256 candidates
  Bytes other = p640;
  // 14 bytes that differ between the blocks: 2^14 more combinations each way.
  const auto spoiled = plainPositions(p640, 14);
  ASSERT_EQ(spoiled.size(), 14u);
  // XOR with 0x24 changes the byte, and the next line checks that none becomes 0xFF. That way each
  // counts as a difference between the blocks rather than an unreadable byte.
  for (std::size_t pos : spoiled) other[pos] = std::uint8_t(other[pos] ^ 0x24);
  for (std::size_t pos : spoiled) ASSERT_NE(other[pos], 0xFF);

  Camera cam;
  cam.blocks[320] = {blockOf(own, digestOf(p320))};
  cam.blocks[640] = {blockOf(other, digestOf(p640))};
  const Bytes ownReads[] = {own};
  const Bytes others[] = {other};
  // The one unread intrinsics byte plus the 14 differing bytes give 15 in doubt, which is refused.
  auto direct = RepairBlock(digestOf(p320), ownReads, others, false, knownBlocks(320));
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().String(), "dorix: 15 bytes in doubt, too many to repair");

  // An empty cacheDir means no cache, so Source has no "saved to" part.
  auto got = repairCalibration(cam.blocks[320][0], 320, 240, cam.reader(), {});
  ASSERT_TRUE(got) << got.error();
  EXPECT_TRUE(got->Payload == p320);
  EXPECT_EQ(got->Source, "repaired from the camera's damaged calibration (matches the camera's checksum)");
  // The other block is read twice when it has to be repaired first.
  EXPECT_EQ(cam.readsOf[640], 2);
  ASSERT_TRUE(ParseCalibration(got->Payload));
}

}  // namespace
}  // namespace dorix::live
