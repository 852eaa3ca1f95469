/*
 * Tests the console's message table, its rendering, the mapping from error codes to keys and the
 * operator log, against the rules stated in messages.h. The table tests compare every language
 * with English through a local placeholder scanner and pin the English wording. Rendering is
 * tested twice: through msg::render with the built-in table, and through the free render with a
 * small hand-made table that isolates the fallbacks. The CodeMsg and ErrMsg tests check which key
 * a code and its text select. The operator log tests pin TZ to UTC in a fixture so that
 * ManualClock times print predictably, then check rendering on read and the 200-entry cap under
 * concurrent writers.
 */
#include "agent/lidarui/messages.h"

#include <cstdlib>
#include <ctime>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "agent/dimension/errors.h"

namespace zenu::lidarui {
namespace {

// The placeholders of a template in order, "%%" left out.
std::vector<std::string> placeholders(std::string_view t) {
  // Walks the template once, adding one entry for each percent sign that does not start "%%", so
  // "100%%" gives an empty list.
  std::vector<std::string> out;
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] != '%') continue;
    // rest starts just after the percent sign; for "%%" the extra ++i steps over the second sign,
    // so it is never read as the start of a placeholder.
    std::string_view rest = t.substr(i + 1);
    if (rest.starts_with("%")) {
      ++i;
      continue;
    }
    bool known = false;
    // When a spelling matches, i moves to its last character and the loop's ++i goes past it.
    // Example: in "%.1f°" with i on '%', ".1f" matches, i += 3 lands on 'f', and the scan goes on
    // at '°'.
    for (std::string_view v : {"s", "d", ".0f", ".1f"}) {
      if (rest.starts_with(v)) {
        out.emplace_back(v);
        i += v.size();
        known = true;
        break;
      }
    }
    // Any other character after '%', or the end of the template, is recorded as "?". It still
    // takes a position in the list, so the comparison with English fails unless English has the
    // same stray sign at the same place.
    if (!known) out.emplace_back("?");  // a stray percent sign is a fault in a template
  }
  return out;
}

// Checks that the keys are unique, that the table holds exactly the languages of kLanguages, and
// that for each language the key set equals kMessageKeys, no text is empty and the placeholders
// match English in order.
TEST(MessageTable, EveryLanguageHasTheSameKeysAndPlaceholders) {
  const std::set<std::string_view> keys(kMessageKeys.begin(), kMessageKeys.end());
  // A set drops duplicates, so a size below kMessageCount means some key appears twice in
  // kMessageKeys.
  ASSERT_EQ(keys.size(), kMessageCount) << "a key is listed twice";

  const auto& table = Messages();
  ASSERT_EQ(table.size(), kLanguages.size());
  const auto& en = table.at("en");
  // Pins the scanner on a real template before relying on it: seven placeholders, in argument
  // order.
  ASSERT_EQ(placeholders(en.at("measured_preset")),
            (std::vector<std::string>{".0f", ".0f", ".0f", "s", ".0f", ".0f", ".0f"}));
  // Checks both scanner rules at once: "%d" gives "d", "%%" is skipped, and "%x" gives "?".
  ASSERT_EQ(placeholders("%d%% %x"), (std::vector<std::string>{"d", "?"}));
  for (auto lang : kLanguages) {
    const auto& texts = table.at(std::string(lang));
    std::set<std::string_view> got;
    for (const auto& [k, _] : texts) got.insert(k);
    EXPECT_EQ(got, keys) << lang;
    for (const auto& [k, text] : texts) {
      EXPECT_FALSE(text.empty()) << lang << " " << k;
      // Order matters as well as count, because arguments fill placeholders by position. A
      // translation that swapped a %s and a %.0f would put text into a number slot and show a
      // marker.
      EXPECT_EQ(placeholders(text), placeholders(en.at(k))) << lang << " " << k << ": " << text;
    }
  }
}

