/*
 * Tests the field walker and the varint reader against payloads built by PayloadWriter. The cases
 * cover a well-formed message using each supported wire type, a table of malformed inputs each
 * paired with the exact error text walk must return, a handler that stops the walk early, and
 * varints at the ten-byte limit. fieldsOf gathers what walk reports, so each test checks number,
 * wire type, value and bytes field by field.
 */
#include "dorix/protobuf.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/camera/calib_builder.h"

namespace dorix {
namespace {

using Bytes = std::vector<std::uint8_t>;
using zenu::testing::camera::PayloadWriter;

// Collects every field walk reports and puts the walk's error in err when one is given. Each
// field's Bytes points into b, so the result is only usable while b lives.
std::vector<Field> fieldsOf(const Bytes& b, zenu::Error* err = nullptr) {
  std::vector<Field> out;
  zenu::Error e = walk(b, [&](const Field& f) {
    out.push_back(f);
    return zenu::Error();
  });
  if (err) *err = e;
  return out;
}

TEST(Walk, FieldsInOrder) {
  PayloadWriter w;
  // The chain uses all four supported wire types. It also has the largest field number, 2^61 - 1,
  // which fills a 64-bit key once the three wire-type bits sit below it, and an empty
  // length-delimited field, which must still be reported.
  w.VarintField(1, 150)
      .Fixed64Field(2, 0x0102030405060708ull)
      .StringField(3, "abc")
      .Fixed32Field(4, 0xDEADBEEF)
      .VarintField((1ull << 61) - 1, ~0ull)  // the largest field number, the largest value
      .StringField(5, "");
  zenu::Error err;
  std::vector<Field> f = fieldsOf(w.Bytes(), &err);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(f.size(), 6u);
  EXPECT_EQ(f[0].Number, 1u);
  EXPECT_EQ(f[0].Wire, kWireVarint);
  EXPECT_EQ(f[0].Value, 150u);
  EXPECT_EQ(f[1].Value, 0x0102030405060708ull);
  EXPECT_EQ(f[1].Wire, kWireFixed64);
  EXPECT_EQ(f[2].Wire, kWireBytes);
  EXPECT_EQ(f[2].Value, 0u);
  EXPECT_EQ(std::string(f[2].Bytes.begin(), f[2].Bytes.end()), "abc");
  EXPECT_EQ(f[3].Value, 0xDEADBEEFu);
  EXPECT_TRUE(f[3].Bytes.empty());
  EXPECT_EQ(f[4].Number, (1ull << 61) - 1);
  EXPECT_EQ(f[4].Value, ~0ull);
  EXPECT_EQ(f[5].Number, 5u);
  EXPECT_TRUE(f[5].Bytes.empty());

  EXPECT_TRUE(fieldsOf({}, &err).empty());
  EXPECT_FALSE(err);
}

TEST(Walk, Malformed) {
  // key encodes a key with nothing after it, and cat appends bytes. Together they let each case
  // below add only the payload bytes it needs after a valid key.
  auto key = [](std::uint64_t field, int wire) { return Bytes(PayloadWriter().Key(field, wire).Bytes()); };
  auto cat = [](Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // Each case names an input and the exact message walk must return. The inputs are keys and
  // varints longer than ten bytes or with a tenth byte above 1, fixed fields cut short, lengths
  // that run past the input or are huge (2^64-1, 2^63), the group wire types 3 and 4, and the
  // unused 6 and 7.
  struct {
    const char* name;
    Bytes in;
    std::string want;
  } cases[] = {
      {"11-byte key", {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}, "dorix: bad protobuf key"},
      {"key with a tenth byte of 2", {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x02},
       "dorix: bad protobuf key"},
      {"unterminated key", {0x88}, "dorix: bad protobuf key"},
      {"missing varint", key(1, 0), "dorix: bad protobuf varint"},
      {"unterminated varint", cat(key(1, 0), {0xFF, 0xFF}), "dorix: bad protobuf varint"},
      {"11-byte varint", cat(key(1, 0), {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}),
       "dorix: bad protobuf varint"},
      {"fixed64 of 7 bytes", cat(key(1, 1), {1, 2, 3, 4, 5, 6, 7}), "dorix: truncated fixed64"},
      {"fixed32 of 3 bytes", cat(key(1, 5), {1, 2, 3}), "dorix: truncated fixed32"},
      {"length past the end", cat(key(1, 2), {5, 1, 2, 3, 4}), "dorix: truncated protobuf field"},
      {"missing length", key(1, 2), "dorix: truncated protobuf field"},
      {"malformed length", cat(key(1, 2), {0x80}), "dorix: truncated protobuf field"},
      {"length 2^64-1", cat(key(1, 2), {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x00}),
       "dorix: truncated protobuf field"},
      {"length 2^63", cat(key(1, 2), {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01, 0x00}),
       "dorix: truncated protobuf field"},
      {"wire type 3", key(1, 3), "dorix: unsupported protobuf wire type 3"},
      {"wire type 4", key(1, 4), "dorix: unsupported protobuf wire type 4"},
      {"wire type 6", key(1, 6), "dorix: unsupported protobuf wire type 6"},
      {"wire type 7", key(1, 7), "dorix: unsupported protobuf wire type 7"},
      {"good field, then truncation", cat(cat(key(1, 0), {1}), key(2, 5)), "dorix: truncated fixed32"},
  };
  // Only the error text is compared; any fields collected before the failure are ignored.
  for (const auto& c : cases) {
    zenu::Error err;
    fieldsOf(c.in, &err);
    EXPECT_EQ(err.Message(), c.want) << c.name;
  }
}

// The handler's own error for field 2 must come back unchanged, and field 3 must never reach the
// handler, so calls ends at 2.
TEST(Walk, HandlerErrorEndsTheWalk) {
  PayloadWriter w;
  w.VarintField(1, 1).VarintField(2, 2).VarintField(3, 3);
  const zenu::Error stop = zenu::Error::New("stop");
  int calls = 0;
  zenu::Error err = walk(w.Bytes(), [&](const Field& f) {
    calls++;
    return f.Number == 2 ? stop : zenu::Error();
  });
  EXPECT_EQ(err, stop);
  EXPECT_EQ(calls, 2);
}

TEST(ReadVarint, TenByteLimit) {
  std::uint64_t v = 0;
  // Nine 0xFF bytes and a final 0x01 set all 64 bits, the largest value a varint can hold.
  Bytes max = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01};
  EXPECT_EQ(readVarint(max, v), 10u);
  EXPECT_EQ(v, ~0ull);
  // A negative int64 cast to uint64 has its top bit set, so -1 needs the full ten bytes.
  Bytes minus1 = PayloadWriter().Varint(std::uint64_t(std::int64_t(-1))).Bytes();
  EXPECT_EQ(minus1, max);
  // 0x81 supplies 1 in the low seven bits, the two 0x80 bytes add zero bits, and 0x00 ends the
  // varint. The reader accepts the padding and reports all 4 bytes used.
  Bytes padded = {0x81, 0x80, 0x80, 0x00};  // overlong but valid: 1
  EXPECT_EQ(readVarint(padded, v), 4u);
  EXPECT_EQ(v, 1u);
}

}  // namespace
}  // namespace dorix
