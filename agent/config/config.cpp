/*
 * Keeps one process-wide Config in a never-freed State, read from config.json in the folder given
 * to InitAt and rewritten whole by Update. Every public function takes the shared_mutex: shared
 * for Get, IsConfigured, Dir, Encode and Decode, and exclusive for InitAt's reset, Load and
 * Update. InitAt must run first, because it sets the file path and the SecretProtector. encode
 * needs that protector to store a non-empty API key, and decodeLocked uses it to recover the key.
 * The file is written by WriteJSON in a fixed key order, and decodeLocked reads the same keys back
 * onto a copy that replaces the target only when every key parses.
 */
#include "agent/config/config.h"

#include <mutex>
#include <shared_mutex>

#include "agent/platform/secret.h"
#include "base/base64.h"
#include "base/file.h"
#include "base/json.h"
#include "base/json_value.h"

namespace zenu::config {

namespace {

struct State {
  std::shared_mutex mu;  // guards value, path and the file
  Config value;
  std::filesystem::path path;
  std::unique_ptr<platform::SecretProtector> protector;
};

State& state() {
  static State* s = new State();  // leaked: read by tasks until the process ends
  return *s;
}

// A nullopt list is written as JSON null, distinct from an empty array, so decoding restores
// absent versus empty.
void writeStrings(json::Writer& w, const std::optional<std::vector<std::string>>& list) {
  if (!list) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const auto& s : *list) w.String(s);
  w.EndArray();
}

// The caller must hold s.mu, shared or exclusive. All keys are decoded onto the copy next, so a
// failure on any key leaves c untouched. A document that is just null is accepted and changes
// nothing.
Error decodeLocked(std::string_view text, Config& c, platform::SecretProtector* protector) {
  auto parsed = json::Parse(text);
  if (!parsed) return parsed.error();
  const json::Value& v = *parsed;
  if (v.is_null()) return {};
  if (!v.is_object()) return json::TypeError(v, "config", "object");
  Config next = c;
  Error e;
  // Once one key fails, the later calls are skipped, so e keeps the first error.
  auto field = [&](std::string_view key, auto& out) {
    if (!e) e = json::Field(v, key, out);
  };
  field("server_url", next.ServerURL);
  std::string storedKey = next.APIKey;
  // Checked separately because a missing or null api_key must leave APIKey unchanged rather than
  // run the unprotect step.
  bool hasKey = v.contains("api_key") && !v["api_key"].is_null();
  field("api_key", storedKey);
  field("auto_start", next.AutoStart);
  field("ws_enabled", next.WSEnabled);
  field("ws_port", next.WSPort);
  field("selected_printers", next.SelectedPrinters);
  field("scale_model", next.ScaleModel);
  field("scale_custom_regex", next.ScaleCustomRegex);
  field("scale_default_unit", next.ScaleDefaultUnit);
  field("dimension_webhook_enabled", next.DimensionWebhookEnabled);
  field("dimension_webhook_url", next.DimensionWebhookURL);
  field("dimension_filter_config", next.DimensionFilterConfig);
  field("dimension_pcd_webhook", next.DimensionPcdWebhook);
  field("dimension_pcd_ws", next.DimensionPcdWS);
  field("dimension_save_dir", next.DimensionSaveDir);
  field("dimension_save_pcd", next.DimensionSavePCD);
  field("dimension_save_days", next.DimensionSaveDays);
  field("dimension_presets_enabled", next.DimensionPresetsEnabled);
  field("dimension_preset_tolerance_mm", next.DimensionPresetTolMM);
  field("dimension_presets", next.DimensionPresets);
  field("account_disabled", next.AccountDisabled);
  field("ws_allowed_origins", next.WSAllowedOrigins);
  if (e) return e;

  if (hasKey) {
    // A value that decodes and unprotects for this user is the key; anything
    // else (a plain key from an older file) is the key itself.
    next.APIKey = storedKey;
    // A failed base64 decode or unprotect keeps the stored text as the key. An empty string stays
    // empty.
    if (protector != nullptr && !storedKey.empty()) {
      if (auto blob = base64::Decode(storedKey)) {
        if (auto plain = protector->Unprotect(*blob)) next.APIKey = *plain;
      }
    }
  }
  c = std::move(next);
  return {};
}

}  // namespace

Error DimensionPreset::DecodeJSON(const json::Value& v) {
  if (Error e = json::Field(v, "alias", Alias)) return e;
  if (Error e = json::Field(v, "width_mm", W)) return e;
  if (Error e = json::Field(v, "length_mm", L)) return e;
  return json::Field(v, "height_mm", H);
}

