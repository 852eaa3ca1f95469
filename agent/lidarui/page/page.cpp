/*
 * Serves the console page and two carried script files from data built into the program, and
 * derives a Content-Security-Policy from the page. PolicyFor requires exactly one script element
 * and one style element with bare opening tags. It hashes their contents with SHA-256 and base64,
 * then puts the two hashes into a fixed policy text. IndexPolicy does this once for Index().
 * Vendor maps two fixed paths to their built-in bytes.
 */
#include "agent/lidarui/page/page.h"

#include <fmt/format.h>

#include "base/base64.h"
#include "base/sha256.h"
#include "lidarui_page_files.h"

namespace zenu::lidarui::page {
namespace {

// Reads the bytes as chars through a view, without copying them.
std::string_view view(std::span<const unsigned char> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// The content of the one element `tag` in html; its opening tag must be bare.
Result<std::string_view> onlyElement(std::string_view html, std::string_view tag) {
  const std::string open = fmt::format("<{}", tag);
  const std::string close = fmt::format("</{}>", tag);
  size_t count = 0;
  // Counts each "<tag" followed by '>', a space, tab, newline or '/', so longer names such as
  // "<scripts" are not counted. The search restarts one character after each hit.
  for (size_t at = html.find(open); at != std::string_view::npos; at = html.find(open, at + 1)) {
    const char next = at + open.size() < html.size() ? html[at + open.size()] : '\0';
    if (next == '>' || next == ' ' || next == '\t' || next == '\n' || next == '/') count++;
  }
  // Zero elements and several elements both fail here.
  if (count != 1) return Fail(Errorf("page: {} <{}> elements, want one", count, tag));
  const std::string bare = fmt::format("<{}>", tag);
  // The count is one, so if the bare "<tag>" form is absent, that one element carries attributes,
  // such as a src.
  const size_t start = html.find(bare);
  if (start == std::string_view::npos) return Fail(Errorf("page: the <{}> element has attributes", tag));
  const size_t from = start + bare.size();
  // The content runs to the first closing tag after the opening one; "<script>1</script>" gives
  // "1".
  const size_t end = html.find(close, from);
  if (end == std::string_view::npos) return Fail(Errorf("page: <{}> is not closed", tag));
  return html.substr(from, end - from);
}

// A CSP hash source: 'sha256-' followed by the base64 of the raw digest bytes, inside single
// quotes.
std::string hashSource(std::string_view code) {
  const auto d = crypto::Sha256(code);
  return fmt::format("'sha256-{}'", base64::Encode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size())));
}

}  // namespace

std::string_view Index() { return view(files::index_html()); }

Result<std::string> PolicyFor(std::string_view html) {
  auto script = onlyElement(html, "script");
  if (!script) return std::unexpected(script.error());
  auto style = onlyElement(html, "style");
  if (!style) return std::unexpected(style.error());
  return fmt::format(
      "default-src 'none'; script-src 'self' {}; style-src {}; img-src 'self' data:; "
      "connect-src 'self' ws://127.0.0.1:* ws://localhost:*; base-uri 'none'; form-action 'none'; "
      "frame-ancestors 'self'",
      hashSource(*script), hashSource(*style));
}

const std::string& IndexPolicy() {
  // The carried page is checked by its test; a page that broke the rule would
  // get a policy that runs nothing rather than one that runs everything.
  static const std::string policy = PolicyFor(Index()).value_or("default-src 'none'");
  return policy;
}

// Only these two exact paths match; a leading slash, a bare name or a ".." path gives nullopt.
std::optional<Asset> Vendor(std::string_view path) {
  constexpr std::string_view js = "text/javascript; charset=utf-8";
  if (path == "vendor/three.min.js") return Asset{view(files::three_min_js()), js};
  if (path == "vendor/OrbitControls.js") return Asset{view(files::orbit_controls_js()), js};
  return std::nullopt;
}

}  // namespace zenu::lidarui::page
