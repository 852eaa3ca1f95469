// The console's dimension routes: the camera's state, connecting, table
// calibration and distance, a measurement on demand, the log, and the settings
// the dimension page edits. Settings are applied to the Coordinator first and
// then stored in the configuration, so they also hold after a restart. Each
// request reads the attached Coordinator once; until the shell attaches one,
// the acting routes answer "dimension not available" and the read routes
// their defaults.
#include <string>
#include <vector>

#include "agent/applog/applog.h"
#include "agent/config/config.h"
#include "agent/dimension/coordinator.h"
#include "agent/server/server.h"
#include "base/json.h"
#include "base/json_value.h"

namespace zenu::server {
namespace {

// Shared text for every route's "no Coordinator" answer; the acting routes wrap it in either the
// failed() form or the statusError() form, whichever that route uses for its other errors.
constexpr std::string_view kNotAvailable = "dimension not available";
// The presets route reads no more of a body than this.
constexpr size_t kMaxPresetsBody = 65536;

// Every dimension answer, errors included, goes out with status 200 as JSON plus a trailing
// newline, so clients tell success from failure by the body, never by the HTTP status.
net::Response dimJSON(const json::Writer& w) { return net::Response{200, "application/json", w.str() + "\n", {}}; }

net::Response success() {
  json::Writer w;
  w.BeginObject().Field("success", true).EndObject();
  return dimJSON(w);
}

// {"error": why, "success": false}
net::Response failed(std::string_view why) {
  json::Writer w;
  w.BeginObject().Field("error", why).Field("success", false).EndObject();
  return dimJSON(w);
}

// {"error_code"?, "message", "status": "error"}: the calibrate and measure form.
net::Response statusError(std::string_view message, std::string_view code = {}) {
  json::Writer w;
  w.BeginObject();
  // An empty code leaves the key out entirely, as for "dimension not available", which has no code
  // of its own.
  if (!code.empty()) w.Field("error_code", code);
  w.Field("message", message).Field("status", "error").EndObject();
  return dimJSON(w);
}

// A request body: a JSON object, or the decoder's message.
Result<json::Value> decodeObject(std::string_view body) {
  // A parse failure returns the decoder's own text, which the routes pass on verbatim through
  // failed(); valid JSON that is not an object, such as [1], fails with a type error naming
  // "body".
  auto v = json::Parse(body);
  if (!v) return Fail(v.error());
  if (!v->is_object()) return Fail(json::TypeError(*v, "body", "object"));
  return std::move(*v);
}

// Stores settings already in force. A failed write is logged: the setting
// holds until the next start, and the answer still reports it applied.
void store(const std::function<void(config::Config&)>& change) {
  // Called only after the Coordinator already holds the new value, so a failed write is logged as
  // a warning and the caller still answers success.
  if (Error err = config::Update(change)) applog::Warn("Dimension settings not saved: {}", err.Message());
}

void writePresets(json::Writer& w, const dimension::PresetSettings& s) { s.WriteJSON(w); }

// True only when the first pair named name has exactly the value want, compared raw with no
// percent-decoding: "/measure?brief=1" with ("brief", "1") is true, while "?brief=true", "?x=1" or
// no '?' at all give false.
bool queryIs(std::string_view target, std::string_view name, std::string_view want) {
  size_t q = target.find('?');
  if (q == std::string_view::npos) return false;
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    // The last pair has no '&', so rest becomes empty and the loop ends after checking it.
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    size_t eq = pair.find('=');
    // Pairs without '=' are skipped, so a bare "?brief" never matches.
    if (eq == std::string_view::npos || pair.substr(0, eq) != name) continue;
    // The first value given decides.
    return pair.substr(eq + 1) == want;
  }
  return false;
}

}  // namespace

