// The console's scale routes: state, event log, raw lines, ports, scan and
// connect, disconnect, the last reading in its unit, and the parser settings.
// Each request reads the attached Scale once; until the shell attaches one the
// routes answer as if there were none.
#include <string>

#include "agent/config/config.h"
#include "agent/scale/scale.h"
#include "agent/server/server.h"
#include "base/json.h"
#include "base/json_value.h"
#include "base/timefmt.h"

namespace zenu::server {
namespace {

// Every body ends in a newline; the tests compare exact text.
net::Response scaleJSON(const json::Writer& w, int status = 200) {
  return net::Response{status, "application/json", w.str() + "\n", {}};
}

// Failures of device actions still answer 200, with success false and the reason in error.
net::Response scaleFailed(std::string_view why) {
  json::Writer w;
  w.BeginObject().Field("error", why).Field("success", false).EndObject();
  return scaleJSON(w);
}

// Settings errors carry a real status and only an error field, without success.
net::Response configError(int status, std::string_view why) {
  json::Writer w;
  w.BeginObject().Field("error", why).EndObject();
  return scaleJSON(w, status);
}

// Writes {key: [strings...]}; an empty list gives [].
net::Response lines(std::string_view key, const std::vector<std::string>& list) {
  json::Writer w;
  w.BeginObject().Key(key).BeginArray();
  for (const auto& l : list) w.String(l);
  w.EndArray().EndObject();
  return scaleJSON(w);
}

// The accepted models, exactly as written.
bool knownModel(std::string_view m) { return m == "QARV-K7" || m == "QARV-40B/QARV-220" || m == "other"; }

// The reading's weight in its own unit, from its kilograms; the unit is
// compared exactly, and any other unit ("kg" too) keeps the kilograms.
double weightInUnit(double kg, std::string_view unit) {
  if (unit == "g") return kg * 1000;
  // Divides by kilograms per pound: 1.5 kg / 0.453592 ≈ 3.3069 lb; for "oz", 1.5 / 0.0283495 ≈
  // 52.911.
  if (unit == "lb") return kg / 0.453592;
  if (unit == "oz") return kg / 0.0283495;
  return kg;
}

}  // namespace

// The four routes that drive the device (scan, connect, reading, raw) are wrapped in whileEnabled;
// the others answer even while the account is disabled.
void Server::scaleRoutes(const RouteAdder& handle) {
  handle("GET", "/api/scale-status", [this](const net::Request&) { return handleScaleStatus(); });
  handle("POST", "/api/scale-scan", whileEnabled([this](const net::Request&) { return handleScaleScan(); }));
  handle("POST", "/api/scale-disconnect", [this](const net::Request&) { return handleScaleDisconnect(); });
  handle("GET", "/api/scale-logs", [this](const net::Request&) { return handleScaleLogs(); });
  handle("GET", "/api/scale-ports", [this](const net::Request&) { return handleScalePorts(); });
  handle("POST", "/api/scale-connect",
         whileEnabled([this](const net::Request& r) { return handleScaleConnect(r); }));
  handle("GET", "/api/scale-reading", whileEnabled([this](const net::Request&) { return handleScaleReading(); }));
  handle("GET", "/api/scale-config", [this](const net::Request&) { return handleGetScaleConfig(); });
  handle("POST", "/api/scale-config", [this](const net::Request& r) { return handleSaveScaleConfig(r); });
  handle("GET", "/api/scale-raw", whileEnabled([this](const net::Request&) { return handleScaleRaw(); }));
}

// With no scale this answers connected and reading false and an empty name.
net::Response Server::handleScaleStatus() const {
  auto s = scale_.load();
  json::Writer w;
  w.BeginObject()
      .Field("connected", s != nullptr && s->IsConnected())
      .Field("name", s != nullptr ? s->DeviceName() : std::string())
      .Field("reading", s != nullptr && s->IsReading())
      .EndObject();
  return scaleJSON(w);
}

net::Response Server::handleScaleScan() {
  auto s = scale_.load();
  if (s == nullptr) return scaleFailed("Scale not initialized");
  // A fresh scan starts from no connection; the disconnect event goes out as usual.
  if (s->IsConnected()) s->Disconnect();
  // A failed scan passes its own message on, e.g. when no listed port holds a scale.
  auto found = s->Scan();
  if (!found) return scaleFailed(found.error().Message());
  // A scan connects directly and does not run the scale-connect callback, unlike a manual connect.
  if (Error err = s->Connect(*found)) return scaleFailed("Found but failed to connect: " + err.String());
  json::Writer w;
  w.BeginObject()
      .Field("method", found->Method)
      .Field("name", found->Name)
      .Field("port", found->Port)
      .Field("success", true)
      .EndObject();
  return scaleJSON(w);
}

net::Response Server::handleScaleDisconnect() {
  // Answers success whether or not a scale is attached or connected.
  if (auto s = scale_.load()) s->Disconnect();
  json::Writer w;
  w.BeginObject().Field("success", true).EndObject();
  return scaleJSON(w);
}

net::Response Server::handleScaleLogs() const {
  auto s = scale_.load();
  return lines("logs", s != nullptr ? s->GetLogs() : std::vector<std::string>{});
}

net::Response Server::handleScalePorts() const {
  auto s = scale_.load();
  return lines("ports", s != nullptr ? s->ListPorts() : std::vector<std::string>{});
}

net::Response Server::handleScaleRaw() const {
  auto s = scale_.load();
  return lines("lines", s != nullptr ? s->GetRawLines() : std::vector<std::string>{});
}

net::Response Server::handleScaleConnect(const net::Request& r) {
  std::string port;
  auto body = json::Parse(r.body);
  // The body is checked before the scale, so with no scale {} still answers "port is required". A
  // parse failure, a non-object body, a non-string port and an empty port all end up here.
  bool decoded = body && body->is_object() && !json::Field(*body, "port", port);
  if (!decoded || port.empty()) return scaleFailed("port is required");
  auto s = scale_.load();
  if (s == nullptr) return scaleFailed("Scale not initialized");
  if (Error err = s->ConnectToPort(port)) return scaleFailed(err.Message());
  // Reading starts on a task of its own; the answer does not wait for it.
  if (auto cb = onScaleConnect_.load()) {
    tasks_.Go("console scale connect", [cb] { (*cb)(); });
  }
  json::Writer w;
  w.BeginObject().Field("name", s->DeviceName()).Field("success", true).EndObject();
  return scaleJSON(w);
}

net::Response Server::handleScaleReading() const {
  auto s = scale_.load();
  std::optional<scale::ScaleReading> r;
  // Both no scale and no reading yet answer has_reading false.
  if (s != nullptr) r = s->LastReading();
  json::Writer w;
  if (!r) {
    w.BeginObject().Field("has_reading", false).EndObject();
    return scaleJSON(w);
  }
  // Keys are written in sorted order. The timestamp uses the local zone: 01:02:03.12 UTC shows as
  // 08:02:03.12+07:00 under Asia/Bangkok.
  w.BeginObject()
      .Field("has_reading", true)
      .Field("raw", r->Raw)
      .Field("status", r->Status)
      .Field("timestamp", FormatRFC3339Nano(ToLocal(r->Timestamp)))
      .Field("unit", r->Unit)
      .Field("weight", weightInUnit(r->WeightKg, r->Unit))
      .Field("weight_kg", r->WeightKg)
      .EndObject();
  // A weight too large for a number in its unit is no reading to show.
  if (w.Err()) return net::Response{500, "text/plain; charset=utf-8", w.Err().String() + "\n", {}};
  return scaleJSON(w);
}

net::Response Server::handleGetScaleConfig() const {
  // Reads the current settings through deps_; no scale is needed.
  config::Config c = deps_.getConfig();
  json::Writer w;
  w.BeginObject()
      .Field("custom_regex", c.ScaleCustomRegex)
      .Field("default_unit", c.ScaleDefaultUnit)
      .Field("model", c.ScaleModel)
      .EndObject();
  return scaleJSON(w);
}

net::Response Server::handleSaveScaleConfig(const net::Request& r) {
  auto body = json::Parse(r.body);
  if (!body) return configError(400, body.error().Message());
  // Valid JSON that is not an object, such as an array, is refused with a type error.
  if (!body->is_object()) return configError(400, json::TypeError(*body, "body", "object").Message());
  std::string model, expr, unit;
  // Unknown keys are ignored. A wrong type answers 400. A missing or null field leaves its string
  // empty.
  for (auto [key, out] : {std::pair{"model", &model}, {"custom_regex", &expr}, {"default_unit", &unit}}) {
    if (Error e = json::Field(*body, key, *out)) return configError(400, e.Message());
  }
  // Compared exactly, so "qarv-k7" fails, and so does a missing model, which stays empty.
  if (!knownModel(model)) return configError(400, "invalid model");
  // An empty or missing unit is stored as "g".
  if (unit.empty()) unit = "g";
  Error saved = config::Update([&](config::Config& c) {
    c.ScaleModel = model;
    c.ScaleCustomRegex = expr;
    c.ScaleDefaultUnit = unit;
  });
  // A failed save returns before SetModel, so the running scale keeps its earlier settings.
  if (saved) return configError(500, saved.Message());
  // The running scale's next parsed line uses the new settings.
  if (auto s = scale_.load()) s->SetModel(model, expr, unit);
  json::Writer w;
  w.BeginObject().Field("success", true).EndObject();
  return scaleJSON(w);
}

}  // namespace zenu::server
