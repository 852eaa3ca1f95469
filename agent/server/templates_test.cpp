// Checks over the console's templates as the program carries them: the
// translation table and the keys the pages ask it for, and the safe form of
// the pages' markup and scripts.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "zenu_server_templates.h"

namespace zenu::server {
namespace {

namespace tpl = zenu::server::templates;

std::string text(std::span<const unsigned char> b) { return std::string(b.begin(), b.end()); }

// Every carried text template by file name.
std::vector<std::pair<std::string, std::string>> templates() {
  return {
      {"layout.html", text(tpl::layout())},
      {"styles.html", text(tpl::styles())},
      {"i18n.html", text(tpl::i18n())},
      {"scripts_shared.html", text(tpl::scripts_shared())},
      {"page_overview.html", text(tpl::page_overview())},
      {"page_printers.html", text(tpl::page_printers())},
      {"page_settings.html", text(tpl::page_settings())},
      {"page_websocket.html", text(tpl::page_websocket())},
      {"page_scale.html", text(tpl::page_scale())},
      {"page_scale_setup.html", text(tpl::page_scale_setup())},
      {"page_scale_debug.html", text(tpl::page_scale_debug())},
      {"page_dimension.html", text(tpl::page_dimension())},
      {"page_logs.html", text(tpl::page_logs())},
      {"page_sentry.html", text(tpl::page_sentry())},
  };
}

// The groups of the table and how many keys each holds.
const std::map<std::string, size_t> kGroups = {
    {"common", 15}, {"status", 11}, {"disabled", 2}, {"nav", 7},     {"setup", 7},   {"update", 3},
    {"toast", 17},  {"overview", 8}, {"printers", 6}, {"settings", 2}, {"ws", 10},    {"scale", 21},
    {"guide", 37},  {"debug", 11},   {"logs", 6},     {"sentry", 14},  {"dim", 134},
};

const char* const kLangs[] = {"en", "th", "zh-TW"};

// The translation table from its JSON block in i18n.html.
nlohmann::json table() {
  const std::string page = text(tpl::i18n());
  const std::string open = "<script type=\"application/json\" id=\"i18n-data\">";
  size_t at = page.find(open);
  if (at == std::string::npos) return nullptr;
  at += open.size();
  size_t end = page.find("</script>", at);
  if (end == std::string::npos) return nullptr;
  return nlohmann::json::parse(page.substr(at, end - at), nullptr, false);
}

std::string groupOf(const std::string& key) { return key.substr(0, key.find('.')); }

// The translation keys a template asks for: the values of the four data-i18n
// attributes, the literal arguments of t(...), and quoted texts that start
// with a group name and a point (keys picked in a script by a condition).
std::set<std::string> keysUsed(const std::string& page) {
  std::set<std::string> keys;
  auto quoted = [&](size_t from) {
    size_t end = page.find('"', from);
    return end == std::string::npos ? std::string() : page.substr(from, end - from);
  };
  for (const char* attr : {"data-i18n=\"", "data-i18n-html=\"", "data-i18n-placeholder=\"", "data-i18n-title=\""}) {
    const std::string a = attr;
    for (size_t at = page.find(a); at != std::string::npos; at = page.find(a, at + 1)) {
      keys.insert(quoted(at + a.size()));
    }
  }
  for (size_t at = page.find("t(\""); at != std::string::npos; at = page.find("t(\"", at + 1)) {
    // Only the shared function t itself, not names that end in t.
    if (at > 0 && (std::isalnum(static_cast<unsigned char>(page[at - 1])) || page[at - 1] == '_')) continue;
    keys.insert(quoted(at + 3));
  }
  for (const auto& [group, size] : kGroups) {
    const std::string lead = "\"" + group + ".";
    for (size_t at = page.find(lead); at != std::string::npos; at = page.find(lead, at + 1)) {
      std::string key = quoted(at + 1);
      bool plain = !key.empty();
      for (char c : key) plain = plain && (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_');
      if (plain) keys.insert(key);
    }
  }
  return keys;
}

TEST(Translations, ThreeLanguagesShareOneKeySetInTheGroups) {
  nlohmann::json t = table();
  ASSERT_TRUE(t.is_object()) << "the table is not a JSON object";
  EXPECT_EQ(t.size(), 3u);
  std::set<std::string> en;
  for (const auto& [key, value] : t["en"].items()) en.insert(key);
  std::map<std::string, size_t> groups;
  for (const auto& key : en) {
    EXPECT_EQ(std::count(key.begin(), key.end(), '.'), 1) << key << ": a group and a name joined by one point";
    groups[groupOf(key)]++;
  }
  EXPECT_EQ(groups, kGroups);
  for (const char* lang : kLangs) {
    ASSERT_TRUE(t[lang].is_object()) << lang;
    std::set<std::string> keys;
    for (const auto& [key, value] : t[lang].items()) {
      keys.insert(key);
      EXPECT_TRUE(value.is_string() && !value.get<std::string>().empty()) << lang << " " << key;
    }
    EXPECT_EQ(keys, en) << lang << " differs from en";
  }
}

// A Thai or Chinese text equal to the English one was left untranslated;
// only names and signs read the same in every language.
TEST(Translations, ThaiAndChineseAreTranslated) {
  const std::set<std::string> same = {"common.none", "nav.websocket", "dim.webhookTitle", "printers.id"};
  nlohmann::json t = table();
  ASSERT_TRUE(t.is_object());
  for (const auto& [key, value] : t["en"].items()) {
    if (same.contains(key)) continue;
    EXPECT_NE(t["th"][key], value) << "th " << key;
    EXPECT_NE(t["zh-TW"][key], value) << "zh-TW " << key;
  }
}

TEST(Translations, EveryKeyThePagesAskForExistsInEnglish) {
  nlohmann::json t = table();
  ASSERT_TRUE(t.is_object());
  size_t asked = 0;
  for (const auto& [name, page] : templates()) {
    if (name == "i18n.html") continue;
    for (const auto& key : keysUsed(page)) {
      asked++;
      EXPECT_TRUE(t["en"].contains(key)) << name << " asks for " << key;
    }
  }
  EXPECT_GT(asked, 0u);
}

TEST(Translations, PresetCloseHoldsItsThreePlaceholders) {
  nlohmann::json t = table();
  ASSERT_TRUE(t.is_object());
  for (const char* lang : kLangs) {
    std::string v = t[lang].value("dim.presetClose", "");
    for (const char* p : {"{0}", "{1}", "{2}"}) {
      size_t at = v.find(p);
      EXPECT_NE(at, std::string::npos) << lang << " lacks " << p << ": " << v;
      EXPECT_EQ(v.find(p, at + 1), std::string::npos) << lang << " repeats " << p;
    }
  }
}

// Outside text is set as text: markup is written only from our own
// translations, no element carries an inline handler, and nothing is loaded
// from another computer.
TEST(Templates, SafeForm) {
  for (const auto& [name, page] : templates()) {
    for (const char* banned : {"outerHTML", "insertAdjacentHTML", "document.write", "eval(", "new Function", "@import",
                               "url(", "<iframe src=\"http", "javascript:"}) {
      EXPECT_EQ(page.find(banned), std::string::npos) << name << " uses " << banned;
    }
    size_t html = page.find("innerHTML");
    if (name == "scripts_shared.html") {
      ASSERT_NE(html, std::string::npos);
      size_t lineStart = page.rfind('\n', html) + 1;
      std::string line = page.substr(lineStart, page.find('\n', html) - lineStart);
      EXPECT_NE(line.find("data-i18n-html"), std::string::npos) << "innerHTML only for our own texts: " << line;
      EXPECT_EQ(page.find("innerHTML", html + 1), std::string::npos) << name;
    } else {
      EXPECT_EQ(html, std::string::npos) << name << " writes markup";
    }
    // An inline handler is an attribute " on…=" inside a tag.
    for (size_t lt = page.find('<'); lt != std::string::npos; lt = page.find('<', lt + 1)) {
      size_t gt = page.find('>', lt);
      if (gt == std::string::npos) break;
      std::string tag = page.substr(lt, gt - lt);
      for (size_t on = tag.find(" on"); on != std::string::npos; on = tag.find(" on", on + 1)) {
        size_t i = on + 3;
        while (i < tag.size() && std::isalpha(static_cast<unsigned char>(tag[i]))) i++;
        EXPECT_FALSE(i > on + 3 && i < tag.size() && tag[i] == '=') << name << ": " << tag;
      }
    }
    // The only address with a scheme is the bare "https://" hint in a field.
    for (const char* scheme : {"http://", "https://"}) {
      const std::string s = scheme;
      for (size_t at = page.find(s); at != std::string::npos; at = page.find(s, at + 1)) {
        EXPECT_EQ(page.substr(at + s.size(), 1), "\"") << name << ": " << page.substr(at, 60);
      }
    }
  }
}

// A page's scripts use the shared ones, which the layout puts after the
// content: every script of a page file stands after its scripts marker.
TEST(Templates, PageScriptsFollowTheMarker) {
  for (const auto& [name, page] : templates()) {
    if (!name.starts_with("page_")) continue;
    size_t mark = page.find("{{! page_scripts }}");
    ASSERT_NE(mark, std::string::npos) << name;
    EXPECT_EQ(page.find("{{! page_scripts }}", mark + 1), std::string::npos) << name;
    EXPECT_GT(page.find("<script", mark), mark) << name << " has no scripts";
    EXPECT_GT(page.find("<script"), mark) << name << ": a script in the content";
  }
}

TEST(Templates, LogoIsAPNG) {
  const std::string logo = text(tpl::logo());
  ASSERT_GT(logo.size(), 8u);
  EXPECT_EQ(logo.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
}

}  // namespace
}  // namespace zenu::server
