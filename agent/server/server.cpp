#include "agent/server/server.h"

#include <kainjow/mustache.hpp>

#include <charconv>

#include "agent/applog/applog.h"
#include "agent/errreport/errreport.h"
#include "base/json.h"
#include "base/log.h"
#include "zenu_server_templates.h"

namespace zenu::server {

namespace mustache = kainjow::mustache;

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
  return "";
}

constexpr std::string_view kPartials[] = {"styles.html", "i18n.html", "scripts_shared.html"};

net::Response plain(int status, std::string body) {
  return net::Response{status, "text/plain; charset=utf-8", std::move(body) + "\n", {}};
}

// The configuration the pages see (the API key masked).
void writeConfig(json::Writer& w, const config::Config& c) {
  w.BeginObject();
  w.Field("server_url", c.ServerURL);
  w.Field("api_key", c.APIKey);
  w.Field("auto_start", c.AutoStart);
  w.Field("ws_enabled", c.WSEnabled);
  w.Key("ws_port").Int(c.WSPort);
  w.Key("selected_printers");
  if (c.SelectedPrinters) {
    w.BeginArray();
    for (const auto& p : *c.SelectedPrinters) w.String(p);
    w.EndArray();
  } else {
    w.Null();
  }
  w.Field("scale_model", c.ScaleModel);
  w.Field("scale_custom_regex", c.ScaleCustomRegex);
  w.Field("scale_default_unit", c.ScaleDefaultUnit);
  w.Field("account_disabled", c.AccountDisabled);
  w.EndObject();
}

// Every value a page's scripts read, in one JSON block.
Result<std::string> pageJSON(const PageData& d) {
  json::Writer w;
  w.BeginObject();
  w.Key("Status");
  d.Status.WriteJSON(w);
  w.Key("Config");
  writeConfig(w, d.Config);
  w.Key("Printers").BeginArray();
  for (const auto& p : d.Printers) p.WriteJSON(w);
  w.EndArray();
  w.Field("ActiveTab", d.ActiveTab);
  w.Field("ShowDimension", d.ShowDimension);
  w.EndObject();
  return w.Finish();
}

std::pair<std::string, uint16_t> splitAddr(const std::string& addr) {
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
  if (key.empty()) return "";
  if (key.size() <= 8) return "****";
  return std::string(key.substr(0, 4)) + "****" + std::string(key.substr(key.size() - 4));
}

Server::Server(std::string addr, client::Client* client, updater::Updater* updater, Deps deps)
    : addr_(std::move(addr)), client_(client), updater_(updater), deps_(std::move(deps)) {
  if (!deps_.listPrinters) deps_.listPrinters = &printer::ListPrinters;
  if (!deps_.getConfig) deps_.getConfig = &config::Get;
  if (deps_.clock == nullptr) deps_.clock = &Clock::Real();
}

Server::~Server() {
  std::shared_ptr<net::Server> srv;
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
    srv = server_;
  }
  if (srv != nullptr) srv->Close();
}

Error Server::parsePages() {
  for (auto name : kPartials) {
    std::string t = templateFile(name);
    mustache::mustache check(t);
    if (!check.is_valid()) return Errorf("template {}: {}", name, check.error_message());
    partials_.emplace(std::string(name), std::move(t));
  }
  for (const auto& p : kPages) {
    std::string page = templateFile(p.file);
    mustache::mustache check(page);
    if (!check.is_valid()) return Errorf("template {}: {}", p.file, check.error_message());
    partials_.emplace(std::string(p.file), std::move(page));
    auto layout = std::make_unique<Template>(templateFile("layout.html"));
    if (!layout->is_valid()) return Errorf("template layout.html: {}", layout->error_message());
    pages_.emplace(std::string(p.file), std::move(layout));
  }
  return {};
}

Result<std::unique_ptr<Server>> New(std::string addr, client::Client* client, updater::Updater* updater,
                                    Deps deps) {
  auto s = std::make_unique<Server>(std::move(addr), client, updater, std::move(deps));
  if (Error err = s->parsePages()) return Fail(err);
  return s;
}

