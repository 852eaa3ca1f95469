/*
 * Tests the calibration parsers with case tables. ParseEEPROMBlock is run on good, trailing,
 * damaged and empty blocks and on refused headers, SameMD5 on digests with unreadable or changed
 * bytes, and ParseCalibration on round trips of known units and on hand-built payloads.
 * payloadWith starts from a neutral calibration, lets a test edit or drop parts of it, and appends
 * extra fields in chosen encodings. It relies on the parser letting later list occurrences append
 * and later scalar occurrences replace.
 */
#include "dorix/calibration.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "testing/camera/calib_builder.h"
#include "testing/camera/known_units.h"

namespace dorix {
namespace {

namespace cam = zenu::testing::camera;
using Bytes = std::vector<std::uint8_t>;

TEST(ParseEEPROMBlock, Splits) {
  const Bytes payload = cam::KnownUnitPayload(0, 640);
  const Bytes good = cam::BuildEEPROMBlock(payload);
  // The block is a 24-byte header followed by the payload.
  ASSERT_EQ(good.size(), 24 + payload.size());

  auto withTrailer = good;
  // Trailing bytes beyond the stated length must leave the payload and the digest result as in the
  // good block.
  withTrailer.insert(withTrailer.end(), 40, 0xFF);  // what follows the payload is not read
  auto badDigest = good;
  // Byte 3 lies in the stored digest, so only the digest is damaged.
  badDigest[3] ^= 0x10;
  auto badPayload = good;
  // Byte 124 is the payload's 101st byte; the stored digest no longer matches, but the block must
  // still parse.
  badPayload[24 + 100] ^= 0x01;
  // An empty payload gives a 24-byte block whose digest is that of no bytes.
  const Bytes emptyBlock = cam::BuildEEPROMBlock({});

  struct {
    const char* name;
    const Bytes& block;
    std::size_t payloadSize;
    bool digestGood;
  } cases[] = {
      {"good", good, payload.size(), true},
      {"bytes after the payload", withTrailer, payload.size(), true},
      {"bad digest", badDigest, payload.size(), false},
      {"damaged payload", badPayload, payload.size(), false},
      {"empty payload", emptyBlock, 0, true},
  };
  for (const auto& c : cases) {
    // Every case parses: a digest problem only clears DigestGood.
    auto b = ParseEEPROMBlock(c.block);
    ASSERT_TRUE(b) << c.name << ": " << b.error().Message();
    EXPECT_EQ(b->Payload.size(), c.payloadSize) << c.name;
    EXPECT_EQ(b->Payload.data(), c.block.data() + 24) << c.name;  // the block's own bytes
    EXPECT_EQ(b->DigestGood, c.digestGood) << c.name;
  }
}

TEST(ParseEEPROMBlock, Refuses) {
  Bytes marker05(24, 0);
  // Only the marker's last byte differs from the expected marker.
  marker05[16] = 1, marker05[17] = 2, marker05[18] = 3, marker05[19] = 5;
  Bytes short90 = cam::BuildEEPROMBlock(Bytes(100, 7));
  // The header still states 100 bytes, but only 90 follow it.
  short90.resize(24 + 90);
  Bytes huge(24, 0);
  // A valid marker and length bytes 0xFF 0xFF state 65535 payload bytes with none present.
  huge[16] = 1, huge[17] = 2, huge[18] = 3, huge[19] = 4, huge[22] = 0xFF, huge[23] = 0xFF;
  struct {
    const char* name;
    Bytes block;
    std::string want;
  } cases[] = {
      {"23 bytes", Bytes(23, 0), "dorix: EEPROM block too short"},
      {"empty", {}, "dorix: EEPROM block too short"},
      {"marker 01 02 03 05", marker05, "dorix: EEPROM block marker not found"},
      {"90 of 100 bytes", short90, "dorix: EEPROM block holds 90 of 100 bytes"},
      {"0 of 65535 bytes", huge, "dorix: EEPROM block holds 0 of 65535 bytes"},
  };
  for (const auto& c : cases) {
    auto b = ParseEEPROMBlock(c.block);
    ASSERT_FALSE(b) << c.name;
    EXPECT_EQ(b.error().Message(), c.want) << c.name;
  }
}

TEST(SameMD5, UnreadableBytes) {
  const Bytes payload = cam::KnownUnitPayload(1, 320);
  const Digest d = MD5::Of(payload);
  // Builds a copy of the digest with the listed bytes set to 0xFF and, when changeAt is given, one
  // byte changed.
  auto stored = [&](std::initializer_list<int> ff, int changeAt = -1) {
    Bytes s(d.begin(), d.end());
    for (int i : ff) s[std::size_t(i)] = 0xFF;
    // The replacement is 0x00 or 0x01, never 0xFF, so the change counts as a real mismatch rather
    // than an unreadable byte.
    if (changeAt >= 0) s[std::size_t(changeAt)] = std::uint8_t(s[std::size_t(changeAt)] == 0x00 ? 0x01 : 0x00);
    return s;
  };
  // The block starts with the digest, so passing the whole block compares its first 16 bytes.
  Bytes asBlock = cam::BuildEEPROMBlock(payload);
  // One byte short of a digest, which SameMD5 refuses before comparing anything.
  Bytes fifteen(d.begin(), d.end() - 1);
  // Four 0xFF bytes leave 12 equal and pass, five leave 11 and fail, and one changed byte fails
  // however many others are equal.
  struct {
    const char* name;
    Bytes stored;
    bool want;
  } cases[] = {
      {"equal", stored({}), true},
      {"4 bytes unreadable", stored({0, 5, 9, 15}), true},
      {"5 bytes unreadable", stored({0, 5, 9, 14, 15}), false},
      {"one byte changed", stored({}, 7), false},
      {"3 unreadable and one changed", stored({1, 2, 3}, 7), false},
      {"15 bytes", fifteen, false},
      {"a whole block (first 16 bytes)", asBlock, true},
  };
  // Both overloads must agree, since sameMD5 hashes the payload and then compares through SameMD5.
  for (const auto& c : cases) {
    EXPECT_EQ(SameMD5(c.stored, d), c.want) << c.name;
    EXPECT_EQ(sameMD5(c.stored, payload), c.want) << c.name;
  }
  // A digest byte that is really 0xFF is equal, not unreadable.
  Digest withFF = d;
  withFF[0] = 0xFF;
  EXPECT_TRUE(SameMD5(Bytes(withFF.begin(), withFF.end()), withFF));
}

TEST(ParseCalibration, RoundTrip) {
  // Each known unit is parsed at both depth widths and must equal the record the test data gives
  // for it.
  for (int unit = 0; unit < cam::kKnownUnits; unit++) {
    for (int width : {320, 640}) {
      auto c = ParseCalibration(cam::KnownUnitPayload(unit, width));
      ASSERT_TRUE(c) << c.error().Message();
      EXPECT_EQ(*c, cam::KnownUnitCalibration(unit, width));
    }
  }
  Calibration neutral = cam::NeutralCalibration(640, 480);
  neutral.DepthOffset = -12;  // written as field 12 when set
  // Building and then parsing the neutral calibration must give it back unchanged, the negative
  // depth offset included.
  auto c = ParseCalibration(cam::BuildCalibrationPayload(neutral));
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(*c, neutral);
}

// A payload from the neutral calibration with some lists left out, so that a
// test can append them in its own encoding (lists grow across occurrences).
Bytes payloadWith(const std::function<void(Calibration&)>& change, const std::function<void(cam::PayloadWriter&)>& more) {
  // The neutral calibration is complete, so an unchanged payload parses; tests clear a list here
  // and add it back in their own encoding.
  Calibration c = cam::NeutralCalibration(320, 240);
  change(c);
  cam::PayloadWriter w;
  // The built payload comes first, so fields added by more follow it: their lists append and their
  // scalars replace.
  w.Raw(cam::BuildCalibrationPayload(c));
  more(w);
  return w.Take();
}

TEST(ParseCalibration, Encodings) {
  // The list holds both int32 extremes, checking that values survive the cut to 32 bits in either
  // encoding.
  const std::vector<std::int32_t> wiggle = {3, -1, 0, 2147483647, -2147483647 - 1, 12};
  // Field 5 as separate varint fields, negative values as 10-byte varints.
  Bytes separate = payloadWith([](Calibration& c) { c.WigglingError80.clear(); },
                               [&](cam::PayloadWriter& w) {
                                 for (std::int32_t v : wiggle) w.Int32Field(5, v);
                               });
  Bytes packed = payloadWith([](Calibration& c) { c.WigglingError80.clear(); },
                             [&](cam::PayloadWriter& w) { w.PackedInt32s(5, wiggle); });
  // Separate varint occurrences and one packed field must give the same list.
  auto a = ParseCalibration(separate), b = ParseCalibration(packed);
  ASSERT_TRUE(a) << a.error().Message();
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_EQ(a->WigglingError80, wiggle);
  EXPECT_EQ(b->WigglingError80, wiggle);

  // Field 7 as 85 bytes: 21 floats, the 85th byte ignored; then one more
  // fixed32 occurrence and a packed one of 4 bytes make the lists grow.
  std::vector<float> fit(21);
  // E.g. i = 0 gives -3 and i = 20 gives 7; each float is then written as 4 little-endian bytes.
  for (int i = 0; i < 21; i++) fit[std::size_t(i)] = 0.5f * float(i) - 3;
  Bytes body;
  for (float f : fit) {
    auto bits = std::bit_cast<std::uint32_t>(f);
    for (int i = 0; i < 4; i++) body.push_back(std::uint8_t(bits >> (8 * i)));
  }
  // An 85th byte, too few for a 22nd float, which must be dropped.
  body.push_back(0x42);
  auto c = ParseCalibration(payloadWith([](Calibration& k) { k.Fitting80.clear(); },
                                        [&](cam::PayloadWriter& w) { w.BytesField(7, body); }));
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->Fitting80, fit);
  // Fitting100 keeps 19 values from the builder; the fixed32 occurrence adds the 20th and the
  // packed one the 21st, meeting the count of 21.
  c = ParseCalibration(payloadWith([](Calibration& k) { k.Fitting100.resize(19); },
                                   [&](cam::PayloadWriter& w) {
                                     w.FloatField(8, 7.5f);
                                     w.PackedFloats(8, std::vector<float>{-1.25f});
                                   }));
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->Fitting100.size(), 21u);
  EXPECT_EQ(c->Fitting100[19], 7.5f);
  EXPECT_EQ(c->Fitting100[20], -1.25f);

