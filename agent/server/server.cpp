/*
 * Serves the agent's local web console: HTML pages rendered from embedded mustache templates, and
 * a JSON API that reads and changes configuration, printer selection, the WebSocket server
 * settings, logs, updates and autostart. New builds a Server and compiles every template once
 * through parsePages. Listen binds and registers routes, Start serves, and Shutdown or the
 * destructor sets stopped_ and stops the underlying net::Server, with mu_ guarding server_,
 * stopped_ and listening_. Each page request gathers printers, masked config and client status
 * into PageData, which reaches the template both as separate variables and as one JSON block.
 * Every request first passes guard, which runs net::LoopbackGuard and then checks WebSocket
 * upgrades registered through upgradeRoute.
 */
#include "agent/server/server.h"

#include <kainjow/mustache.hpp>

#include <algorithm>
#include <charconv>

#include "agent/applog/applog.h"
#include "agent/autostart/autostart.h"
#include "agent/client/api.h"
#include "agent/updater/updater.h"
#include "agent/errreport/errreport.h"
#include "agent/wsserver/wsserver.h"
#include "base/http_client.h"
#include "base/json.h"
#include "base/json_value.h"
#include "base/log.h"
#include "zenu_server_templates.h"

namespace zenu::server {

namespace mustache = kainjow::mustache;

// Each entry is tab name, URL path and page template file. routes registers one GET per entry, and
// parsePages compiles one layout per file. A file with no case in templateFile gets the empty
// string, which parses as a valid, empty page.
const PageSpec kPages[10] = {
    {"overview", "/", "page_overview.html"},
    {"printers", "/printers", "page_printers.html"},
    {"settings", "/settings", "page_settings.html"},
    {"websocket", "/websocket", "page_websocket.html"},
    {"scale", "/scale", "page_scale.html"},
    {"scalesetup", "/scale-setup", "page_scale_setup.html"},
    {"scaledebug", "/scale-debug", "page_scale_debug.html"},
    {"dimension", "/dimension", "page_dimension.html"},
    {"logs", "/logs", "page_logs.html"},
    {"sentry", "/sentry", "page_sentry.html"},
};

namespace {

namespace tpl = zenu::server::templates;

// Copies the embedded bytes unchanged; no decoding or validation takes place.
std::string text(std::span<const unsigned char> b) { return std::string(b.begin(), b.end()); }

// The carried template files by name.
std::string templateFile(std::string_view name) {
  if (name == "layout.html") return text(tpl::layout());
  if (name == "styles.html") return text(tpl::styles());
  if (name == "i18n.html") return text(tpl::i18n());
  if (name == "scripts_shared.html") return text(tpl::scripts_shared());
  if (name == "page_overview.html") return text(tpl::page_overview());
  if (name == "page_printers.html") return text(tpl::page_printers());
  if (name == "page_settings.html") return text(tpl::page_settings());
  if (name == "page_websocket.html") return text(tpl::page_websocket());
  if (name == "page_scale.html") return text(tpl::page_scale());
  if (name == "page_scale_setup.html") return text(tpl::page_scale_setup());
  if (name == "page_scale_debug.html") return text(tpl::page_scale_debug());
  if (name == "page_dimension.html") return text(tpl::page_dimension());
  if (name == "page_logs.html") return text(tpl::page_logs());
  if (name == "page_sentry.html") return text(tpl::page_sentry());
  // An unknown name is not an error here: the empty result is a valid mustache template and
  // renders as nothing.
  return "";
}

// renderPage registers each one as a partial named by the text before the first dot, so
// "scripts_shared.html" becomes the partial "scripts_shared".
constexpr std::string_view kPartials[] = {"styles.html", "i18n.html", "scripts_shared.html"};

// Where a page file's scripts begin; a file without it has none.
constexpr std::string_view kScriptsMark = "{{! page_scripts }}";

net::Response plain(int status, std::string body) {
  // Every plain reply ends with a newline; the JSON replies below do the same.
  return net::Response{status, "text/plain; charset=utf-8", std::move(body) + "\n", {}};
}

net::Response jsonReply(const json::Writer& w, int status = 200) {
  return net::Response{status, "application/json", w.str() + "\n", {}};
}

net::Response statusOK() {
  json::Writer w;
  w.BeginObject().Field("status", "ok").EndObject();
  return jsonReply(w);
}

// A request body: a JSON object, or the decoder's message.
Result<json::Value> decodeBody(std::string_view body) {
  auto v = json::Parse(body);
  // Both a parse failure and a non-object body come back as an error, which the handlers turn into
  // a 400 with its text.
  if (!v) return Fail(v.error());
  if (!v->is_object()) return Fail(json::TypeError(*v, "body", "object"));
  return std::move(*v);
}

// The masked form of a key as the pages show it: sent back, it means "keep".
bool containsMask(std::string_view key) { return key.find("****") != std::string_view::npos; }

// The value of name in the target's query, undecoded; nullopt when absent.
std::optional<std::string_view> queryValue(std::string_view target, std::string_view name) {
  // Only the part after the first '?' is searched, and the first pair with a matching name wins.
  // Example: "/api/logs?a=1&since=42" skips "a=1" and returns "42". Values are neither
  // percent-decoded nor cut at a '#'.
  size_t q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    size_t eq = pair.find('=');
    // With no '=', substr(0, npos) is the whole pair, so a bare "since" matches and yields an
    // empty view, which differs from nullopt.
    if (pair.substr(0, eq) != name) continue;
    return eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
  }
  return std::nullopt;
}

// Every value a page's scripts read, in one JSON block.
Result<std::string> pageJSON(const PageData& d) {
  json::Writer w;
  w.BeginObject();
  w.Key("Status");
  d.Status.WriteJSON(w);
  w.Key("Config");
  // handlePage masks APIKey before building PageData, so the key written into the page block is
  // the masked form.
  config::WriteJSON(w, d.Config, d.Config.APIKey);
  w.Key("Printers").BeginArray();
  for (const auto& p : d.Printers) p.WriteJSON(w);
  w.EndArray();
  w.Field("ActiveTab", d.ActiveTab);
  w.Field("ShowDimension", d.ShowDimension);
  w.EndObject();
  return w.Finish();
}

std::pair<std::string, uint16_t> splitAddr(const std::string& addr) {
  // Splitting at the last colon handles bracketed IPv6: "[::1]:8080" gives host "::1" and port
  // 8080. With no colon the port is 0. A port that does not parse or overflows, such as
  // "localhost:99999", also leaves 0, because from_chars leaves the value untouched on failure.
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return {addr, 0};
  uint16_t port = 0;
  std::string_view p(addr);
  p = p.substr(colon + 1);
  std::from_chars(p.data(), p.data() + p.size(), port);
  std::string host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return {host, port};
}

}  // namespace

