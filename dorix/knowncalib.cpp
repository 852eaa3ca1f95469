/*
 * Serves the calibration table built into the program and picks out the entries of one depth mode
 * by their file names.
 */
#include "dorix/knowncalib.h"

#include <string>

#include "dorix_knowncalib_table.h"

namespace dorix {

std::span<const KnownCalibration> AllKnownCalibrations() {
  // Built on the first call and kept for the life of the program.
  static const std::vector<KnownCalibration> all = knowncalibTable();
  return all;
}

std::vector<KnownCalibration> KnownCalibrations(int width, int height) {
  const std::string_view prefix = "knowncalib/";
  // For 320x240 the suffix is "_320x240.pb".
  const std::string suffix = "_" + std::to_string(width) + "x" + std::to_string(height) + ".pb";
  std::vector<KnownCalibration> out;
  for (const KnownCalibration& k : AllKnownCalibrations()) {
    // "*" matches any run of characters without a slash.
    if (k.Name.size() < prefix.size() + suffix.size() || !k.Name.starts_with(prefix) || !k.Name.ends_with(suffix)) {
      continue;
    }
    // The part between prefix and suffix must contain no slash, so names in deeper folders do not
    // match.
    std::string_view star = k.Name.substr(prefix.size(), k.Name.size() - prefix.size() - suffix.size());
    if (star.find('/') == std::string_view::npos) out.push_back(k);
  }
  return out;
}

}  // namespace dorix