  // Field 6 as bytes whose varint run ends in a malformed varint: the run stops there.
  c = ParseCalibration(payloadWith([](Calibration& k) { k.WigglingError100.clear(); },
                                   [&](cam::PayloadWriter& w) { w.BytesField(6, Bytes{0x05, 0x96, 0x01, 0x80}); }));
  ASSERT_TRUE(c) << c.error().Message();
  // 0x05 is 5; 0x96 0x01 is 0x16 + (1 << 7) = 150; the lone 0x80 announces another byte that never
  // comes, so the run stops with two values and the payload still parses.
  EXPECT_EQ(c->WigglingError100, (std::vector<std::int32_t>{5, 150}));

  // Scalars: a later occurrence replaces an earlier one; the low 32 bits of a
  // fixed32 or fixed64 count; a length-delimited one is 0.
  c = ParseCalibration(payloadWith([](Calibration&) {},
                                   [&](cam::PayloadWriter& w) {
                                     w.Fixed32Field(3, 0xFFFFFFF6u);                // −10
                                     w.Fixed64Field(4, 0x7FFFFFFF00000020ull);     // 32
                                     w.Int32Field(12, 5).StringField(12, "x");    // 0
                                     w.VarintField(11, 7);                         // empty serial
                                     w.StringField(11, "SN-1").StringField(11, "SN-2");
                                   }));
  ASSERT_TRUE(c) << c.error().Message();
  // 0xFFFFFFF6 read as int32 is -10; of the fixed64 0x7FFFFFFF00000020 only 0x20 = 32 remains;
  // field 12's string occurrence comes last and gives 0.
  EXPECT_EQ(c->GlobalOffset80, -10);
  EXPECT_EQ(c->GlobalOffset100, 32);
  EXPECT_EQ(c->DepthOffset, 0);
  // Field 11's varint occurrence gives an empty serial, and the last string occurrence wins.
  EXPECT_EQ(c->SerialNumber, "SN-2");
  c = ParseCalibration(payloadWith([](Calibration&) {}, [&](cam::PayloadWriter& w) { w.VarintField(11, 7); }));
  ASSERT_TRUE(c) << c.error().Message();
  // A varint serial alone leaves the serial empty rather than failing the payload.
  EXPECT_EQ(c->SerialNumber, "");