std::string maskKey(std::string_view key) {
  // An empty key stays empty, so containsMask cannot match it and an unset key stays unset.
  if (key.empty()) return "";
  if (key.size() <= 8) return "****";
  // Keys of 8 characters or fewer are hidden entirely. Longer keys keep their first and last four:
  // "abcdefghijkl" becomes "abcd****ijkl".
  return std::string(key.substr(0, 4)) + "****" + std::string(key.substr(key.size() - 4));
}

Server::Server(std::string addr, client::Client* client, updater::Updater* updater, Deps deps)
    : addr_(std::move(addr)), client_(client), updater_(updater), deps_(std::move(deps)) {
  // The feeds_ context is cancelled through stopFeeds_ by both Shutdown and the destructor.
  std::tie(feeds_, stopFeeds_) = WithCancel(Context::Background());
  // Any dependency the caller leaves unset falls back to the real printer listing, config store or
  // clock, so later code never checks them for null.
  if (!deps_.listPrinters) deps_.listPrinters = &printer::ListPrinters;
  if (!deps_.getConfig) deps_.getConfig = &config::Get;
  if (deps_.clock == nullptr) deps_.clock = &Clock::Real();
}

Server::~Server() {
  // Cancels feeds first. The server pointer is then copied under mu_ and closed outside the lock.
  // Setting stopped_ keeps a concurrent Listen from publishing a new server.
  stopFeeds_();
  std::shared_ptr<net::Server> srv;
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
    srv = server_;
  }
  if (srv != nullptr) srv->Close();
}

