// The carried page against the rules its policy relies on: one inline script
// and one style, hashed into the header; outside text only ever as text; no
// address off this computer; and the exact three.js files it was built with.
#include "agent/lidarui/page/page.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <string>

#include "base/base64.h"
#include "base/sha256.h"

namespace zenu::lidarui::page {
namespace {

// Text from just after the first open up to the next close. It is empty if either is absent, which
// cannot be told apart from empty content.
std::string between(std::string_view s, std::string_view open, std::string_view close) {
  const size_t a = s.find(open);
  if (a == std::string_view::npos) return "";
  const size_t b = s.find(close, a + open.size());
  if (b == std::string_view::npos) return "";
  return std::string(s.substr(a + open.size(), b - a - open.size()));
}

// Builds the hash source independently of page.cpp, so the expected policy in the test does not
// reuse the code under test.
std::string hashOf(std::string_view code) {
  const auto d = crypto::Sha256(code);
  return "'sha256-" + base64::Encode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size())) + "'";
}

// The page with its script and style taken out: what is left is markup.
std::string markupOnly(std::string page) {
  // Erases from each opening tag up to the start of its closing tag, which is left behind. Only
  // the first pair of each is removed, and the policy test requires there to be only one.
  for (const auto& [open, close] : {std::pair{"<script>", "</script>"}, std::pair{"<style>", "</style>"}}) {
    const size_t a = page.find(open);
    const size_t b = page.find(close);
    if (a != std::string::npos && b != std::string::npos) page.erase(a, b - a);
  }
  return page;
}

// Writes out the expected policy by hand. A match also shows that IndexPolicy did not fall back to
// "default-src 'none'".
TEST(LidarPage, PolicyHashesTheOneScriptAndTheOneStyle) {
  const std::string_view html = Index();
  // The size floor catches an empty or cut-short built-in page.
  ASSERT_GT(html.size(), 20000u);
  const std::string script = between(html, "<script>", "</script>");
  const std::string style = between(html, "<style>", "</style>");
  ASSERT_FALSE(script.empty());
  ASSERT_FALSE(style.empty());

  const std::string& csp = IndexPolicy();
  EXPECT_EQ(csp,
            "default-src 'none'; script-src 'self' " + hashOf(script) + "; style-src " + hashOf(style) +
                "; img-src 'self' data:; connect-src 'self' ws://127.0.0.1:* ws://localhost:*; base-uri 'none'; "
                "form-action 'none'; frame-ancestors 'self'");
  EXPECT_EQ(PolicyFor(html).value_or(""), csp);
}

// Each case fails a different check in onlyElement: too many elements, a missing element, an
// opening tag with attributes, or no closing tag.
TEST(LidarPage, PolicyRefusesPagesThatBreakTheRule) {
  const std::map<std::string, std::string> cases = {
      {"two scripts", "<style>a{}</style><script>1</script><script>2</script>"},
      {"no style", "<script>1</script>"},
      {"a script with a source", "<style>a{}</style><script src=\"x.js\"></script>"},
      {"two styles", "<style>a{}</style><style>b{}</style><script>1</script>"},
      {"an unclosed script", "<style>a{}</style><script>1"},
  };
  for (const auto& [what, html] : cases) EXPECT_FALSE(PolicyFor(html).has_value()) << what;
  auto ok = PolicyFor("<style>a{}</style><script>1</script>");
  ASSERT_TRUE(ok.has_value()) << ok.error();
  // On a minimal valid page, the hashes cover only the text inside the tags.
  EXPECT_NE(ok->find(hashOf("1")), std::string::npos);
  EXPECT_NE(ok->find(hashOf("a{}")), std::string::npos);
}