Result<std::string> Server::renderPage(std::string_view file, const PageData& d) const {
  auto it = pages_.find(file);
  if (it == pages_.end()) return Fail(Errorf("no page {}", file));
  auto block = pageJSON(d);
  if (!block) return Fail(block.error());
  mustache::data data;
  for (const auto& [name, body] : partials_) {
    std::string key = name.substr(0, name.find('.'));
    std::string copy = body;
    data.set(key, mustache::partial([copy] { return copy; }));
  }
  std::string page = partials_.at(std::string(file));
  data.set("page", mustache::partial([page] { return page; }));
  data.set("pageData", *block);
  data.set("activeTab", d.ActiveTab);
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
  if (!t.is_valid()) return Fail(Errorf("template: {}", t.error_message()));
  return out;
}

net::Response Server::handlePage(std::string_view tab, std::string_view file) const {
  PageData d;
  if (auto ps = deps_.listPrinters()) d.Printers = std::move(*ps);
  d.Config = deps_.getConfig();
  d.Config.APIKey = maskKey(d.Config.APIKey);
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
  if (logo.empty()) return plain(404, "logo not found");
  return net::Response{200,
                       "image/png",
                       text(logo),
                       {{"Cache-Control", "public, max-age=86400"}, {"X-Content-Type-Options", "nosniff"}}};
}

net::Response Server::serveLidar(const net::Request& r) const {
  auto page = lidar_.load();
  if (page == nullptr || !page->http) return plain(404, "box measurement is not available on this computer");
  net::Request sub = r;
  sub.path = r.path.substr(std::string_view("/lidar").size());
  sub.target = r.target.substr(std::string_view("/lidar").size());
  return page->http(sub);
}

std::shared_ptr<net::WsEvents> Server::acceptLidar(std::shared_ptr<net::WsConn> c, const net::Request& r) const {
  auto page = lidar_.load();
  if (page == nullptr || !page->ws) {
    c->Close(1008, "box measurement is not available on this computer");
    return nullptr;
  }
  net::Request sub = r;
  sub.path = r.path.substr(std::string_view("/lidar").size());
  sub.target = r.target.substr(std::string_view("/lidar").size());
  return page->ws(std::move(c), sub);
}

net::HttpHandler Server::whileEnabled(net::HttpHandler next) const {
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

void Server::routes(net::Server& s) {
  errreport::MiddlewareOptions mw{.repanic = true, .waitForDelivery = false, .timeout = std::chrono::seconds(2)};
  auto handle = [&](std::string method, std::string path, net::HttpHandler h) {
    s.Handle(std::move(method), std::move(path), errreport::Middleware(std::move(h), mw), true);
  };
  for (const auto& p : kPages) {
    handle("GET", std::string(p.path), [this, p](const net::Request&) { return handlePage(p.tab, p.file); });
  }
  handle("GET", "/logo.png", [this](const net::Request&) { return handleLogo(); });
  s.Handle("/lidar", errreport::Middleware([](const net::Request&) {
    return net::Response{301, "text/html; charset=utf-8", "<a href=\"/lidar/\">Moved Permanently</a>.\n\n",
                         {{"Location", "/lidar/"}}};
  }, mw));
  s.HandlePrefix("/lidar/", errreport::Middleware([this](const net::Request& r) { return serveLidar(r); }, mw),
                 true);
  s.HandleUpgrade("/lidar/", [this](std::shared_ptr<net::WsConn> c, const net::Request& r) {
    return acceptLidar(std::move(c), r);
  }, true);
  s.SetGuard(&net::LoopbackGuard);
}

Error Server::Start() {
  auto [host, port] = splitAddr(addr_);
  net::Options o;
  o.address = host;
  o.port = port;
  o.ioThreads = 1;
  o.workers = 8;
  o.handshakeTimeout = std::chrono::seconds(15);  // reading a request
  o.responseWriteTimeout = std::chrono::seconds(15);
  o.maxMessageBytes = size_t{1} << 20;
  o.clock = deps_.clock;
  auto srv = std::make_shared<net::Server>(o);
  routes(*srv);
  {
    std::lock_guard lk(mu_);
    if (stopped_) return {};
    server_ = srv;
  }
  log::Printf("Web UI starting at http://{}", addr_);
  if (Error err = srv->Listen()) return err;
  return srv->Serve();
}

Error Server::Shutdown(Duration limit) {
  std::shared_ptr<net::Server> srv;
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
    srv = server_;
  }
  if (srv == nullptr) return {};
  return srv->Shutdown(limit);
}

uint16_t Server::BoundPort() const {
  std::lock_guard lk(mu_);
  return server_ != nullptr ? server_->BoundPort() : 0;
}

}  // namespace zenu::server