// Optional scalars and lists are written as null when unset. Plain values go through Field.
void WriteJSON(json::Writer& w, const Config& c, std::string_view apiKey) {
  w.BeginObject();
  w.Field("server_url", c.ServerURL);
  w.Field("api_key", apiKey);
  w.Field("auto_start", c.AutoStart);
  w.Field("ws_enabled", c.WSEnabled);
  w.Key("ws_port").Int(c.WSPort);
  w.Key("selected_printers");
  writeStrings(w, c.SelectedPrinters);
  w.Field("scale_model", c.ScaleModel);
  w.Field("scale_custom_regex", c.ScaleCustomRegex);
  w.Field("scale_default_unit", c.ScaleDefaultUnit);
  w.Field("dimension_webhook_enabled", c.DimensionWebhookEnabled);
  w.Field("dimension_webhook_url", c.DimensionWebhookURL);
  w.Field("dimension_filter_config", c.DimensionFilterConfig);
  w.Field("dimension_pcd_webhook", c.DimensionPcdWebhook);
  w.Key("dimension_pcd_ws");
  c.DimensionPcdWS ? w.Bool(*c.DimensionPcdWS) : w.Null();
  w.Field("dimension_save_dir", c.DimensionSaveDir);
  w.Field("dimension_save_pcd", c.DimensionSavePCD);
  w.Key("dimension_save_days");
  c.DimensionSaveDays ? w.Int(*c.DimensionSaveDays) : w.Null();
  w.Field("dimension_presets_enabled", c.DimensionPresetsEnabled);
  w.Key("dimension_preset_tolerance_mm");
  c.DimensionPresetTolMM ? w.Double(*c.DimensionPresetTolMM) : w.Null();
  w.Key("dimension_presets");
  if (c.DimensionPresets) {
    w.BeginArray();
    for (const auto& p : *c.DimensionPresets) {
      w.BeginObject().Field("alias", p.Alias).Field("width_mm", p.W).Field("length_mm", p.L);
      w.Field("height_mm", p.H).EndObject();
    }
    w.EndArray();
  } else {
    w.Null();
  }
  w.Field("account_disabled", c.AccountDisabled);
  w.Key("ws_allowed_origins");
  writeStrings(w, c.WSAllowedOrigins);
  w.EndObject();
}

namespace {

// An empty key is stored as empty text and needs no protector. A non-empty key must be protected,
// and the bytes are base64-encoded to fit a JSON string. Fails before any JSON is produced.
Result<std::string> encode(const Config& c, platform::SecretProtector* protector) {
  std::string storedKey;
  if (!c.APIKey.empty()) {
    if (protector == nullptr) return Fail(Error::New("config: no key protection available"));
    auto blob = protector->Protect(c.APIKey);
    if (!blob) return Fail(Wrap(blob.error(), "config: protect api_key"));
    storedKey = base64::Encode(*blob);
  }
  json::Writer w("  ");
  WriteJSON(w, c, storedKey);
  return w.Finish();
}

Error loadLocked(State& s) {
  auto data = fs::ReadFile(s.path);
  if (!data) {
    if (Is(data.error(), fs::ErrNotExist)) {
      s.value = DefaultConfig();
      return {};
    }
    return data.error();
  }
  return decodeLocked(*data, s.value, s.protector.get());
}

}  // namespace

Config DefaultConfig() {
  Config c;
  c.ServerURL = "http://localhost:8000";
  c.WSPort = 8181;
  c.ScaleModel = "QARV-K7";
  c.ScaleDefaultUnit = "g";
  return c;
}

// The folder is made before the lock is taken. The value is reset to a blank Config, not
// DefaultConfig, so a file's missing keys come out zero or empty. Load runs after the unique_lock
// is released because it takes the same non-recursive lock itself.
Error InitAt(const std::filesystem::path& dir) {
  if (Error e = fs::MkdirAll(dir, 0755)) return e;
  State& s = state();
  {
    std::unique_lock lk(s.mu);
    s.path = dir / "config.json";
    s.value = Config{};
    s.protector = platform::NewSecretProtector(dir);
  }
  return Load();
}

Error Init() {
  auto home = fs::HomeDir();
  if (!home) return home.error();
  return InitAt(*home / ".zenuprint");
}

Error Load() {
  State& s = state();
  std::unique_lock lk(s.mu);
  return loadLocked(s);
}

Config Get() {
  State& s = state();
  std::shared_lock lk(s.mu);
  return s.value;
}

Error Update(const std::function<void(Config&)>& change) {
  State& s = state();
  std::unique_lock lk(s.mu);
  change(s.value);
  auto text = encode(s.value, s.protector.get());
  // An encode failure, such as a non-empty key with no protector, returns before any write, so the
  // file keeps its previous text while the change stays in memory.
  if (!text) return text.error();
  // Replaced atomically: a crash mid-write must not leave broken JSON, which
  // would stop the next start. Private: the file holds the (protected) key.
  return fs::AtomicWrite(s.path, *text, 0600);
}

bool IsConfigured() {
  State& s = state();
  std::shared_lock lk(s.mu);
  return !s.value.APIKey.empty();
}

std::filesystem::path Dir() {
  State& s = state();
  std::shared_lock lk(s.mu);
  // s.path is dir/config.json, so its parent is the folder InitAt was given.
  return s.path.empty() ? std::filesystem::path() : s.path.parent_path();
}

// Works on the caller's record, not the live value, but uses the process-wide protector, so the
// key is protected as it would be in the file.
Result<std::string> Encode(const Config& c) {
  State& s = state();
  std::shared_lock lk(s.mu);
  return encode(c, s.protector.get());
}

Error Decode(std::string_view text, Config& c) {
  State& s = state();
  std::shared_lock lk(s.mu);
  return decodeLocked(text, c, s.protector.get());
}

}  // namespace zenu::config