Error Server::parsePages() {
  // Each partial is compiled once only to validate it. The raw text is what gets stored, keyed by
  // its file name.
  for (auto name : kPartials) {
    std::string t = templateFile(name);
    mustache::mustache check(t);
    if (!check.is_valid()) return Errorf("template {}: {}", name, check.error_message());
    partials_.emplace(std::string(name), std::move(t));
  }
  // Page files go into partials_ next to the shared partials, so renderPage exposes every page
  // file as a partial too.
  for (const auto& p : kPages) {
    std::string page = templateFile(p.file);
    mustache::mustache check(page);
    if (!check.is_valid()) return Errorf("template {}: {}", p.file, check.error_message());
    partials_.emplace(std::string(p.file), std::move(page));
    // Every page gets its own compiled copy of layout.html. Pages differ only through the partials
    // and data supplied at render time.
    auto layout = std::make_unique<Template>(templateFile("layout.html"));
    if (!layout->is_valid()) return Errorf("template layout.html: {}", layout->error_message());
    pages_.emplace(std::string(p.file), std::move(layout));
  }
  return {};
}

Result<std::unique_ptr<Server>> New(std::string addr, client::Client* client, updater::Updater* updater,
                                    Deps deps) {
  auto s = std::make_unique<Server>(std::move(addr), client, updater, std::move(deps));
  // Construction fails as a whole if any embedded template does not parse, so a Server returned
  // from New has all of its page layouts.
  if (Error err = s->parsePages()) return Fail(err);
  return s;
}

Result<std::string> Server::renderPage(std::string_view file, const PageData& d) const {
  auto it = pages_.find(file);
  if (it == pages_.end()) return Fail(Errorf("no page {}", file));
  auto block = pageJSON(d);
  if (!block) return Fail(block.error());
  mustache::data data;
  // Each stored text becomes a partial named before its first dot, for example
  // "page_overview.html" as "page_overview". The lambda captures its own copy, so the partial does
  // not refer to loop variables.
  for (const auto& [name, body] : partials_) {
    std::string key = name.substr(0, name.find('.'));
    std::string copy = body;
    data.set(key, mustache::partial([copy] { return copy; }));
  }
  // A page file holds its "content" and, after the marker, its "page_scripts".
  const std::string& page = partials_.at(std::string(file));
  // Example: with no marker, mark is npos, content is the whole page and scripts stays empty. With
  // a marker, the marker text itself is dropped from both halves.
  size_t mark = page.find(kScriptsMark);
  std::string content = page.substr(0, mark);
  std::string scripts = mark == std::string::npos ? std::string() : page.substr(mark + kScriptsMark.size());
  data.set("content", mustache::partial([content] { return content; }));
  data.set("page_scripts", mustache::partial([scripts] { return scripts; }));
  data.set("pageData", *block);
  data.set("activeTab", d.ActiveTab);
  // Adds one boolean named after the tab, such as "tab_printers", alongside the activeTab string.
  data.set("tab_" + d.ActiveTab, true);
  data.set("showDimension", d.ShowDimension);
  data.set("companyName", d.Status.CompanyName);
  data.set("lastError", d.Status.LastError);
  data.set("serverURL", d.Status.ServerURL);
  data.set("version", d.Status.Version);
  data.set("connected", d.Status.Connected);
  data.set("accountDisabled", d.Status.AccountDisabled);
  // Rendered into a string first: a failure is then a clean 500.
  Template& t = *it->second;
  std::string out = t.render(data);
  // Errors raised while rendering show up through is_valid on the template afterwards, not as an
  // exception, so they are checked only after render returns.
  if (!t.is_valid()) return Fail(Errorf("template: {}", t.error_message()));
  return out;
}

net::Response Server::handlePage(std::string_view tab, std::string_view file) const {
  PageData d;
  // A printer listing failure leaves the list empty and still renders the page, unlike
  // handlePrinters, which answers 500.
  if (auto ps = deps_.listPrinters()) d.Printers = std::move(*ps);
  d.Config = deps_.getConfig();
  d.Config.APIKey = maskKey(d.Config.APIKey);
  // Without a client the page shows a default-constructed Status.
  if (client_ != nullptr) d.Status = client_->GetStatus();
  d.ActiveTab = std::string(tab);
  d.ShowDimension = dimensionShown();
  auto page = renderPage(file, d);
  if (!page) return plain(500, page.error().String());
  return net::Response{200,
                       "text/html; charset=utf-8",
                       std::move(*page),
                       {{"X-Frame-Options", "SAMEORIGIN"}, {"X-Content-Type-Options", "nosniff"}}};
}

net::Response Server::handleLogo() const {
  auto logo = tpl::logo();
  // An empty embedded logo is answered with 404.
  if (logo.empty()) return plain(404, "logo not found");
  return net::Response{200,
                       "image/png",
                       text(logo),
                       {{"Cache-Control", "public, max-age=86400"}, {"X-Content-Type-Options", "nosniff"}}};
}

