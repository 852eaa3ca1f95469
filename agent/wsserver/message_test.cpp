/*
 * Table tests pin the parsing and preview helpers to exact outputs: which envelopes are accepted
 * and what fields they yield, encoding, how box-measure fields are chosen and delays checked, JSON
 * scalar text, previews with their 140-character cut, padded summaries, and RawObject's structural
 * scanning. Each row carries the raw input and the expected result, and each loop prints the input
 * on a mismatch so the failing row can be found.
 */
#include <gtest/gtest.h>

#include "agent/wsserver/raw_json.h"
#include "agent/wsserver/wsserver.h"

namespace zenu::wsserver {
namespace {

// Only a JSON object or a bare null parses. Type and cmd must be strings or null, while the
// payload may be any value and is kept byte for byte.
TEST(ParseMessage, Envelopes) {
  struct Case {
    std::string raw;
    bool ok;
    std::string type, cmd, payload;
  };
  const Case cases[] = {
      {"null", true, "", "", ""},
      {" null ", true, "", "", ""},
      {"[]", false, "", "", ""},
      {"\"x\"", false, "", "", ""},
      {"5", false, "", "", ""},
      {"{\"type\":5}", false, "", "", ""},
      {"{\"cmd\":true}", false, "", "", ""},
      {"{not json", false, "", "", ""},
      {"{}", true, "", "", ""},
      {"{\"type\":null,\"cmd\":\"ping\"}", true, "", "ping", ""},
      {"{\"type\":\"\",\"cmd\":\"status\"}", true, "", "status", ""},
      {"{\"type\":\"status\",\"cmd\":\"print\"}", true, "status", "print", ""},
      // The payload keeps the peer's bytes, spacing and number spelling included.
      {"{\"type\":\"x\",\"payload\": {\"a\" : 1.50e1, \"b\":[ ]} }", true, "x", "", "{\"a\" : 1.50e1, \"b\":[ ]}"},
      {"{\"type\":\"x\",\"payload\":null}", true, "x", "", "null"},
      {"{\"\\u0074ype\":\"escaped-key\"}", true, "escaped-key", "", ""},
      {"{\"type\":\"a\",\"type\":\"b\"}", true, "b", "", ""},
  };
  for (const auto& c : cases) {
    auto m = ParseMessage(c.raw);
    // ASSERT ends the test at the first row whose acceptance differs, since the fields of a
    // refused parse are not examined.
    ASSERT_EQ(m.has_value(), c.ok) << c.raw;
    if (!c.ok) continue;
    EXPECT_EQ(m->Type, c.type) << c.raw;
    EXPECT_EQ(m->Cmd, c.cmd) << c.raw;
    EXPECT_EQ(m->Payload, c.payload) << c.raw;
  }
}

// Type appears even when empty, an empty cmd or payload is left out, and a payload's own member
// order survives.
TEST(Message, EncodeLeavesOutEmptyCmdAndPayload) {
  auto enc = [](Message m) { return *m.Encode(); };
  EXPECT_EQ(enc({"pong", "", ""}), R"({"type":"pong"})");
  EXPECT_EQ(enc({"", "x", ""}), R"({"type":"","cmd":"x"})");
  EXPECT_EQ(enc({"t", "c", R"({"b":1,"a":2})"}), R"({"type":"t","cmd":"c","payload":{"b":1,"a":2}})");
}

// Numbers and strings both give order text. The delay is -1 for fractions, words, booleans and
// values beyond ±1000000, and 0 when it is absent or an empty string.
TEST(ParseBoxMeasure, FieldsAndDelays) {
  struct Case {
    std::string raw;
    std::string order;
    int64_t delay;
    std::string timestamp;
  };
  const Case cases[] = {
      {R"({"type":"boxmeasure","order_number":12345})", "12345", 0, ""},
      {R"({"type":"boxmeasure","order_number":1.5e3})", "1.5e3", 0, ""},
      {R"({"type":"boxmeasure","payload":{"order_number":"A-1","delay":"3"}})", "A-1", 3, ""},
      {R"({"type":"boxmeasure","order_number":"  A-2 ","delay":5,"timestamp":" t1 "})", "A-2", 5, "t1"},
      {R"({"type":"boxmeasure","order_number":"A","delay":2.5})", "A", -1, ""},
      {R"({"type":"boxmeasure","order_number":"A","delay":5.0})", "A", 5, ""},
      {R"({"type":"boxmeasure","order_number":"A","delay":-3})", "A", -3, ""},
      {R"({"type":"boxmeasure","order_number":"A","delay":1000000})", "A", 1000000, ""},
      {R"({"type":"boxmeasure","order_number":"A","delay":1000001})", "A", -1, ""},
      {R"({"type":"boxmeasure","order_number":"A","delay":"soon"})", "A", -1, ""},
      {R"({"type":"boxmeasure","order_number":"A","delay":true})", "A", -1, ""},
      {R"({"type":"boxmeasure","order_number":"A","delay":" 7 "})", "A", 7, ""},
      {R"({"type":"boxmeasure","order_number":"A","delay":""})", "A", 0, ""},
      {R"({"type":"boxmeasure","order_number":true})", "", 0, ""},
      {R"({"type":"boxmeasure"})", "", 0, ""},
      // A "delay" key at the top level, null included, keeps the top level.
      {R"({"type":"boxmeasure","delay":null,"payload":{"order_number":"P"}})", "", 0, ""},
      // A top-level timestamp alone is dropped; so is a payload's.
      {R"({"type":"boxmeasure","timestamp":"t","payload":{"order_number":"P","timestamp":"pt"}})", "P", 0, "pt"},
      {R"({"type":"boxmeasure","timestamp":"t"})", "", 0, ""},
      {R"({"type":"boxmeasure","payload":{"timestamp":"pt"}})", "", 0, ""},
      {R"({"type":"boxmeasure","payload":"order"})", "", 0, ""},
  };
  for (const auto& c : cases) {
    BoxMeasureRequest r = ParseBoxMeasure(c.raw);
    EXPECT_EQ(r.OrderNumber, c.order) << c.raw;
    EXPECT_EQ(r.Delay, c.delay) << c.raw;
    EXPECT_EQ(r.Timestamp, c.timestamp) << c.raw;
  }
}

// Only strings and numbers yield text: strings are unescaped and trimmed, and numbers keep their
// spelling, such as -0.50.
TEST(JSONText, Values) {
  EXPECT_EQ(JSONText(std::nullopt), "");
  EXPECT_EQ(JSONText("null"), "");
  EXPECT_EQ(JSONText(R"("  a b ")"), "a b");
  EXPECT_EQ(JSONText(R"("\u0041")"), "A");
  EXPECT_EQ(JSONText("-0.50"), "-0.50");
  EXPECT_EQ(JSONText("1.5e3"), "1.5e3");
  EXPECT_EQ(JSONText("true"), "");
  EXPECT_EQ(JSONText("{}"), "");
  EXPECT_EQ(JSONText("[1]"), "");
}

// Exactly 140 characters pass with no suffix; one more brings the cut and the total byte count.
TEST(Preview, CutsAtCharactersAndFlattensLines) {
  EXPECT_EQ(Preview("a\nb\rc"), "a b c");
  std::string exact(140, 'x');
  EXPECT_EQ(Preview(exact), exact);
  std::string big(10000, 'y');
  EXPECT_EQ(Preview(big), std::string(140, 'y') + "…(10000 bytes total)");
  // 141 two-byte characters: cut after 140 characters, never inside one.
  std::string thai;
  // Each é is two bytes, so 141 of them total 282 bytes, and the cut must fall between characters.
  for (int i = 0; i < 141; i++) thai += "é";
  std::string want;
  for (int i = 0; i < 140; i++) want += "é";
  EXPECT_EQ(Preview(thai), want + "…(282 bytes total)");
}

// The name column is 20 characters wide. Cmd wins over Type, and with neither the name is (no
// cmd).
TEST(MsgSummary, NamesThePaddedCommand) {
  EXPECT_EQ(MsgSummary({"status", "", ""}, R"({"type":"status"})"), R"(cmd=status               {"type":"status"})");
  EXPECT_EQ(MsgSummary({"status", "get", ""}, "r"), "cmd=get                  r");
  EXPECT_EQ(MsgSummary({}, "null"), "cmd=(no cmd)             null");
  // A 25-character name overflows the column uncut, leaving only the single separating space.
  std::string longName(25, 'n');
  EXPECT_EQ(MsgSummary({longName, "", ""}, "r"), "cmd=" + longName + " r");
}

// Trailing text, a trailing comma and a missing colon are refused. Quotes and brackets inside
// strings do not end a value, and values come back as their raw bytes.
TEST(RawObject, RejectsWhatIsNotOneObject) {
  EXPECT_FALSE(RawObject::Scan("[1]"));
  EXPECT_FALSE(RawObject::Scan("{\"a\":1} x"));
  EXPECT_FALSE(RawObject::Scan("{\"a\":1,}"));
  EXPECT_FALSE(RawObject::Scan("{\"a\" 1}"));
  auto o = RawObject::Scan(R"( {"s":"a}\"b","o":{"x":[1,{"y":"]"}]},"n":-1e5} )");
  ASSERT_TRUE(o);
  EXPECT_EQ(*o->Get("s"), R"("a}\"b")");
  EXPECT_EQ(*o->Get("o"), R"({"x":[1,{"y":"]"}]})");
  EXPECT_EQ(*o->Get("n"), "-1e5");
  EXPECT_FALSE(o->Get("missing"));
}

}  // namespace
}  // namespace zenu::wsserver
