/*
 * Validates, serializes and applies box preset settings to measurement results. Check judges a
 * PresetSettings record without changing it. matchPreset compares sorted sides, so a box matches a
 * preset whatever its orientation. withPreset copies a result, attaches a PresetMatch holding the
 * measured sides, and then either swaps in the preset's sizes and message or appends the no-preset
 * suffix. The format helpers give every text a fixed number of decimals.
 */
#include "agent/dimension/presets.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "agent/dimension/measure.h"
#include "base/format.h"
#include "base/json_value.h"
#include "base/utf8.h"

namespace zenu::dimension {

namespace {

// Code points, an invalid byte counting as one.
size_t runeCount(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    auto [r, used] = utf8::Decode(s);
    // The max with 1 makes each pass shorten s, so the loop ends even if Decode reports zero bytes
    // used.
    s.remove_prefix(std::max<size_t>(used, 1));
    ++n;
  }
  return n;
}

// lo <= v <= hi; NaN is outside.
bool within(double v, double lo, double hi) { return v >= lo && v <= hi; }

// Ascending; none when a value is not a number (it can match nothing).
std::optional<std::array<double, 3>> sorted3(double a, double b, double c) {
  if (std::isnan(a) || std::isnan(b) || std::isnan(c)) return std::nullopt;
  std::array<double, 3> s{a, b, c};
  // Sorting removes orientation: a preset 120 x 320 x 210 and a measurement 312 x 205 x 118
  // compare as {120, 210, 320} against {118, 205, 312}.
  std::sort(s.begin(), s.end());
  return s;
}

}  // namespace

void BoxPreset::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("alias", Alias).Field("width_mm", W).Field("length_mm", L).Field("height_mm", H);
  w.EndObject();
}

zenu::Error BoxPreset::DecodeJSON(const nlohmann::json& v) {
  if (zenu::Error e = json::Field(v, "alias", Alias)) return e;
  if (zenu::Error e = json::Field(v, "width_mm", W)) return e;
  if (zenu::Error e = json::Field(v, "length_mm", L)) return e;
  return json::Field(v, "height_mm", H);
}

void PresetSettings::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("enabled", Enabled).Field("tolerance_mm", TolMM);
  w.Key("presets").BeginArray();
  for (const BoxPreset& p : Presets) p.WriteJSON(w);
  w.EndArray();
  w.EndObject();
}

zenu::Error PresetSettings::DecodeJSON(const nlohmann::json& v) {
  if (zenu::Error e = json::Field(v, "enabled", Enabled)) return e;
  if (zenu::Error e = json::Field(v, "tolerance_mm", TolMM)) return e;
  return json::Field(v, "presets", Presets);
}

void PresetSettings::TrimAliases() {
  for (BoxPreset& p : Presets) p.Alias = std::string(TrimSpace(p.Alias));
}

zenu::Error PresetSettings::Check() const {
  using namespace preset;
  // Comparisons with NaN are false, so a NaN tolerance is refused here too.
  if (!within(TolMM, kMinTolMM, kMaxTolMM)) {
    return Errorf("tolerance must be {}\u2013{} mm", kMinTolMM, kMaxTolMM);
  }
  // The count is judged before any alias, so an overlong list fails even if its entries are also
  // invalid.
  if (Presets.size() > kMaxPresets) return Errorf("at most {} presets", kMaxPresets);
  std::vector<std::string> seen;
  seen.reserve(Presets.size());
  for (size_t i = 0; i < Presets.size(); ++i) {
    const BoxPreset& p = Presets[i];
    // The trimmed view is only measured and compared; the stored alias keeps its spaces because
    // Check is const.
    const std::string_view alias = TrimSpace(p.Alias);
    const size_t chars = runeCount(alias);
    if (chars < 1 || chars > kMaxAliasChars) {
      // Presets are numbered from one in the message.
      return Errorf("preset {}: alias must be 1\u2013{} characters", i + 1, kMaxAliasChars);
    }
    // Letter case is folded for ASCII only: the shop's aliases are English or
    // Thai, and Thai has no case.
    std::string folded = AsciiLower(alias);
    if (std::find(seen.begin(), seen.end(), folded) != seen.end()) {
      return Errorf("alias {} is used twice", Quote(alias));
    }
    seen.push_back(std::move(folded));
    for (double side : {p.W, p.L, p.H}) {
      if (!within(side, kMinSideMM, kMaxSideMM)) {
        // This message names the trimmed alias without quotes, unlike the duplicate message.
        return Errorf("{}: sides must be 1\u2013{} mm", alias, kMaxSideMM);
      }
    }
  }
  return {};
}