// Only English wording is pinned exactly; the other languages are checked for structure alone in
// the test above.
TEST(MessageTable, QuotedEnglishRowsAreExact) {
  const std::pair<std::string_view, std::string_view> rows[] = {
      {"ready", "Ready — press Connect Device to start"},
      {"connected", "%s connected"},
      {"connect_failed", "Could not connect the device — unplug the USB cable and plug it back in"},
      {"table_ok", "Table OK: tilt %.1f°, distance %.0f mm"},
      {"table_fail", "Table check failed: %s (tilt %.1f°)"},
      {"table_error", "Could not check the table: %s"},
      {"box_start", "Reference box %s, pose %d…"},
      {"box_pose_failed", "Pose %d not measured: %s"},
      {"box_stored", "Pose %d stored"},
      {"box_restarted", "Box size changed, starting over: pose %d stored"},
      {"box_failed", "Reference box calibration failed: %s"},
      {"box_bad_fit", "Could not compute: check the size entered and that the box lies flat on the table"},
      {"box_done", "Calibration done: pose 1 reads %s, pose 2 reads %s"},
      {"box_scale_assumed",
       "The two poses differ by less than 3 cm in height, so only the height offset was corrected (the "
       "height scale is taken as right); a box whose sides differ by more than 3 cm corrects tall boxes "
       "better"},
      {"used_saved", "Using the saved calibration (%s)"},
      {"run_started", "Measuring — size shown every %d s"},
      {"measured", "Measured %.0f × %.0f × %.0f mm"},
      {"measured_preset", "Measured %.0f × %.0f × %.0f mm → preset %s (%.0f × %.0f × %.0f mm)"},
      {"measure_failed", "Not measured: %s"},
      {"measure_detail", "%s"},
      {"webhook_sent", "Webhook for order %s sent: HTTP %d"},
      {"webhook_failed", "Webhook for order %s refused: the server answered HTTP %d"},
      {"webhook_error", "Webhook for order %s not sent: %s"},
      {"webhook_off", "The webhook is off, so nothing was sent (set it on the Dimension page)"},
      {"webhook_not_measured", "Not measured, so no webhook (as for an app's command)"},
      {"saved", "Saved: %s"},
      {"box_size_range", "Enter the box size in mm, 50–2000 per side"},
      {"err.no_camera", "Device not found — check the USB cable and press Connect Device again"},
      {"err.camera_access_win",
       "Windows doesn't let programs use the camera: in Settings > Privacy & security > Camera, turn on "
       "\"Let desktop apps access your camera\", then press Connect Device again"},
      {"err.out_of_view", "The box runs off the frame — move it to the middle"},
      {"err.unreadable_top",
       "The camera can't read the top of the box (glossy or very bright close to the camera, or very "
       "dark) — try a matte box, or turn a lower side up"},
      {"err.not_stable", "The box is moving — hold it still and try again"},
      {"err.busy", "Busy measuring — wait a moment"},
      {"err.cal_glossy",
       "The surface reflects like a mirror — cover it with something matte (paper, cardboard) and try again"},
      {"err.cal_tilt", "The device is tilted more than 15° — aim it more straight down"},
      {"err.other", "Something went wrong — try again"},
      {"err.code", "Error (%s)"},
      {"disconnected", "Disconnected"},
      {"nothing_measured", "Nothing measured yet"},
      {"err.suspended", "Disabled"},
  };
  const auto& en = Messages().at("en");
  // at throws for a key missing from the English table, and gtest reports the exception as a
  // failure of this test.
  for (const auto& [key, text] : rows) EXPECT_EQ(en.at(std::string(key)), text) << key;
}

