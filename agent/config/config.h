// The agent's one configuration record, kept process-wide behind a
// reader/writer lock and stored as ~/.zenuprint/config.json.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace zenu::json {
class Writer;
}

namespace zenu::config {

struct DimensionPreset {
  std::string Alias;  // alias
  double W = 0;       // width_mm
  double L = 0;       // length_mm
  double H = 0;       // height_mm

  Error DecodeJSON(const nlohmann::json& v);
};

// Fields in the file's key order.
struct Config {
  std::string ServerURL;                                // server_url
  std::string APIKey;                                   // api_key (stored protected)
  bool AutoStart = false;                               // auto_start
  bool WSEnabled = false;                               // ws_enabled
  int64_t WSPort = 0;                                   // ws_port
  std::optional<std::vector<std::string>> SelectedPrinters;  // selected_printers
  std::string ScaleModel;                               // scale_model
  std::string ScaleCustomRegex;                         // scale_custom_regex
  std::string ScaleDefaultUnit;                         // scale_default_unit
  bool DimensionWebhookEnabled = false;                 // dimension_webhook_enabled
  std::string DimensionWebhookURL;                      // dimension_webhook_url
  std::string DimensionFilterConfig;                    // dimension_filter_config
  bool DimensionPcdWebhook = false;                     // dimension_pcd_webhook
  std::optional<bool> DimensionPcdWS;                   // dimension_pcd_ws
  std::string DimensionSaveDir;                         // dimension_save_dir
  bool DimensionSavePCD = false;                        // dimension_save_pcd
  std::optional<int64_t> DimensionSaveDays;             // dimension_save_days
  bool DimensionPresetsEnabled = false;                 // dimension_presets_enabled
  std::optional<double> DimensionPresetTolMM;           // dimension_preset_tolerance_mm
  std::optional<std::vector<DimensionPreset>> DimensionPresets;  // dimension_presets
  bool AccountDisabled = false;                         // account_disabled
  // Origins besides the defaults that may open the local WebSocket server;
  // "*" accepts any. Absent or null: the defaults only.
  std::optional<std::vector<std::string>> WSAllowedOrigins;  // ws_allowed_origins
};

Config DefaultConfig();

// Finds the home folder, makes ~/.zenuprint and loads config.json from it.
Error Init();
// As Init, with the folder given (tests).
Error InitAt(const std::filesystem::path& dir);
// Reads the file again; a missing file gives the defaults and writes nothing.
Error Load();
// A copy of the current value.
Config Get();
// Runs change on the live value under the write lock, then rewrites the file.
// The change stays in memory even when the write fails. change must not call
// Get, Update or IsConfigured.
Error Update(const std::function<void(Config&)>& change);
bool IsConfigured();
// The configuration folder; empty before Init.
std::filesystem::path Dir();

// Serialisation in the file form (2-blank indentation, no final line feed);
// the key is written as the protector gives it.
Result<std::string> Encode(const Config& c);
// The record in its declared key order, with apiKey as the "api_key" text
// (the protected form for the file, a masked one for the console).
void WriteJSON(json::Writer& w, const Config& c, std::string_view apiKey);
// Decodes file text onto c (keys the file lacks keep c's values).
Error Decode(std::string_view text, Config& c);

}  // namespace zenu::config