  // Fields 1 and 2: only their fixed32 sub-fields 1..4 (1..5) set floats; a
  // length-delimited sub-field gives 0; a field 1 that is not a message sets nothing.
  cam::PayloadWriter sub;
  // Sub-field 6 is outside 1..5 and is skipped; sub-field 5 comes as a varint, but its low 32 bits
  // still become K3's float bits.
  sub.FloatField(1, -0.25f).StringField(2, "ab").FloatField(6, 9).VarintField(5, 0x3F800000);  // K3 = 1.0
  c = ParseCalibration(payloadWith([](Calibration&) {},
                                   [&](cam::PayloadWriter& w) {
                                     w.BytesField(2, sub.Bytes());
                                     // Neither field 1 occurrence is length-delimited, so both set
                                     // nothing and Fx keeps its neutral value.
                                     w.VarintField(1, 0x3F800000);
                                     w.Fixed32Field(1, 0x3F800000);
                                   }));
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->K1, -0.25f);
  // Sub-field 2 is length-delimited, so K2 gets 0 instead of its neutral value.
  EXPECT_EQ(c->K2, 0.0f);
  EXPECT_EQ(c->K3, 1.0f);
  EXPECT_EQ(c->Fx, 0.8f * 320);

  // Unknown fields of every wire type are skipped.
  c = ParseCalibration(payloadWith([](Calibration&) {},
                                   [&](cam::PayloadWriter& w) {
                                     // Field 13 is not a calibration field, so every wire type of
                                     // it must be skipped without changing the record.
                                     w.VarintField(13, 1).Fixed64Field(13, 2).StringField(13, "x").Fixed32Field(13, 3);
                                     w.VarintField(1000, 1);
                                   }));
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(*c, cam::NeutralCalibration(320, 240));
}