// Goes through msg::render with the built-in table: language fallback, argument kinds, nesting and
// the markers.
TEST(Render, LanguagesArgumentsAndNesting) {
  // Rendered through "%.1f°" and "%.0f mm", 1.234 shows as "1.2" and 812.0 as "812".
  const msg tableOK{"table_ok", {1.234, 812.0}};
  const msg badFit{"box_bad_fit", {}};
  struct Case {
    const char* name;
    msg m;
    std::string lang;
    std::string want;
  } cases[] = {
      {"english", tableOK, "en", "Table OK: tilt 1.2°, distance 812 mm"},
      {"unknown language is Thai", tableOK, "fr", "โต๊ะใช้ได้: เอียง 1.2° ระยะ 812 มม."},
      {"empty language is Thai", tableOK, "", "โต๊ะใช้ได้: เอียง 1.2° ระยะ 812 มม."},
      {"language names are exact", tableOK, "EN", "โต๊ะใช้ได้: เอียง 1.2° ระยะ 812 มม."},
      {"traditional chinese", tableOK, "zh-TW", "桌面正常：傾斜 1.2°，距離 812 mm"},
      {"no arguments", msg{"disconnected", {}}, "en", "Disconnected"},
      {"integer", msg{"run_started", {3}}, "en", "Measuring — size shown every 3 s"},
      {"rounding of %.0f", msg{"measured", {299.5, 300.49, -0.4}}, "en", "Measured 300 × 300 × -0 mm"},
      {"nested message in english", msg{"box_failed", {badFit}}, "en",
       "Reference box calibration failed: Could not compute: check the size entered and that the box "
       "lies flat on the table"},
      {"nested message follows the language", msg{"box_failed", {badFit}}, "zh-TW",
       "參考箱校正失敗：無法計算：請檢查輸入的尺寸，並確認箱子平放在桌面上"},
      {"nested twice", msg{"measure_failed", {msg{"measure_failed", {msg{"err.busy", {}}}}}}, "en",
       "Not measured: Not measured: Busy measuring — wait a moment"},
      {"an argument is never a template", msg{"measure_detail", {"%s %d %.1f%%"}}, "en", "%s %d %.1f%%"},
      {"unknown key", msg{"no.such.key", {}}, "en", ""},
      {"unknown key with arguments", msg{"no.such.key", {"x", 1}}, "th", ""},
      {"unknown code", codeMsg("xyz", "whatever"), "en", "Error (xyz)"},
      {"wrong kind shows a marker", msg{"table_ok", {"steep", 812.0}}, "en",
       "Table OK: tilt %!f(text=steep)°, distance 812 mm"},
      {"integer is not a number", msg{"table_ok", {1, 812.0}}, "en",
       "Table OK: tilt %!f(int=1)°, distance 812 mm"},
      {"missing argument", msg{"box_pose_failed", {2}}, "en", "Pose 2 not measured: %!s(MISSING)"},
      {"extra argument", msg{"box_stored", {1, 2.5}}, "en", "Pose 1 stored%!(EXTRA number=2.5)"},
  };
  // Language names match exactly, so "fr", "" and "EN" all get Thai. Under %.0f, 299.5 shows "300"
  // and -0.4 shows "-0" with its sign kept. A nested message renders in the outer message's
  // language. An unknown key gives the empty text even with arguments. An argument of the wrong
  // kind, including the whole number 1 given for %.1f, shows a marker naming its kind and value.
  for (const auto& c : cases) EXPECT_EQ(c.m.render(c.lang), c.want) << c.name;
}

// A hand-made table isolates the fallbacks. "zh-TW" is present but empty, so every key falls
// through to English there. "fr" becomes Thai, which lacks "only_en", so that key falls to English
// too.
TEST(Render, FallsBackToEnglishThenNothing) {
  // The "pct" templates have a bare percent sign before a space. Without arguments a template is
  // used as it is, so "100% sure" comes out unchanged instead of being parsed.
  const MessageTable table = {
      {"th", {{"both", "ไทย %s"}, {"pct", "100% แน่นอน"}}},
      {"en", {{"both", "English %s"}, {"only_en", "Only English: %s"}, {"pct", "100% sure"}}},
      {"zh-TW", {}},
  };
  struct Case {
    const char* name;
    msg m;
    std::string lang;
    std::string want;
  } cases[] = {
      {"english-only key in thai", msg{"only_en", {"x"}}, "th", "Only English: x"},
      {"english-only key in chinese", msg{"only_en", {"x"}}, "zh-TW", "Only English: x"},
      {"english-only key in unknown language", msg{"only_en", {"x"}}, "fr", "Only English: x"},
      {"nested message keeps the reader's language", msg{"only_en", {msg{"both", {"y"}}}}, "th",
       "Only English: ไทย y"},
      {"missing in chinese, nested english", msg{"only_en", {msg{"both", {"y"}}}}, "zh-TW",
       "Only English: English y"},
      {"no arguments keeps a percent sign", msg{"pct", {}}, "en", "100% sure"},
      {"missing everywhere", msg{"nowhere", {}}, "en", ""},
  };
  // The outer template can come from English while a nested "both" still renders in the reader's
  // language: Thai for "th", and English for "zh-TW" only because the Chinese table is empty.
  for (const auto& c : cases) EXPECT_EQ(render(c.m, c.lang, table), c.want) << c.name;
}