void Server::dimensionRoutes(const RouteAdder& handle) {
  // Each lambda binds a member-function pointer to this; GET handlers are const and never see the
  // request.
  auto get = [&](std::string path, net::Response (Server::*fn)() const) {
    handle("GET", std::move(path), [this, fn](const net::Request&) { return (this->*fn)(); });
  };
  auto post = [&](std::string path, net::Response (Server::*fn)(const net::Request&)) {
    handle("POST", std::move(path), [this, fn](const net::Request& r) { return (this->*fn)(r); });
  };
  get("/api/dimension/status", &Server::handleDimensionStatus);
  post("/api/dimension/connect", &Server::handleDimensionConnect);
  post("/api/dimension/disconnect", &Server::handleDimensionDisconnect);
  post("/api/dimension/calibrate", &Server::handleDimensionCalibrate);
  post("/api/dimension/table-distance", &Server::handleDimensionSetTableDistance);
  post("/api/dimension/measure", &Server::handleDimensionMeasure);
  get("/api/dimension/logs", &Server::handleDimensionLogs);
  get("/api/dimension/filters", &Server::handleDimensionGetFilters);
  // Each settings path is registered twice: GET reads the current values and POST applies and
  // stores new ones.
  post("/api/dimension/filters", &Server::handleDimensionSetFilters);
  get("/api/dimension/webhook", &Server::handleDimensionGetWebhook);
  post("/api/dimension/webhook", &Server::handleDimensionSetWebhook);
  get("/api/dimension/pcd-settings", &Server::handleDimensionGetPcdSettings);
  post("/api/dimension/pcd-settings", &Server::handleDimensionSetPcdSettings);
  get("/api/dimension/save-settings", &Server::handleDimensionGetSaveSettings);
  post("/api/dimension/save-settings", &Server::handleDimensionSetSaveSettings);
  get("/api/dimension/presets", &Server::handleDimensionGetPresets);
  post("/api/dimension/presets", &Server::handleDimensionSetPresets);
  post("/api/dimension/save-frame", &Server::handleDimensionSaveFrame);
}

// ---- State and camera

net::Response Server::handleDimensionStatus() const {
  auto d = dimension_.load();
  dimension::Status st;
  if (d != nullptr) st = d->GetStatus();
  json::Writer w;
  if (d != nullptr) {
    st.WriteJSON(w);
  } else {
    // Without a Coordinator only "connected": false is written, not the full Status object.
    w.BeginObject().Field("connected", false).EndObject();
  }
  return dimJSON(w);
}

net::Response Server::handleDimensionConnect(const net::Request&) {
  auto d = dimension_.load();
  if (d == nullptr) return failed(kNotAvailable);
  // Unlike failed(), a connect error also carries error_code from dimension::ErrorCode, for
  // example "suspended" while the Coordinator is suspended.
  if (Error err = d->Connect()) {
    json::Writer w;
    w.BeginObject()
        .Field("error", err.Message())
        .Field("error_code", dimension::ErrorCode(err))
        .Field("success", false)
        .EndObject();
    return dimJSON(w);
  }
  return success();
}

net::Response Server::handleDimensionDisconnect(const net::Request&) {
  // Disconnect reports success even when no Coordinator is attached.
  if (auto d = dimension_.load()) d->Disconnect();
  return success();
}

net::Response Server::handleDimensionCalibrate(const net::Request&) {
  auto d = dimension_.load();
  if (d == nullptr) return statusError(kNotAvailable);
  auto cal = d->Calibrate();
  if (!cal) return statusError(cal.error().Message(), dimension::ErrorCode(cal.error()));
  json::Writer w;
  (*cal)->WriteJSON(w);
  return dimJSON(w);
}

net::Response Server::handleDimensionSetTableDistance(const net::Request& r) {
  auto d = dimension_.load();
  if (d == nullptr) return failed(kNotAvailable);
  auto body = decodeObject(r.body);
  if (!body) return failed(body.error().Message());
  double mm = 0;
  // A wrong type, such as "500" as a string, returns the decoder's message; a missing or null key
  // leaves mm at 0, which the range check then refuses.
  if (Error e = json::Field(*body, "distance_mm", mm)) return failed(e.Message());
  // Both bounds are inclusive, so 100 and 5000 pass; the negated form also refuses NaN, since
  // every comparison with NaN is false.
  if (!(mm >= 100 && mm <= 5000)) return failed("distance must be between 100 and 5000 mm");
  if (!d->SetTableDistance(mm)) return failed("not calibrated");
  return success();
}

net::Response Server::handleDimensionMeasure(const net::Request& r) {
  auto d = dimension_.load();
  if (d == nullptr) return statusError(kNotAvailable);
  // The measurement runs before the query is checked, so both forms take one; brief=1 changes only
  // the shape of the answer.
  auto res = d->Measure();
  if (queryIs(r.target, "brief", "1")) {
    // In the brief form a failure is not sent as statusError but handed to BoxMeasureReply with a
    // null result, so the reply keeps the payload's form (type, status, error_code, error) with no
    // "message" key.
    Error err = res ? Error{} : res.error();
    const dimension::MeasurementResult* m = res ? res->get() : nullptr;
    json::Writer w;
    d->BoxMeasureReply(m, nullptr, err).WriteJSON(w);
    return dimJSON(w);
  }
  if (!res) return statusError(res.error().Message(), dimension::ErrorCode(res.error()));
  json::Writer w;
  (*res)->WriteJSON(w);
  return dimJSON(w);
}

