// The bench console's page and the 3-D library it carries, as the program
// sends them, with the Content-Security-Policy that lets exactly the page's
// own inline script and style run.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zenu::lidarui::page {

// The page, sent unchanged at the console's root.
std::string_view Index();

// The policy for Index(), built on first use from its script and style.
const std::string& IndexPolicy();

// The policy for a page with exactly one inline <script> and one <style>:
// their SHA-256 hashes are the only inline code allowed; scripts load from
// the page's own origin, sockets go to it or to the local WebSocket server.
// Fails for a page with more or fewer of either, or a script with a source.
Result<std::string> PolicyFor(std::string_view html);

// A carried library file, by its path below the page ("vendor/three.min.js").
struct Asset {
  std::string_view bytes;
  std::string_view contentType;
};
std::optional<Asset> Vendor(std::string_view path);

}  // namespace zenu::lidarui::page