// For most codes the key is "err." plus the code, with no arguments, whatever the text. For
// "calibration" and "camera_access" the text chooses the key. A text with both a tilt and a mirror
// gives err.cal_glossy, so the mirror case wins. "Table Too Tilted" gives err.cal_other, so the
// text is matched with its case.
TEST(CodeMsg, KeysByCodeAndText) {
  struct Case {
    std::string code, text, key;
  } cases[] = {
      {"busy", "Another measurement is in progress — wait for its result", "err.busy"},
      {"suspended", "", "err.suspended"},
      {"too_small", "", "err.too_small"},
      {"no_camera", "", "err.no_camera"},
      {"no_object", "", "err.no_object"},
      {"not_stable", "", "err.not_stable"},
      {"out_of_view", "", "err.out_of_view"},
      {"not_connected", "", "err.not_connected"},
      {"no_top_surface", "", "err.no_top_surface"},
      {"not_calibrated", "", "err.not_calibrated"},
      {"unreadable_top", "", "err.unreadable_top"},
      {"internal", "calibration failed (internal): boom", "err.other"},
      {"", "", "err.other"},
      {"calibration", "Table too tilted! (16.2° > 15° max) and it reads like a mirror", "err.cal_glossy"},
      {"calibration", "Remove everything from the table before calibrating (4% of the view is above the table).",
       "err.cal_clutter"},
      {"calibration", "The flat surface found is not the table: 20% of the view is farther away.",
       "err.cal_beyond"},
      {"calibration", "No dominant flat surface (30% of the view) — point the camera at the empty table.",
       "err.cal_noplane"},
      {"calibration", "Table too tilted! (16.2° > 15° max)", "err.cal_tilt"},
      {"calibration", std::string(dimension::text::FrameChanged), "err.cal_moved"},
      {"calibration", "Table Too Tilted", "err.cal_other"},
      {"calibration", "", "err.cal_other"},
      {"camera_access", "the helper is damaged, install it again", "err.camera_reinstall"},
      {"camera_access", "libdorix: access denied (code -3)", "err.camera_access_win"},
  };
  for (const auto& c : cases) {
    const msg m = codeMsg(c.code, c.text);
    EXPECT_EQ(m.key, c.key) << c.code << " / " << c.text;
    EXPECT_TRUE(m.args.empty()) << c.code;
  }

  // Codes are matched exactly: "Busy" differs from "busy" only in case, yet it falls to
  // "err.code", like any unknown code, with the code as its single text argument.
  for (std::string code : {"xyz", "invalid_delay", "Busy"}) {
    const msg m = codeMsg(code, "text");
    EXPECT_EQ(m.key, "err.code");
    ASSERT_EQ(m.args.size(), 1u);
    EXPECT_EQ(m.args[0].kind(), Arg::Kind::Text);
    EXPECT_EQ(m.args[0].text(), code);
  }
  // The empty text does not change the result; the code alone fills the Chinese template.
  EXPECT_EQ(codeMsg("xyz", "").render("zh-TW"), "錯誤（xyz）");
}

// errMsg finds the dimension code through Wrap layers. A plain Errorf carries no code and maps to
// err.other. InvalidDelay has no key of its own, so it shows through err.code.
TEST(ErrMsg, UsesTheDimensionCodeThroughWrapping) {
  EXPECT_EQ(errMsg(zenu::Wrap(dimension::NewError(dimension::code::Busy, "x"), "measure")).key, "err.busy");
  EXPECT_EQ(errMsg(zenu::Wrap(dimension::ErrNoCamera, "connect")).key, "err.no_camera");
  EXPECT_EQ(errMsg(zenu::Errorf("anything")).key, "err.other");
  EXPECT_EQ(errMsg(dimension::NewError(dimension::code::Calibration, "Table too tilted! (20.0° > 15° max)")).key,
            "err.cal_tilt");
  EXPECT_EQ(errMsg(dimension::NewError(dimension::code::InvalidDelay, "delay")).render("en"),
            "Error (invalid_delay)");
}

