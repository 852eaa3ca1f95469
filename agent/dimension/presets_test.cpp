/*
 * Google Test cases for box presets: the order and wording of Check failures, alias trimming with
 * a JSON round trip, the matching rule table, and withPreset on copies and shared results. They
 * also cover the rounding of the log and message texts. Expected strings are compared exactly, so
 * any change to a format string or error message must be made here as well.
 */
#include "agent/dimension/presets.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "agent/dimension/measure.h"
#include "base/json_value.h"

namespace zenu::dimension {
namespace {

// NaN stands for a reading or setting that is not a number; every range check and the matcher must
// reject it.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::string thai(int n) {
  std::string s;
  // Each copy of this letter is one code point but three bytes, so thai(33) proves the alias limit
  // counts code points, not bytes.
  for (int i = 0; i < n; ++i) s += "\u0e01";  // three bytes each
  return s;
}

TEST(PresetCheck, FirstFailureInOrder) {
  const BoxPreset ok{"M", 320, 210, 120};
  struct Case {
    std::string name;
    double tol;
    std::vector<BoxPreset> presets;
    std::string want;  // "" = valid
  };
  // Cases whose presets would also fail show which check comes first. "case and spaces" expects
  // the second alias trimmed and quoted as "box". In the escaped case the trailing tab is trimmed
  // and the inner quote is escaped by the quoting.
  std::vector<Case> cases = {
      {"defaults", 20, {}, ""},
      {"tolerance 1", 1, {ok}, ""},
      {"tolerance 200", 200, {ok}, ""},
      {"tolerance 0.5", 0.5, {ok}, "tolerance must be 1\u2013200 mm"},
      {"tolerance 200.01", 200.01, {ok}, "tolerance must be 1\u2013200 mm"},
      {"tolerance NaN", kNaN, {ok}, "tolerance must be 1\u2013200 mm"},
      // The tolerance is judged before anything in the list.
      {"tolerance before presets", 0, {BoxPreset{"", 0, 0, 0}}, "tolerance must be 1\u2013200 mm"},
      {"32 Thai characters", 20, {BoxPreset{thai(32), 1, 1, 1}}, ""},
      {"33 Thai characters", 20, {ok, BoxPreset{thai(33), 1, 1, 1}}, "preset 2: alias must be 1\u201332 characters"},
      {"spaces only", 20, {BoxPreset{" \t\n ", 1, 1, 1}}, "preset 1: alias must be 1\u201332 characters"},
      {"case and spaces", 20, {BoxPreset{"Box", 1, 1, 1}, BoxPreset{" box ", 2, 2, 2}},
       "alias \"box\" is used twice"},
      {"quoted with escapes", 20, {BoxPreset{"a\"b\t", 1, 1, 1}, BoxPreset{"A\"B\t", 1, 1, 1}},
       "alias \"A\\\"B\" is used twice"},
      {"Thai has no case", 20, {BoxPreset{thai(2), 1, 1, 1}, BoxPreset{thai(3), 1, 1, 1}}, ""},
      {"side 1 and 3000", 20, {BoxPreset{"S", 1, 3000, 1}}, ""},
      {"width 0", 20, {BoxPreset{" S ", 0, 10, 10}}, "S: sides must be 1\u20133000 mm"},
      {"length 3001", 20, {BoxPreset{"S", 10, 3001, 10}}, "S: sides must be 1\u20133000 mm"},
      {"height NaN", 20, {BoxPreset{"S", 10, 10, kNaN}}, "S: sides must be 1\u20133000 mm"},
  };
  {
    // The aliases P0 to P200 are distinct and the sides valid, so only the count can fail.
    Case many{"201 presets", 20, {}, "at most 200 presets"};
    for (int i = 0; i < 201; ++i) many.presets.push_back(BoxPreset{"P" + std::to_string(i), 10, 10, 10});
    cases.push_back(many);
    // Dropping one preset leaves exactly kMaxPresets, which must pass.
    Case most{"200 presets", 20, many.presets, ""};
    most.presets.pop_back();
    cases.push_back(most);
  }
  for (const Case& c : cases) {
    PresetSettings s{.Enabled = true, .TolMM = c.tol, .Presets = c.presets};
    const PresetSettings before = s;
    const zenu::Error err = s.Check();
    if (c.want.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err;
    } else {
      EXPECT_EQ(err.String(), c.want) << c.name;
    }
    // Checking changes nothing (compared field by field: NaN is never equal).
    EXPECT_EQ(s.Presets.size(), before.Presets.size()) << c.name;
    // Aliases are compared to show that Check does not trim in place.
    for (size_t i = 0; i < s.Presets.size(); ++i) EXPECT_EQ(s.Presets[i].Alias, before.Presets[i].Alias);
  }
}

TEST(PresetSettings, TrimAliasesAndJSON) {
  // The leading no-break space is trimmed as well, so trimming handles a non-ASCII space.
  PresetSettings s{.Enabled = true, .TolMM = 12.5, .Presets = {{" M\t", 320, 210, 120}, {"\u00a0<S>", 1.5, 2, 3}}};
  s.TrimAliases();
  EXPECT_EQ(s.Presets[0].Alias, "M");
  EXPECT_EQ(s.Presets[1].Alias, "<S>");

  json::Writer w;
  s.WriteJSON(w);
  const std::string text = w.Finish().value();
  EXPECT_EQ(text,
            "{\"enabled\":true,\"tolerance_mm\":12.5,\"presets\":[{\"alias\":\"M\",\"width_mm\":320,\"length_mm\":210,"
            "\"height_mm\":120},{\"alias\":\"\\u003cS\\u003e\",\"width_mm\":1.5,\"length_mm\":2,\"height_mm\":3}]}");

  // Starting from TolMM 0 proves the tolerance really came from the text; equality with s confirms
  // the round trip.
  PresetSettings back{.TolMM = 0};
  ASSERT_FALSE(back.DecodeJSON(json::Parse(text).value()));
  EXPECT_EQ(back, s);

  // An empty list is [], never null.
  json::Writer e;
  // A default record writes tolerance 20 and an empty array.
  PresetSettings{}.WriteJSON(e);
  EXPECT_EQ(e.Finish().value(), "{\"enabled\":false,\"tolerance_mm\":20,\"presets\":[]}");

  // A body without tolerance read into a zero record is refused by Check.
  PresetSettings sent{.TolMM = 0};
  // The null presets keep the record's empty list; the missing tolerance leaves 0, which Check
  // then refuses.
  ASSERT_FALSE(sent.DecodeJSON(json::Parse(R"({"enabled":true,"presets":null})").value()));
  EXPECT_EQ(sent.Check().String(), "tolerance must be 1\u2013200 mm");

  PresetSettings bad;
  // A number for alias and a string for tolerance are wrong types, and each decode must fail.
  EXPECT_TRUE(bad.DecodeJSON(json::Parse(R"({"presets":[{"alias":5}]})").value()));
  EXPECT_TRUE(bad.DecodeJSON(json::Parse(R"({"tolerance_mm":"20"})").value()));
}

TEST(MatchPreset, RuleTable) {
  struct Case {
    std::string name;
    std::vector<BoxPreset> presets;
    double tol;
    std::array<double, 3> measured;
    MatchedPreset want;
  };
  // In "least largest difference", B sorted is {100, 100, 106} with d 6 and sum 6, while A has d 5
  // and sum 15, so A wins despite its larger sum.
  const std::vector<Case> cases = {
      // Sorted sides differ by 2, 5 and 8; the preset's own order is reported.
      {"sorted sides", {{"A", 120, 320, 210}}, 10, {312, 205, 118}, {"A", true, 120, 320, 210}},
      {"difference equal to tolerance", {{"A", 110, 100, 100}}, 10, {100, 100, 100}, {"A", true, 110, 100, 100}},
      {"0.001 beyond tolerance", {{"A", 110.001, 100, 100}}, 10, {100, 100, 100}, {}},
      // A: d 5, s 15; B: d 6, s 6. The least largest difference wins.
      {"least largest difference", {{"B", 106, 100, 100}, {"A", 105, 105, 105}}, 10, {100, 100, 100},
       {"A", true, 105, 105, 105}},
      // Equal largest difference 5: the least sum wins.
      {"least sum", {{"A", 105, 105, 100}, {"B", 105, 100, 100}}, 10, {100, 100, 100},
       {"B", true, 105, 100, 100}},
      {"first of equals", {{"A", 105, 100, 100}, {"B", 100, 105, 100}}, 10, {100, 100, 100},
       {"A", true, 105, 100, 100}},
      {"none within", {{"A", 200, 200, 200}}, 20, {100, 100, 100}, {}},
      {"empty list", {}, 20, {100, 100, 100}, {}},
      {"measured NaN", {{"A", 100, 100, 100}}, 20, {kNaN, 100, 100}, {}},
      {"preset side NaN", {{"A", kNaN, 100, 100}, {"B", 100, 101, 100}}, 20, {100, 100, 100},
       {"B", true, 100, 101, 100}},
  };
  for (const Case& c : cases) {
    // The vector converts to the span parameter.
    EXPECT_EQ(matchPreset(c.presets, c.tol, c.measured[0], c.measured[1], c.measured[2]), c.want) << c.name;
  }
}

// The measured sides lie within 20 mm of carton M (largest difference 7.54) and far from S, so M
// is the expected match.
MeasurementResult okResult() {
  MeasurementResult r;
  r.Status = "ok";
  r.WidthMM = 312.46;
  r.LengthMM = 205.04;
  r.HeightMM = 118.93;
  r.Message = "312.5 x 205.0 x 118.9 mm";
  r.AllPoints = PointList{{1, 2, 3}};
  // The cloud holds four points laid out as 2 x 2.
  r.Cloud = std::vector<dorix::DXPointCloudData>(4, {1, 2, 300});
  r.CloudWidth = 2;
  r.CloudHeight = 2;
  return r;
}

TEST(WithPreset, AppliesToACopy) {
  const MeasurementResult r = okResult();
  const PresetSettings on{.Enabled = true, .TolMM = 20, .Presets = {{"S", 100, 100, 100}, {"M", 320, 210, 120}}};

  const MeasurementResult m = withPreset(r, on);
  EXPECT_EQ(m.WidthMM, 320);
  EXPECT_EQ(m.LengthMM, 210);
  EXPECT_EQ(m.HeightMM, 120);
  ASSERT_TRUE(m.Preset);
  EXPECT_EQ(*m.Preset, (PresetMatch{"M", {312.46, 205.04, 118.93}}));
  EXPECT_EQ(m.Message, "Preset M: 320 x 210 x 120 mm (measured 312.5 x 205.0 x 118.9 mm)");
  // The copy shares the point lists and the cloud; the original is untouched.
  EXPECT_EQ(m.Cloud.buffer(), r.Cloud.buffer());
  EXPECT_EQ(m.AllPoints.get(), r.AllPoints.get());
  EXPECT_EQ(r.WidthMM, 312.46);
  EXPECT_FALSE(r.Preset);
  EXPECT_EQ(r.Message, "312.5 x 205.0 x 118.9 mm");

  PresetSettings far = on;
  far.Presets = {{"L", 600, 400, 400}};
  // Sorted, L is {400, 400, 600} against {118.93, 205.04, 312.46}, far beyond 20 mm.
  const MeasurementResult n = withPreset(r, far);
  EXPECT_EQ(n.WidthMM, 312.46);
  ASSERT_TRUE(n.Preset);
  EXPECT_EQ(*n.Preset, (PresetMatch{"", {312.46, 205.04, 118.93}}));
  EXPECT_EQ(n.Message, "312.5 x 205.0 x 118.9 mm (no preset within 20 mm)");

  // An empty list with presets on still gives a record without alias.
  const MeasurementResult e = withPreset(r, PresetSettings{.Enabled = true, .TolMM = 12.5, .Presets = {}});
  ASSERT_TRUE(e.Preset);
  EXPECT_EQ(e.Preset->Alias, "");
  EXPECT_EQ(e.Message, "312.5 x 205.0 x 118.9 mm (no preset within 12 mm)");
}

TEST(WithPreset, UnchangedWhenOffOrError) {
  auto r = std::make_shared<const MeasurementResult>(okResult());
  PresetSettings off{.Enabled = false, .TolMM = 20, .Presets = {{"M", 320, 210, 120}}};
  // Equal pointers mean no copy was made.
  EXPECT_EQ(withPreset(r, off), r);  // the very same result
  EXPECT_FALSE(withPreset(*r, off).Preset);
  // A null shared result comes back null.
  EXPECT_EQ(withPreset(std::shared_ptr<const MeasurementResult>(), off), nullptr);

  MeasurementResult err = okResult();
  err.Status = "error";
  err.ErrorCode = "no_object";
  auto e = std::make_shared<const MeasurementResult>(err);
  PresetSettings on = off;
  on.Enabled = true;
  on.Presets.push_back({"Any", 312.46, 205.04, 118.93});
  // The error result is passed back even though preset Any equals its sides exactly.
  EXPECT_EQ(withPreset(e, on), e);
  const MeasurementResult copy = withPreset(err, on);
  EXPECT_FALSE(copy.Preset);
  EXPECT_EQ(copy.WidthMM, err.WidthMM);
  EXPECT_EQ(copy.Message, err.Message);

  // With presets on, an ok result gets a new object.
  EXPECT_NE(withPreset(r, on), r);
}

TEST(PresetTexts, LogLines) {
  PresetSettings s{.Enabled = true, .TolMM = 20, .Presets = {{"A", 1, 1, 1}, {"B", 2, 2, 2}}};
  EXPECT_EQ(presetsLogLine(s), "Box presets on: 2, within 20 mm");
  s.TolMM = 7.6;
  // 7.6 rounds to 8 in the whole-millimetre text.
  EXPECT_EQ(presetsLogLine(s), "Box presets on: 2, within 8 mm");
  s.Enabled = false;
  EXPECT_EQ(presetsLogLine(s), "Box presets off (2 kept)");
  // Texts without decimals round an exact half to the even neighbour (12.5 gives 12).
  EXPECT_EQ(noPresetSuffix(12.5), " (no preset within 12 mm)");
  // 210.5 gives 210 and 119.5 gives 120, halves rounded to even; 1.25 gives 1.2 with one decimal.
  // The alias is inserted without escaping.
  EXPECT_EQ(presetMessage("<M>", 320, 210.5, 119.5, 0.05, 1.25, 2),
            "Preset <M>: 320 x 210 x 120 mm (measured 0.1 x 1.2 x 2.0 mm)");
}

}  // namespace
}  // namespace zenu::dimension
