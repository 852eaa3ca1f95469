// Box presets: the shop's standard cartons with their nominal sizes. A
// measured box whose sides all lie within the tolerance of a carton's sides
// is reported as that carton; the measured sizes travel along.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/json.h"

namespace zenu::dimension {

struct MeasurementResult;

// The limits that Check enforces.
namespace preset {
inline constexpr double kDefaultTolMM = 20;
inline constexpr int kMinTolMM = 1;
inline constexpr int kMaxTolMM = 200;
inline constexpr size_t kMaxPresets = 200;
inline constexpr size_t kMaxAliasChars = 32;  // Unicode code points, after trimming
inline constexpr int kMinSideMM = 1;
inline constexpr int kMaxSideMM = 3000;
}  // namespace preset

// One carton. JSON keys alias, width_mm, length_mm, height_mm in this order
// (the configuration file stores presets under the same keys).
struct BoxPreset {
  std::string Alias;
  double W = 0;  // width_mm
  double L = 0;  // length_mm
  double H = 0;  // height_mm

  void WriteJSON(json::Writer& w) const;
  // Absent or null keys keep the record's value; a wrong type fails.
  zenu::Error DecodeJSON(const nlohmann::json& v);

  friend bool operator==(const BoxPreset&, const BoxPreset&) = default;
};

// The whole preset set. JSON keys enabled, tolerance_mm, presets in this order.
struct PresetSettings {
  bool Enabled = false;
  double TolMM = preset::kDefaultTolMM;  // tolerance_mm: largest difference per side
  std::vector<BoxPreset> Presets;        // the operator's order decides ties

  // Validates without changing anything; the first failure in this order:
  // the tolerance, the count, then per preset its alias, its uniqueness
  // (ASCII letters compared without case) and its sides.
  zenu::Error Check() const;
  // Trims the white space around every alias, in place.
  void TrimAliases();

  void WriteJSON(json::Writer& w) const;
  // Absent or null keys keep the record's value (decode into a record with
  // TolMM 0 to read a body as sent: a missing tolerance is then refused); a
  // wrong type fails.
  zenu::Error DecodeJSON(const nlohmann::json& v);

  friend bool operator==(const PresetSettings&, const PresetSettings&) = default;
};

// What preset application attaches to a result: the matched alias (empty when
// no preset was within the tolerance) and the measured width, length and
// height from before any replacement.
struct PresetMatch {
  std::string Alias;
  std::array<double, 3> MeasuredMM{};  // width, length, height

  friend bool operator==(const PresetMatch&, const PresetMatch&) = default;
};

// The outcome of matching: the preset's own width, length and height as
// configured (not sorted); all zero and no alias without a match.
struct MatchedPreset {
  std::string Alias;
  bool Matched = false;
  double W = 0;
  double L = 0;
  double H = 0;

  friend bool operator==(const MatchedPreset&, const MatchedPreset&) = default;
};

// The preset whose sorted sides lie nearest the sorted measured sides, all
// within tol (a difference equal to tol matches): the least largest
// difference, then the least sum of differences, then the earlier preset.
MatchedPreset matchPreset(std::span<const BoxPreset> presets, double tol, double width, double length,
                          double height);

// Preset application on a result with the given settings (a copy the caller
// took). An error result, or any result while presets are off, comes back
// unchanged; otherwise a copy (sharing the point lists and the cloud) with a
// match record, the preset's sizes and message on a match, or the measured
// sizes and the no-preset suffix on the message without one.
MeasurementResult withPreset(const MeasurementResult& r, const PresetSettings& s);
// As above on a shared result: the very same pointer when nothing applies.
std::shared_ptr<const MeasurementResult> withPreset(std::shared_ptr<const MeasurementResult> r,
                                                    const PresetSettings& s);

// The texts of preset application.
// "Preset %s: %.0f x %.0f x %.0f mm (measured %.1f x %.1f x %.1f mm)"
std::string presetMessage(std::string_view alias, double pw, double pl, double ph, double mw, double ml,
                          double mh);
// " (no preset within %.0f mm)"
std::string noPresetSuffix(double tolMM);
// The log line of installing settings: "Box presets on: %d, within %.0f mm"
// when enabled, "Box presets off (%d kept)" when not.
std::string presetsLogLine(const PresetSettings& s);

}  // namespace zenu::dimension