TEST(LidarPage, HasNoneOfTheBannedConstructs) {
  const std::string html(Index());
  const std::map<std::string, std::regex> banned = {
      {"innerHTML", std::regex(R"(innerHTML)")},
      {"outerHTML", std::regex(R"(outerHTML)")},
      {"insertAdjacentHTML", std::regex(R"(insertAdjacentHTML)")},
      {"document.write", std::regex(R"(document\s*\.\s*write)")},
      {"eval", std::regex(R"(\beval\s*\()")},
      {"new Function", std::regex(R"(new\s+Function\b)")},
      {"a string timer", std::regex(R"(set(Timeout|Interval)\s*\(\s*['"`])")},
      {"an event or style attribute set from script", std::regex(R"(setAttribute\s*\(\s*['"](on|style))", std::regex::icase)},
      {"an outside font or sheet", std::regex(R"(@import|@font-face|url\s*\()")},
  };
  // Runs on the whole page, script included, because each pattern turns a string into markup or
  // code.
  for (const auto& [what, re] : banned) EXPECT_FALSE(std::regex_search(html, re)) << what;

  // Addresses: only this computer's.
  const std::regex address(R"((?:https?|wss?|ftp)://([^/:'"`\s]*))");
  for (auto it = std::sregex_iterator(html.begin(), html.end(), address); it != std::sregex_iterator(); ++it) {
    const std::string host = (*it)[1];
    EXPECT_TRUE(host == "127.0.0.1" || host == "localhost") << "address off this computer: " << it->str();
  }

  // The attribute checks run on the markup alone, so script text such as "el.style = …" is not
  // mistaken for an attribute.
  const std::string markup = markupOnly(html);
  EXPECT_FALSE(std::regex_search(markup, std::regex(R"(<[^>]*\son[a-z]+\s*=)", std::regex::icase))) << "inline handler";
  EXPECT_FALSE(std::regex_search(markup, std::regex(R"(<[^>]*\sstyle\s*=)", std::regex::icase))) << "style attribute";
  EXPECT_FALSE(std::regex_search(markup, std::regex(R"(javascript:)", std::regex::icase))) << "script address";
}

// The text table: the same keys in Thai, English and Traditional Chinese.
TEST(LidarPage, TextTableHasTheSameKeysInThreeLanguages) {
  const std::string script = between(Index(), "<script>", "</script>");
  // Relies on the page's layout: the table ends at a line holding "};", language lines are
  // indented two spaces, and quoted keys are indented four.
  const std::string table = between(script, "const T = {", "\n};");
  ASSERT_FALSE(table.empty());
  std::map<std::string, std::set<std::string>> keys;
  std::string lang;
  const std::regex langLine(R"(^  '?([a-zA-Z-]+)'?: \{$)");
  const std::regex keyLine(R"(^    '([a-z0-9_.]+)': )");
  size_t at = 0;
  while (at < table.size()) {
    size_t end = table.find('\n', at);
    if (end == std::string::npos) end = table.size();
    const std::string line = table.substr(at, end - at);
    std::smatch m;
    if (std::regex_search(line, m, langLine)) {
      lang = m[1];
    } else if (std::regex_search(line, m, keyLine)) {
      // insert returns false for a key already seen in the same language, which flags a duplicate.
      EXPECT_TRUE(keys[lang].insert(m[1]).second) << lang << " " << m[1];
    }
    // The last line may have no newline; end is then the table size, at moves past it and the loop
    // ends.
    at = end + 1;
  }
  ASSERT_EQ(keys.size(), 3u);
  // Pins the key count, so adding or removing a key must update this number too.
  EXPECT_EQ(keys["en"].size(), 107u);
  EXPECT_EQ(keys["th"], keys["en"]);
  EXPECT_EQ(keys["zh-TW"], keys["en"]);
  for (const char* k : {"no3d", "no3d_net", "app_closed", "err.out_of_view", "err.suspended", "lbl.w", "reply.title"}) {
    EXPECT_TRUE(keys["en"].contains(k)) << k;
  }
}

// The carried library is three.js r128 exactly as npm's three@0.128.0 ships it.
TEST(LidarPage, CarriesThreeJsR128Unchanged) {
  const auto three = Vendor("vendor/three.min.js");
  const auto orbit = Vendor("vendor/OrbitControls.js");
  ASSERT_TRUE(three && orbit);
  // Any change to the built-in files changes their SHA-256 digests and fails the test.
  EXPECT_EQ(crypto::Sha256Hex(three->bytes), "9274bbcec8d96168626c732b5d31c775aa8cfb7eaa0599bec0c175908a2c1ce2");
  EXPECT_EQ(crypto::Sha256Hex(orbit->bytes), "02bb4ade710f3e607329e37a21f098bc3ac70eb6e33daf8a65e79f4db785e7b2");
  EXPECT_EQ(three->contentType, "text/javascript; charset=utf-8");
  // Paths close to the real ones must still be refused.
  for (const char* other : {"vendor/", "vendor/LICENSE", "vendor/../index.html", "three.min.js", "/vendor/three.min.js"}) {
    EXPECT_FALSE(Vendor(other).has_value()) << other;
  }
}

}  // namespace
}  // namespace zenu::lidarui::page