net::Response Server::handleDimensionLogs() const {
  auto d = dimension_.load();
  std::vector<std::string> logs;
  if (d != nullptr) logs = d->GetLogs();
  json::Writer w;
  w.BeginObject().Key("logs").BeginArray();
  for (const auto& l : logs) w.String(l);
  w.EndArray().EndObject();
  return dimJSON(w);
}

// ---- Settings

net::Response Server::handleDimensionGetFilters() const {
  auto d = dimension_.load();
  json::Writer w;
  (d != nullptr ? d->GetFilters() : dimension::DefaultFilterConfig()).WriteJSON(w);
  return dimJSON(w);
}

net::Response Server::handleDimensionSetFilters(const net::Request& r) {
  auto body = decodeObject(r.body);
  if (!body) return failed(body.error().Message());
  // Keys left out turn their filter off or set 0.
  dimension::FilterConfig f{};
  // A decode error returns before anything is applied, so a wrong-typed key leaves the
  // Coordinator's filters as they were.
  if (Error e = f.DecodeJSON(*body)) return failed(e.Message());
  auto d = dimension_.load();
  // Without a Coordinator the decoded filters are neither applied nor stored, yet the answer is
  // still success.
  if (d == nullptr) return success();
  d->SetFilters(f);
  json::Writer w;
  // The stored text is re-encoded from the decoded config, so every key is written; a body of "{}"
  // stores all filters off with zero values.
  f.WriteJSON(w);
  std::string text = w.str();
  store([&](config::Config& c) { c.DimensionFilterConfig = text; });
  return success();
}

net::Response Server::handleDimensionGetWebhook() const {
  auto d = dimension_.load();
  std::pair<bool, std::string> hook;
  if (d != nullptr) hook = d->GetWebhookConfig();
  json::Writer w;
  w.BeginObject().Field("enabled", hook.first).Field("url", hook.second).EndObject();
  return dimJSON(w);
}

net::Response Server::handleDimensionSetWebhook(const net::Request& r) {
  auto body = decodeObject(r.body);
  if (!body) return failed(body.error().Message());
  bool enabled = false;
  std::string url;
  if (Error e = json::Field(*body, "enabled", enabled)) return failed(e.Message());
  if (Error e = json::Field(*body, "url", url)) return failed(e.Message());
  // Unlike filters, webhook and point-cloud settings are stored even when no Coordinator is
  // attached.
  if (auto d = dimension_.load()) d->SetWebhook(enabled, url);
  store([&](config::Config& c) {
    c.DimensionWebhookEnabled = enabled;
    c.DimensionWebhookURL = url;
  });
  return success();
}

net::Response Server::handleDimensionGetPcdSettings() const {
  auto d = dimension_.load();
  // Defaults without a Coordinator: point clouds off for the webhook, on for the WebSocket feed.
  std::pair<bool, bool> pcd{false, true};
  if (d != nullptr) pcd = d->GetPcdSettings();
  json::Writer w;
  w.BeginObject().Field("pcd_webhook", pcd.first).Field("pcd_ws", pcd.second).EndObject();
  return dimJSON(w);
}

net::Response Server::handleDimensionSetPcdSettings(const net::Request& r) {
  auto body = decodeObject(r.body);
  if (!body) return failed(body.error().Message());
  // A key left out decodes as false and is stored that way, so a body with only pcd_webhook turns
  // pcd_ws off.
  bool inWebhook = false, inWS = false;
  if (Error e = json::Field(*body, "pcd_webhook", inWebhook)) return failed(e.Message());
  if (Error e = json::Field(*body, "pcd_ws", inWS)) return failed(e.Message());
  if (auto d = dimension_.load()) d->SetPcdSettings(inWebhook, inWS);
  store([&](config::Config& c) {
    c.DimensionPcdWebhook = inWebhook;
    c.DimensionPcdWS = inWS;
  });
  return success();
}

