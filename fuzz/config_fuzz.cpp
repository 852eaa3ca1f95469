// Any bytes as config.json: decoding must neither crash nor read out of bounds,
// and a configuration that decodes, written back, reads again as the same one.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "agent/config/config.h"

namespace {

// The configuration folder, with the key protector's own file, made once.
bool ready() {
  static const bool ok = [] {
    static const auto dir =
        std::filesystem::temp_directory_path() / ("zenu-config-fuzz-" + std::to_string(::getpid()));
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    });
    return !zenu::config::InitAt(dir);
  }();
  return ok;
}

// The file text of c with its key left out: the protected form of a key
// differs on every write.
std::string withoutKey(zenu::config::Config c) {
  c.APIKey.clear();
  auto text = zenu::config::Encode(c);
  if (!text) std::abort();
  return *text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (!ready()) std::abort();
  zenu::config::Config c = zenu::config::DefaultConfig();
  if (zenu::config::Decode(std::string_view(reinterpret_cast<const char*>(data), size), c)) return 0;
  auto written = zenu::config::Encode(c);
  if (!written) return 0;  // a value the file cannot carry is refused, not written
  zenu::config::Config again = zenu::config::DefaultConfig();
  if (zenu::config::Decode(*written, again)) std::abort();
  if (again.APIKey != c.APIKey || withoutKey(again) != withoutKey(c)) std::abort();
  return 0;
}