// lines() prints local time, so the fixture sets TZ to UTC. TearDown restores the earlier value,
// or unsets TZ if there was none. tzset makes the C library reread TZ each time.
class OperatorLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    if (tz) oldTZ_ = tz;
    // Presence is kept apart from the value so that an unset TZ is restored as unset, not as an
    // empty string.
    hadTZ_ = tz != nullptr;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override {
    if (hadTZ_)
      setenv("TZ", oldTZ_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  std::string oldTZ_;
  bool hadTZ_ = false;
};

TEST_F(OperatorLogTest, RendersOnReadInTheReadersLanguage) {
  ManualClock clock;  // 03:04:05 UTC
  OperatorLog log(clock);
  log.logf("ready");
  // After 61 seconds the clock reads 03:05:06. Both later entries take that time, because each one
  // is stamped from the clock when it is appended.
  clock.Advance(std::chrono::seconds(61));
  log.logf("webhook_sent", "—", 200);
  // The nested message is kept as an argument of kind Msg and rendered for each reader. Through
  // %.1f, 16.25 shows as "16.2".
  log.logf("table_fail", msg{"err.cal_tilt", {}}, 16.25);

  EXPECT_EQ(log.lines("en"), (std::vector<std::string>{
                                 "03:04:05  Ready — press Connect Device to start",
                                 "03:05:06  Webhook for order — sent: HTTP 200",
                                 "03:05:06  Table check failed: The device is tilted more than 15° — aim it "
                                 "more straight down (tilt 16.2°)",
                             }));
  // The same stored entries read in Thai give Thai text with the same times, which shows that text
  // is made on read and not at append.
  const auto th = log.lines("th");
  ASSERT_EQ(th.size(), 3u);
  EXPECT_EQ(th[1], "03:05:06  ส่งเว็บฮุกของออเดอร์ — แล้ว: HTTP 200");

  // entries() returns the stored messages, so the arguments can be seen to keep their kinds.
  const auto entries = log.entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[2].m.key, "table_fail");
  EXPECT_EQ(entries[2].m.args[0].kind(), Arg::Kind::Msg);
  EXPECT_EQ(entries[2].m.args[1].kind(), Arg::Kind::Number);
}

TEST_F(OperatorLogTest, KeepsTheLast200) {
  ManualClock clock;
  OperatorLog log(clock);
  // 201 appends with arguments 0 to 200: the oldest, 0, is dropped, leaving 1 at the front and 200
  // at the back.
  for (int i = 0; i < 201; ++i) log.logf("box_stored", i);
  auto entries = log.entries();
  ASSERT_EQ(entries.size(), 200u);
  EXPECT_EQ(entries.front().m.args[0].integer(), 1);
  EXPECT_EQ(entries.back().m.args[0].integer(), 200);

  // Writers on several threads while a reader renders: nothing lost beyond the cap.
  std::vector<std::thread> writers;
  // Four writers append 100 entries each, 400 in all, which is more than kKeep. After the joins,
  // every one of the 200 kept entries must be webhook_sent and none of the earlier box_stored
  // ones.
  for (int w = 0; w < 4; ++w)
    writers.emplace_back([&log, w] {
      for (int i = 0; i < 100; ++i) log.logf("webhook_sent", std::to_string(w), i);
    });
  // These reads race with the writers. The log is already full, so every read must see exactly 200
  // lines, whichever entries they are.
  for (int r = 0; r < 20; ++r) EXPECT_EQ(log.lines("zh-TW").size(), 200u);
  for (auto& t : writers) t.join();
  entries = log.entries();
  ASSERT_EQ(entries.size(), 200u);
  for (const auto& e : entries) EXPECT_EQ(e.m.key, "webhook_sent");
}

}  // namespace
}  // namespace zenu::lidarui