net::Response Server::serveLidar(const net::Request& r) const {
  // lidar_ is loaded atomically per request, so a page can be attached or removed while the server
  // runs.
  auto page = lidar_.load();
  if (page == nullptr || !page->http) return plain(404, "box measurement is not available on this computer");
  net::Request sub = r;
  // The route is the "/lidar/" prefix, so stripping six characters always leaves a leading '/':
  // "/lidar/x?y=1" reaches the page as "/x?y=1".
  sub.path = r.path.substr(std::string_view("/lidar").size());
  sub.target = r.target.substr(std::string_view("/lidar").size());
  return page->http(sub);
}

std::shared_ptr<net::WsEvents> Server::acceptLidar(std::shared_ptr<net::WsConn> c, const net::Request& r) const {
  auto page = lidar_.load();
  if (page == nullptr || !page->ws) {
    // When no measurement page with a WebSocket handler is attached, the connection is closed with
    // 1008, the WebSocket policy-violation code, and no event handler is returned.
    c->Close(1008, "box measurement is not available on this computer");
    return nullptr;
  }
  net::Request sub = r;
  sub.path = r.path.substr(std::string_view("/lidar").size());
  sub.target = r.target.substr(std::string_view("/lidar").size());
  return page->ws(std::move(c), sub);
}

net::HttpHandler Server::whileEnabled(net::HttpHandler next) const {
  // The returned handler captures this, so the Server must outlive it. While the client reports
  // the account disabled, every request gets a 403 JSON error instead of reaching next.
  return [this, next = std::move(next)](const net::Request& r) {
    if (client_ != nullptr && client_->IsAccountDisabled()) {
      json::Writer w;
      w.BeginObject().Field("error", "Company disabled — contact ZenuPrint support").Field("success", false);
      w.EndObject();
      return net::Response{403, "application/json", w.str() + "\n", {}};
    }
    return next(r);
  };
}

net::Response Server::handleStatus() const {
  client::Status st;
  // Without a client, the default Status is serialised.
  if (client_ != nullptr) st = client_->GetStatus();
  json::Writer w;
  st.WriteJSON(w);
  return jsonReply(w);
}

net::Response Server::handleGetConfig() const {
  config::Config c = deps_.getConfig();
  c.APIKey = maskKey(c.APIKey);
  json::Writer w;
  config::WriteJSON(w, c, c.APIKey);
  return jsonReply(w);
}

net::Response Server::handleSaveConfig(const net::Request& r) {
  auto body = decodeBody(r.body);
  if (!body) return plain(400, body.error().String());
  std::string url, key;
  // A missing or mistyped field ends the request with a 400 before anything is written.
  if (Error e = json::Field(*body, "server_url", url)) return plain(400, e.String());
  if (Error e = json::Field(*body, "api_key", key)) return plain(400, e.String());
  // The URL is always replaced; an empty or masked key keeps the stored one.
  Error saved = config::Update([&](config::Config& c) {
    c.ServerURL = url;
    if (!key.empty() && !containsMask(key)) c.APIKey = key;
  });
  if (saved) return plain(500, saved.String());
  // The reconnect happens only after the new values have been stored.
  if (client_ != nullptr) client_->TriggerReconnect();
  return statusOK();
}

net::Response Server::handleGetWSConfig() const {
  auto ws = wsServer_.load();
  config::Config c = deps_.getConfig();
  json::Writer w;
  w.BeginObject().Field("enabled", c.WSEnabled);
  w.Key("port").Int(c.WSPort);
  // "running" and "connections" appear only when a WebSocket server is attached; otherwise the
  // reply carries just the stored settings.
  if (ws != nullptr) {
    w.Field("running", ws->IsRunning());
    w.Key("connections").Int(ws->ConnectionCount());
  }
  w.EndObject();
  return jsonReply(w);
}

net::Response Server::handleSaveWSConfig(const net::Request& r) {
  auto body = decodeBody(r.body);
  if (!body) return plain(400, body.error().String());
  bool enabled = false;
  int64_t port = 0;
  if (Error e = json::Field(*body, "enabled", enabled)) return plain(400, e.String());
  if (Error e = json::Field(*body, "port", port)) return plain(400, e.String());
  // The bounds are inclusive: 1023 is rejected and 65535 accepted. This check also makes the int
  // cast below lossless.
  if (port < 1024 || port > 65535) return plain(400, "Port must be between 1024 and 65535");
  Error saved = config::Update([&](config::Config& c) {
    c.WSEnabled = enabled;
    c.WSPort = port;
  });
  if (saved) return plain(500, saved.String());
  // The callback runs only after the new settings have been persisted.
  if (onWSChange_) onWSChange_(enabled, static_cast<int>(port));
  return statusOK();
}