net::Response Server::handleDimensionGetSaveSettings() const {
  auto d = dimension_.load();
  int days = dimension::saved::kDefaultDays;
  std::pair<std::string, bool> save;
  if (d != nullptr) {
    days = d->GetSaveDays();
    save = d->GetSaveSettings();
  }
  json::Writer w;
  w.BeginObject().Field("days", days).Field("dir", save.first).Field("pcd", save.second).EndObject();
  return dimJSON(w);
}

net::Response Server::handleDimensionSetSaveSettings(const net::Request& r) {
  auto body = decodeObject(r.body);
  if (!body) return failed(body.error().Message());
  std::string dir;
  bool pcd = false;
  // Optional, so that days 0 counts as a value while an absent key keeps the current days.
  std::optional<int64_t> days;
  if (Error e = json::Field(*body, "dir", dir)) return failed(e.Message());
  if (Error e = json::Field(*body, "pcd", pcd)) return failed(e.Message());
  if (Error e = json::Field(*body, "days", days)) return failed(e.Message());
  auto d = dimension_.load();
  // Decoding comes before this check, so a malformed body reports its decode error even with no
  // Coordinator attached.
  if (d == nullptr) return failed(kNotAvailable);
  // Checked before any setting changes; 0 and 3650 are both accepted.
  if (days && (*days < 0 || *days > 3650)) return failed("days must be 0–3650");
  // Folder and pcd are applied before the days, so if SetSaveDays fails, the folder change is
  // already in force and nothing is stored.
  if (Error err = d->SetSaveSettings(dir, pcd)) return failed(err.Message());
  if (days) {
    if (Error err = d->SetSaveDays(static_cast<int>(*days))) return failed(err.Message());
  }
  // The values are read back from the Coordinator, which may keep them changed (a padded folder
  // comes back trimmed), and those are what get stored and answered.
  auto [savedDir, savedPCD] = d->GetSaveSettings();
  int savedDays = d->GetSaveDays();
  store([&](config::Config& c) {
    c.DimensionSaveDir = savedDir;
    c.DimensionSavePCD = savedPCD;
    c.DimensionSaveDays = savedDays;
  });
  json::Writer w;
  w.BeginObject()
      .Field("days", savedDays)
      .Field("dir", savedDir)
      .Field("pcd", savedPCD)
      .Field("success", true)
      .EndObject();
  return dimJSON(w);
}

net::Response Server::handleDimensionGetPresets() const {
  auto d = dimension_.load();
  json::Writer w;
  writePresets(w, d != nullptr ? d->GetPresets() : dimension::PresetSettings{});
  return dimJSON(w);
}

net::Response Server::handleDimensionSetPresets(const net::Request& r) {
  // The size is checked before decoding, so an oversized body is never parsed; exactly 65536 bytes
  // still passes.
  if (r.body.size() > kMaxPresetsBody) return failed("request body too large");
  auto body = decodeObject(r.body);
  if (!body) return failed(body.error().Message());
  // Read as sent: a tolerance left out is refused, not defaulted.
  dimension::PresetSettings s{.TolMM = 0};
  if (Error e = s.DecodeJSON(*body)) return failed(e.Message());
  auto d = dimension_.load();
  if (d == nullptr) return failed(kNotAvailable);
  // SetPresets may refuse the set, for example two aliases differing only in case; nothing is
  // stored then.
  if (Error err = d->SetPresets(s)) return failed(err.Message());
  // Stores the presets as the Coordinator kept them, so its normalising, such as trimmed aliases,
  // also reaches the configuration.
  dimension::PresetSettings now = d->GetPresets();
  std::vector<config::DimensionPreset> list;
  list.reserve(now.Presets.size());
  for (const auto& p : now.Presets) list.push_back(config::DimensionPreset{p.Alias, p.W, p.L, p.H});
  store([&](config::Config& c) {
    c.DimensionPresetsEnabled = now.Enabled;
    c.DimensionPresetTolMM = now.TolMM;
    c.DimensionPresets = std::move(list);
  });
  return success();
}

net::Response Server::handleDimensionSaveFrame(const net::Request&) {
  auto d = dimension_.load();
  if (d == nullptr) return failed(kNotAvailable);
  // The error text is passed on as is, for example when no save folder is set.
  auto path = d->SaveLiveFrame();
  if (!path) return failed(path.error().Message());
  json::Writer w;
  w.BeginObject().Field("path", *path).Field("success", true).EndObject();
  return dimJSON(w);
}

}  // namespace zenu::server