TEST(ParseCalibration, Refuses) {
  // NaN and infinity are written into otherwise valid payloads to reach the finiteness checks.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Each case breaks one rule, and the message shows which check fires first; e.g. an empty
  // payload fails on the fitting counts, since those come before the other checks.
  struct {
    const char* name;
    Bytes payload;
    std::string want;
  } cases[] = {
      {"fitting 21/20", payloadWith([](Calibration& c) { c.Fitting100.pop_back(); }, [](cam::PayloadWriter&) {}),
       "dorix: fitting tables have 21/20 values, want 21"},
      {"no fitting", payloadWith([](Calibration& c) { c.Fitting80.clear(); c.Fitting100.clear(); },
                                 [](cam::PayloadWriter&) {}),
       "dorix: fitting tables have 0/0 values, want 21"},
      {"3 temperature coefficients", payloadWith([](Calibration& c) { c.TempOffset80.pop_back(); },
                                                 [](cam::PayloadWriter&) {}),
       "dorix: temperature coefficients missing"},
      {"5 temperature coefficients", payloadWith([](Calibration& c) { c.TempOffset100.push_back(1); },
                                                 [](cam::PayloadWriter&) {}),
       "dorix: temperature coefficients missing"},
      {"no wiggling at 100 MHz", payloadWith([](Calibration& c) { c.WigglingError100.clear(); },
                                             [](cam::PayloadWriter&) {}),
       "dorix: wiggling tables missing"},
      {"walker error", payloadWith([](Calibration&) {}, [](cam::PayloadWriter& w) { w.Key(20, 3); }),
       "dorix: unsupported protobuf wire type 3"},
      {"malformed intrinsics", payloadWith([](Calibration&) {}, [](cam::PayloadWriter& w) { w.BytesField(1, Bytes{0x0D, 1}); }),
       "dorix: truncated fixed32"},
      {"empty payload", {}, "dorix: fitting tables have 0/0 values, want 21"},
      {"NaN focal length", payloadWith([&](Calibration& c) { c.Fx = nan; }, [](cam::PayloadWriter&) {}),
       "dorix: bad lens intrinsics"},
      {"zero focal length", payloadWith([&](Calibration& c) { c.Fy = 0; }, [](cam::PayloadWriter&) {}),
       "dorix: bad lens intrinsics"},
      {"negative focal length", payloadWith([&](Calibration& c) { c.Fx = -300; }, [](cam::PayloadWriter&) {}),
       "dorix: bad lens intrinsics"},
      {"infinite principal point", payloadWith([&](Calibration& c) { c.Cy = inf; }, [](cam::PayloadWriter&) {}),
       "dorix: bad lens intrinsics"},
      {"infinite distortion", payloadWith([&](Calibration& c) { c.K3 = -inf; }, [](cam::PayloadWriter&) {}),
       "dorix: bad lens intrinsics"},
      {"NaN in a fitting table", payloadWith([&](Calibration& c) { c.Fitting100[4] = nan; }, [](cam::PayloadWriter&) {}),
       "dorix: calibration tables hold a value that is not finite"},
      {"infinite temperature coefficient",
       payloadWith([&](Calibration& c) { c.TempOffset80[0] = inf; }, [](cam::PayloadWriter&) {}),
       "dorix: calibration tables hold a value that is not finite"},
  };
  for (const auto& c : cases) {
    // A key with wire type 3 makes the walker fail; in field 1, 0x0D is the key for sub-field 1
    // with wire type 5, and only one byte follows, so the nested walk fails and so does the whole
    // payload.
    auto r = ParseCalibration(c.payload);
    // Every case must fail with exactly the expected message.
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace dorix