MatchedPreset matchPreset(std::span<const BoxPreset> presets, double tol, double width, double length,
                          double height) {
  const auto m = sorted3(width, length, height);
  if (!m) return {};
  const BoxPreset* best = nullptr;
  // bestD and bestS are read only once best is set.
  double bestD = 0, bestS = 0;
  for (const BoxPreset& p : presets) {
    const auto s = sorted3(p.W, p.L, p.H);
    if (!s) continue;
    double d = 0, sum = 0;
    for (size_t k = 0; k < 3; ++k) {
      const double diff = std::fabs((*m)[k] - (*s)[k]);
      d = std::max(d, diff);
      sum += diff;
    }
    // A difference equal to tol passes; a NaN tol makes the test false and rejects every preset.
    if (!(d <= tol)) continue;
    // The strict comparisons keep the earlier preset when both the largest difference and the sum
    // are equal.
    if (!best || d < bestD || (d == bestD && sum < bestS)) {
      best = &p;
      bestD = d;
      bestS = sum;
    }
  }
  if (!best) return {};
  // The preset's configured W, L and H are returned unsorted, so the reported order is the
  // operator's.
  return {best->Alias, true, best->W, best->L, best->H};
}

std::string presetMessage(std::string_view alias, double pw, double pl, double ph, double mw, double ml,
                          double mh) {
  return fmt::format("Preset {}: {:.0f} x {:.0f} x {:.0f} mm (measured {:.1f} x {:.1f} x {:.1f} mm)", alias, pw,
                     pl, ph, mw, ml, mh);
}

std::string noPresetSuffix(double tolMM) { return fmt::format(" (no preset within {:.0f} mm)", tolMM); }

std::string presetsLogLine(const PresetSettings& s) {
  if (s.Enabled) return fmt::format("Box presets on: {}, within {:.0f} mm", s.Presets.size(), s.TolMM);
  return fmt::format("Box presets off ({} kept)", s.Presets.size());
}

MeasurementResult withPreset(const MeasurementResult& r, const PresetSettings& s) {
  // No PresetMatch record is attached in these cases.
  if (r.Status == "error" || !s.Enabled) return r;
  MeasurementResult out = r;
  // MeasuredMM is captured from r before any replacement; Alias stays empty unless a preset
  // matches.
  out.Preset = PresetMatch{.Alias = {}, .MeasuredMM = {r.WidthMM, r.LengthMM, r.HeightMM}};
  const MatchedPreset m = matchPreset(s.Presets, s.TolMM, r.WidthMM, r.LengthMM, r.HeightMM);
  if (m.Matched) {
    out.WidthMM = m.W;
    out.LengthMM = m.L;
    out.HeightMM = m.H;
    out.Preset->Alias = m.Alias;
    out.Message = presetMessage(m.Alias, m.W, m.L, m.H, r.WidthMM, r.LengthMM, r.HeightMM);
  } else {
    out.Message += noPresetSuffix(s.TolMM);
  }
  return out;
}

std::shared_ptr<const MeasurementResult> withPreset(std::shared_ptr<const MeasurementResult> r,
                                                    const PresetSettings& s) {
  // A null pointer also passes through unchanged.
  if (!r || r->Status == "error" || !s.Enabled) return r;
  // A new object is built so that the shared original is never modified.
  return std::make_shared<const MeasurementResult>(withPreset(*r, s));
}

}  // namespace zenu::dimension