net::Response Server::handleWSStatus() const {
  auto ws = wsServer_.load();
  config::Config c = deps_.getConfig();
  int connections = 0;
  bool healthy = false, running = false;
  // Unlike ws-config, every field is always present, with zero or false when no WebSocket server
  // is attached.
  if (ws != nullptr) {
    running = ws->IsRunning();
    healthy = ws->IsHealthy();
    connections = ws->ConnectionCount();
  }
  json::Writer w;
  w.BeginObject();
  w.Key("connections").Int(connections);
  w.Field("enabled", c.WSEnabled).Field("healthy", healthy);
  w.Key("port").Int(c.WSPort);
  w.Field("running", running).EndObject();
  return jsonReply(w);
}

net::Response Server::handleWSLogs() const {
  auto ws = wsServer_.load();
  json::Writer w;
  w.BeginObject().Key("logs").BeginArray();
  if (ws != nullptr) {
    for (const auto& line : ws->GetLogs()) w.String(line);
  }
  w.EndArray().EndObject();
  return jsonReply(w);
}

net::Response Server::handleGetLogs(const net::Request& r) const {
  // A missing, malformed or non-positive cursor starts from the beginning.
  int64_t cursor = 0;
  if (auto since = queryValue(r.target, "since")) {
    std::string_view v = *since;
    // from_chars does not accept a leading '+', so it is stripped first. "+42" gives 42, "4x" is
    // rejected because parsing stops before the end, and "-3" fails the positive check and gives
    // 0.
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    int64_t n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec == std::errc{} && end == v.data() + v.size() && !v.empty() && n > 0) cursor = n;
  }
  auto [entries, total] = applog::GetSince(cursor);
  json::Writer w;
  w.BeginObject().Key("entries").BeginArray();
  for (const auto& e : entries) e.WriteJSON(w);
  w.EndArray();
  w.Field("log_file", applog::LogFilePath().string());
  w.Key("total").Int(total);
  w.EndObject();
  return jsonReply(w);
}

net::Response Server::handleTestConnection() const {
  config::Config c = deps_.getConfig();
  auto failed = [](std::string_view why) {
    json::Writer w;
    w.BeginObject().Field("error", why).Field("success", false).EndObject();
    return jsonReply(w);
  };
  // No request is sent when no key is stored.
  if (c.APIKey.empty()) return failed("API key not configured");
  // The stored key goes as it is, with no scheme word; no body is sent.
  http::Request req;
  req.method = "POST";
  req.url = http::JoinURL(c.ServerURL, "/client/validate");
  req.headers = {{"Authorization", c.APIKey}};
  // A transport failure, a timeout after 10 s or a non-200 status each produce success false
  // inside an HTTP 200 reply.
  http::Client hc(http::Client::Options{.timeout = std::chrono::seconds(10)});
  auto resp = hc.Do(req);
  if (!resp) return failed(resp.error().String());
  if (resp->status != 200) return failed(fmt::format("Server returned {}", resp->status));
  json::Value company;  // null when absent or when the reply is not an object
  if (auto v = json::Parse(resp->body); v && v->is_object()) {
    if (auto it = v->find("company_name"); it != v->end()) company = *it;
  }
  json::Writer w;
  w.BeginObject().Key("company_name");
  // company_name is copied as whatever JSON value the server sent, so it may be a string, a number
  // or null.
  json::WriteValue(w, company);
  w.Field("success", true).EndObject();
  return jsonReply(w);
}

net::Response Server::handlePrinters() const {
  auto list = deps_.listPrinters();
  // A listing failure here is a 500, unlike the page and selected-printers handlers, which fall
  // back to an empty list.
  if (!list) return plain(500, list.error().String());
  json::Writer w;
  w.BeginArray();
  for (const auto& p : *list) p.WriteJSON(w);
  w.EndArray();
  return jsonReply(w);
}

net::Response Server::handleGetSelectedPrinters() const {
  std::vector<printer::Printer> list;
  if (auto got = deps_.listPrinters()) list = std::move(*got);
  config::Config c = deps_.getConfig();
  std::shared_ptr<const client::PrinterIDMap> ids;
  if (client_ != nullptr) ids = client_->GetStatus().PrinterIDs;
  // An absent or empty selection means every printer counts as selected.
  const bool all = !c.SelectedPrinters || c.SelectedPrinters->empty();
  json::Writer w;
  w.BeginObject().Key("printers");
  if (list.empty()) {
    // With no printers, "printers" is null rather than an empty array.
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& p : list) {
      // When all is true, the || short-circuits before SelectedPrinters is dereferenced, which may
      // be empty.
      bool selected = all || std::ranges::find(*c.SelectedPrinters, p.Name) != c.SelectedPrinters->end();
      int64_t serverID = 0;
      if (ids != nullptr) {
        // server_id stays 0 for printers the client has no ID for, or when there is no client.
        if (auto it = ids->find(p.Name); it != ids->end()) serverID = it->second;
      }
      w.BeginObject().Field("name", p.Name).Field("default", p.IsDefault).Field("selected", selected);
      w.Key("server_id").Int(serverID);
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
  return jsonReply(w);
}

net::Response Server::handleSetSelectedPrinters(const net::Request& r) {
  auto body = decodeBody(r.body);
  if (!body) return plain(400, body.error().String());
  std::optional<std::vector<std::string>> selected;
  if (Error e = json::Field(*body, "selected", selected)) return plain(400, e.String());
  // The optional is stored as given; an empty list reads back as all printers selected.
  Error saved = config::Update([&](config::Config& c) { c.SelectedPrinters = selected; });
  if (saved) return plain(500, saved.String());
  return statusOK();
}

net::Response Server::handleUpdateStatus() const {
  json::Writer w;
  w.BeginObject().Field("current_version", client::ClientVersion);
  if (updater_ != nullptr) {
    // latest_version is present only when an updater exists.
    w.Field("latest_version", updater_->LatestVersion()).Field("update_available", updater_->HasUpdate());
  } else {
    w.Field("update_available", false);
  }
  w.EndObject();
  return jsonReply(w);
}

net::Response Server::handleTriggerUpdate() {
  json::Writer w;
  w.BeginObject();
  // Refuses without starting a task when no updater exists or it reports no update.
  if (updater_ == nullptr || !updater_->HasUpdate()) {
    w.Field("error", "No update available").Field("success", false).EndObject();
    return jsonReply(w);
  }
  // A successful update ends the process; a failure is only logged.
  tasks_.Go("console update", [u = updater_] {
    if (Error err = u->ApplyUpdate()) log::Printf("Update failed: {}", err);
  });
  w.Field("message", "Update is being applied...").Field("success", true).EndObject();
  return jsonReply(w);
}

net::Response Server::handleGetAutostart() const {
  json::Writer w;
  w.BeginObject().Field("enabled", autostart::IsEnabled()).EndObject();
  return jsonReply(w);
}

net::Response Server::handleSetAutostart(const net::Request& r) {
  auto body = decodeBody(r.body);
  if (!body) return plain(400, body.error().String());
  bool enabled = false;
  if (Error e = json::Field(*body, "enabled", enabled)) return plain(400, e.String());
  // A failure to change autostart still answers HTTP 200, with success false and the error text.
  Error err = enabled ? autostart::Enable() : autostart::Disable();
  json::Writer w;
  w.BeginObject();
  if (err) {
    w.Field("error", err.String()).Field("success", false);
  } else {
    w.Field("success", true);
  }
  w.EndObject();
  return jsonReply(w);
}

net::Response Server::handleSentryTest(const net::Request& r) {
  auto body = decodeBody(r.body);
  if (!body) return plain(400, body.error().String());
  std::string type;
  if (Error e = json::Field(*body, "type", type)) return plain(400, e.String());
  errreport::Scope* scope = errreport::FromRequest(r);
  // With no scope on the request, the message and error types below still answer ok without
  // reporting anything.
  log::Printf("Hub: {}", scope != nullptr ? fmt::format("{}", fmt::ptr(scope)) : std::string("<nil>"));
  auto ok = [](std::string_view detail) {
    json::Writer w;
    w.BeginObject().Field("detail", detail).Field("status", "ok").EndObject();
    return jsonReply(w);
  };
  if (type == "message") {
    if (scope != nullptr) scope->CaptureMessage("[ZenuPrint] Sentry test message from HTTP server");
    return ok("Message sent to Sentry");
  }
  if (type == "error") {
    if (scope != nullptr) scope->CaptureError(Errorf("[ZenuPrint] Sentry test error from HTTP server"));
    return ok("Error sent to Sentry");
  }
  if (type == kSentryTestBackground) {
    std::optional<errreport::Scope> copy;
    // The scope is copied by value, so the task does not depend on the request's scope after the
    // handler returns.
    if (scope != nullptr) copy = *scope;
    tasks_.Go("console error-reporting test", [copy]() mutable {
      // The task's own recovery reports the failure, then the task ends.
      try {
        throw std::runtime_error("[ZenuPrint] Sentry test panic in a background task");
      } catch (const std::exception& e) {
        if (copy) copy->CapturePanic(e.what());
      }
    });
    return ok("Background task panic captured; it should reach Sentry within about 2 seconds");
  }
  if (type == "panic") {
    // The middleware reports the failure and raises it again; the request
    // then ends without an answer.
    throw std::runtime_error("[ZenuPrint] Sentry test panic from HTTP handler");
  }
  // Any other type value, including an empty one, is a 400 listing the accepted values.
  return plain(400, fmt::format("unknown type \"{}\": use \"message\", \"error\", \"panic\" or \"{}\"", type,
                                kSentryTestBackground));
}

void Server::routes(net::Server& s) {
  // repanic makes the middleware rethrow after reporting, which the "panic" test type depends on.
  // Reports are not awaited, with a 2 s limit.
  errreport::MiddlewareOptions mw{.repanic = true, .waitForDelivery = false, .timeout = std::chrono::seconds(2)};
  // handle captures s by reference, so it must be called while s is alive.
  auto handle = [&](std::string method, std::string path, net::HttpHandler h) {
    s.Handle(std::move(method), std::move(path), errreport::Middleware(std::move(h), mw), true);
  };
  for (const auto& p : kPages) {
    // p is captured by value, so each route keeps its own tab and file.
    handle("GET", std::string(p.path), [this, p](const net::Request&) { return handlePage(p.tab, p.file); });
  }
  handle("GET", "/logo.png", [this](const net::Request&) { return handleLogo(); });
  handle("GET", "/api/status", [this](const net::Request&) { return handleStatus(); });
  handle("GET", "/api/config", [this](const net::Request&) { return handleGetConfig(); });
  handle("POST", "/api/config", [this](const net::Request& r) { return handleSaveConfig(r); });
  handle("GET", "/api/ws-config", [this](const net::Request&) { return handleGetWSConfig(); });
  handle("POST", "/api/ws-config", [this](const net::Request& r) { return handleSaveWSConfig(r); });
  handle("GET", "/api/ws-status", [this](const net::Request&) { return handleWSStatus(); });
  handle("GET", "/api/ws-logs", [this](const net::Request&) { return handleWSLogs(); });
  handle("POST", "/api/test", [this](const net::Request&) { return handleTestConnection(); });
  handle("GET", "/api/printers", [this](const net::Request&) { return handlePrinters(); });
  handle("GET", "/api/selected-printers", [this](const net::Request&) { return handleGetSelectedPrinters(); });
  handle("POST", "/api/selected-printers", [this](const net::Request& r) { return handleSetSelectedPrinters(r); });
  handle("GET", "/api/update-status", [this](const net::Request&) { return handleUpdateStatus(); });
  handle("POST", "/api/update", [this](const net::Request&) { return handleTriggerUpdate(); });
  handle("GET", "/api/autostart", [this](const net::Request&) { return handleGetAutostart(); });
  handle("POST", "/api/autostart", [this](const net::Request& r) { return handleSetAutostart(r); });
  handle("POST", "/api/sentry-test", [this](const net::Request& r) { return handleSentryTest(r); });
  handle("GET", "/api/logs", [this](const net::Request& r) { return handleGetLogs(r); });
  scaleRoutes(handle);
  dimensionRoutes(handle);
  // "/lidar" without the trailing slash is redirected to "/lidar/" with a 301.
  s.Handle("/lidar", errreport::Middleware([](const net::Request&) {
    return net::Response{301, "text/html; charset=utf-8", "<a href=\"/lidar/\">Moved Permanently</a>.\n\n",
                         {{"Location", "/lidar/"}}};
  }, mw));
  s.HandlePrefix("/lidar/", errreport::Middleware([this](const net::Request& r) { return serveLidar(r); }, mw),
                 true);
  // The check runs from guard before the upgrade is accepted and may answer in place of the page.
  upgradeRoute(s, UpgradeRoute{.path = "/lidar/",
                               .prefix = true,
                               .check = [this](const net::Request& r) -> std::optional<net::Response> {
                                 auto page = lidar_.load();
                                 if (page == nullptr || !page->wsCheck) return std::nullopt;
                                 net::Request sub = r;
                                 sub.path = r.path.substr(std::string_view("/lidar").size());
                                 sub.target = r.target.substr(std::string_view("/lidar").size());
                                 return page->wsCheck(sub);
                               },
                               .accept = [this](std::shared_ptr<net::WsConn> c, const net::Request& r) {
                                 return acceptLidar(std::move(c), r);
                               }});
  dimensionLiveRoute(s);
  // The guard is installed after every upgradeRoute call, since it scans upgrades_.
  s.SetGuard([this](const net::Request& r) { return guard(r); });
}

void Server::upgradeRoute(net::Server& s, UpgradeRoute route) {
  // The route is also recorded so that guard can vet requests matching its path.
  s.HandleUpgrade(route.path, route.accept, route.prefix);
  upgrades_.push_back(std::move(route));
}

std::optional<net::Response> Server::guard(const net::Request& r) const {
  // The loopback check comes first, so a refused caller never reaches an upgrade check.
  if (auto refused = net::LoopbackGuard(r)) return refused;
  for (const auto& u : upgrades_) {
    // A prefix route matches only upgrade requests at or below its path, so a plain GET under
    // "/lidar/" goes to serveLidar. An exact route matches any request with the same path.
    bool below = u.prefix && r.path.size() >= u.path.size() && r.path.compare(0, u.path.size(), u.path) == 0;
    if (u.prefix ? !below || !r.upgrade : r.path != u.path) continue;
    if (u.check) {
      // A route's own check may answer first, for example while no measurement page is attached.
      if (auto answer = u.check(r)) return answer;
    }
    // Only an exact route can get here without an upgrade, and such requests are refused with 400.
    if (!r.upgrade) return plain(400, "Bad Request");
    if (r.method != "GET") {
      return net::Response{405, "text/plain; charset=utf-8", "Method Not Allowed\n", {{"Allow", "GET"}}};
    }
    // Returning nullopt lets the request continue to its upgrade handler.
    return std::nullopt;
  }
  return std::nullopt;
}

Error Server::Listen() {
  auto [host, port] = splitAddr(addr_);
  net::Options o;
  o.address = host;
  o.port = port;
  o.ioThreads = 1;
  o.workers = 8;
  o.handshakeTimeout = std::chrono::seconds(15);  // reading a request
  o.responseWriteTimeout = std::chrono::seconds(15);
  // Request bodies are limited to 1 MiB (1 << 20 bytes).
  o.maxMessageBytes = size_t{1} << 20;
  o.clock = deps_.clock;
  auto srv = std::make_shared<net::Server>(o);
  // Routes are registered before server_ is published, so no request can reach a half-built route
  // table.
  routes(*srv);
  {
    std::lock_guard lk(mu_);
    // If stopped first, Listen returns success without binding, and Start then serves nothing.
    if (stopped_) return {};
    server_ = srv;
  }
  log::Printf("Web UI starting at http://{}", addr_);
  if (Error err = srv->Listen()) return err;
  std::lock_guard lk(mu_);
  // listening_ is set only after a successful bind; Start uses it to decide whether to reuse
  // server_.
  listening_ = true;
  return {};
}

Error Server::Start() {
  std::shared_ptr<net::Server> srv;
  {
    std::lock_guard lk(mu_);
    if (stopped_) return {};
    // A server that Listen has already bound is reused; otherwise Start binds it now.
    if (listening_) srv = server_;
  }
  if (srv == nullptr) {
    if (Error err = Listen()) return err;
    std::lock_guard lk(mu_);
    // Stopped between the two steps, or a Listen that returned early, ends Start without error.
    if (stopped_ || !listening_) return {};
    srv = server_;
  }
  return srv->Serve();
}

Error Server::Shutdown(Duration limit) {
  // Same order as the destructor: cancel feeds, mark stopped, then stop the server outside the
  // lock, here within limit.
  stopFeeds_();
  std::shared_ptr<net::Server> srv;
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
    srv = server_;
  }
  // Shutdown before any Listen is a successful no-op.
  if (srv == nullptr) return {};
  return srv->Shutdown(limit);
}

uint16_t Server::BoundPort() const {
  std::lock_guard lk(mu_);
  // Reports 0 until Listen has published a server.
  return server_ != nullptr ? server_->BoundPort() : 0;
}

}  // namespace zenu::server
