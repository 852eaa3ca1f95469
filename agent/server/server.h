// The web console: an HTTP server on the loopback address that serves the
// pages rendered from templates carried in the program, the logo, the JSON
// API for the pages' scripts and, under "/lidar/", the lidar bench console.
//
// Every route takes only a loopback Host; actions and WebSocket upgrades also
// need an Origin that is absent or the console's own (DNS rebinding and
// cross-site requests). The references the shell attaches after the console
// has started are read and written atomically; a request reads each once.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/client/client.h"
#include "agent/config/config.h"
#include "agent/printer/printer.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/net/server.h"
#include "base/task_group.h"

namespace kainjow::mustache {
template <typename StringType>
class basic_mustache;
}

namespace zenu::updater {
class Updater;
}
namespace zenu::scale {
class Scale;
}
namespace zenu::dimension {
class Coordinator;
}
namespace zenu::wsserver {
class Server;
}

namespace zenu::server {

// Runs before a WebSocket handshake: a response answers the request plainly
// instead (a refusal, a feature that is not there); none lets it through.
using UpgradeCheck = std::function<std::optional<net::Response>(const net::Request&)>;

// A WebSocket route of the console, on one path or (prefix, ending in "/") on
// every path below it. Requests pass the console's Host and Origin guard
// first. On an exact path every request is the route's: check decides, then
// a request that asks no upgrade is answered 400 and one that is not a GET
// 405. Below a prefix only upgrades are; plain requests are routed as usual.
// Upgraded connections go to accept.
struct UpgradeRoute {
  std::string path;
  bool prefix = false;
  UpgradeCheck check;  // may be empty: everything is let through
  net::WsAccept accept;
};

// The lidar console's routes, with the prefix "/lidar" already removed from
// the path: plain requests and its WebSocket upgrades, with the upgrades'
// check before the handshake (may be empty).
struct LidarPage {
  net::HttpHandler http;
  net::WsAccept ws;
  UpgradeCheck wsCheck;
};

// The data of every page.
struct PageData {
  client::Status Status;
  config::Config Config;  // APIKey masked
  std::vector<printer::Printer> Printers;
  std::string ActiveTab;
  bool ShowDimension = false;
};

// How the console shows an API key: longer than 8 bytes as its first 4,
// "****" and its last 4; 1 to 8 bytes as "****"; empty stays empty.
std::string maskKey(std::string_view key);

// A page of the console: tab name, path, page file.
struct PageSpec {
  std::string_view tab;
  std::string_view path;
  std::string_view file;
};
extern const PageSpec kPages[10];

// The error-reporting test type that fails a task of its own in the background.
inline constexpr std::string_view kSentryTestBackground = "background";

// Where the console gets what it shows; unset members are the real ones.
struct Deps {
  std::function<Result<std::vector<printer::Printer>>()> listPrinters;
  std::function<config::Config()> getConfig;
  Clock* clock = nullptr;
};

class Server {
 public:
  using Template = kainjow::mustache::basic_mustache<std::string>;

  // Use New.
  Server(std::string addr, client::Client* client, updater::Updater* updater, Deps deps);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the address, so that the console answers as soon as it returns
  // (connections wait for Start); the listener's error when it cannot listen.
  Error Listen();
  // Serves on the address until Shutdown, binding it first unless Listen
  // did; the listener's error when it cannot listen, none after Shutdown.
  Error Start();
  // Lets responses in progress finish within limit, then closes.
  Error Shutdown(Duration limit);
  // The port listened on (0 before Start has bound it).
  uint16_t BoundPort() const;

  void SetWSServer(std::shared_ptr<wsserver::Server> s) { wsServer_.store(std::move(s)); }
  void SetScale(std::shared_ptr<scale::Scale> s) { scale_.store(std::move(s)); }
  void SetDimension(std::shared_ptr<dimension::Coordinator> d) { dimension_.store(std::move(d)); }
  void SetLidarPage(std::shared_ptr<const LidarPage> p) { lidar_.store(std::move(p)); }
  // Set before Start.
  void SetWSChangeCallback(std::function<void(bool enabled, int port)> cb) { onWSChange_ = std::move(cb); }
  void SetScaleConnectCallback(std::function<void()> cb) {
    onScaleConnect_.store(cb ? std::make_shared<const std::function<void()>>(std::move(cb)) : nullptr);
  }

  bool dimensionShown() const { return dimension_.load() != nullptr; }
  // The page of a tab rendered with data; an error when executing fails.
  Result<std::string> renderPage(std::string_view file, const PageData& data) const;
  // The account guard of the scale routes that reach the device.
  net::HttpHandler whileEnabled(net::HttpHandler next) const;

 private:
  friend Result<std::unique_ptr<Server>> New(std::string, client::Client*, updater::Updater*, Deps);
  Error parsePages();
  void routes(net::Server& s);
  net::Response handlePage(std::string_view tab, std::string_view file) const;
  net::Response handleLogo() const;
  net::Response serveLidar(const net::Request& r) const;
  std::shared_ptr<net::WsEvents> acceptLidar(std::shared_ptr<net::WsConn> c, const net::Request& r) const;

  // Registers a WebSocket route (before Start).
  void upgradeRoute(net::Server& s, UpgradeRoute route);
  // The console's guard: the Host and Origin rule, then the WebSocket routes' checks.
  std::optional<net::Response> guard(const net::Request& r) const;

  // The agent's own routes.
  net::Response handleStatus() const;
  net::Response handleGetConfig() const;
  net::Response handleSaveConfig(const net::Request& r);
  net::Response handleGetWSConfig() const;
  net::Response handleSaveWSConfig(const net::Request& r);
  net::Response handleWSStatus() const;
  net::Response handleWSLogs() const;
  net::Response handleGetLogs(const net::Request& r) const;
  net::Response handleTestConnection() const;
  net::Response handleSentryTest(const net::Request& r);
  net::Response handleUpdateStatus() const;
  net::Response handleTriggerUpdate();
  net::Response handleGetAutostart() const;
  net::Response handleSetAutostart(const net::Request& r);
  net::Response handlePrinters() const;
  net::Response handleGetSelectedPrinters() const;
  net::Response handleSetSelectedPrinters(const net::Request& r);

  // The scale's routes (scale_api.cpp): each reads the attached Scale once.
  using RouteAdder = std::function<void(std::string method, std::string path, net::HttpHandler h)>;
  void scaleRoutes(const RouteAdder& handle);
  net::Response handleScaleStatus() const;
  net::Response handleScaleScan();
  net::Response handleScaleDisconnect();
  net::Response handleScaleLogs() const;
  net::Response handleScalePorts() const;
  net::Response handleScaleConnect(const net::Request& r);
  net::Response handleScaleReading() const;
  net::Response handleGetScaleConfig() const;
  net::Response handleSaveScaleConfig(const net::Request& r);
  net::Response handleScaleRaw() const;

  // The dimension routes (dimension_api.cpp): each reads the attached Coordinator once.
  void dimensionRoutes(const RouteAdder& handle);
  net::Response handleDimensionStatus() const;
  net::Response handleDimensionConnect(const net::Request& r);
  net::Response handleDimensionDisconnect(const net::Request& r);
  net::Response handleDimensionCalibrate(const net::Request& r);
  net::Response handleDimensionSetTableDistance(const net::Request& r);
  net::Response handleDimensionMeasure(const net::Request& r);
  net::Response handleDimensionLogs() const;
  net::Response handleDimensionGetFilters() const;
  net::Response handleDimensionSetFilters(const net::Request& r);
  net::Response handleDimensionGetWebhook() const;
  net::Response handleDimensionSetWebhook(const net::Request& r);
  net::Response handleDimensionGetPcdSettings() const;
  net::Response handleDimensionSetPcdSettings(const net::Request& r);
  net::Response handleDimensionGetSaveSettings() const;
  net::Response handleDimensionSetSaveSettings(const net::Request& r);
  net::Response handleDimensionGetPresets() const;
  net::Response handleDimensionSetPresets(const net::Request& r);
  net::Response handleDimensionSaveFrame(const net::Request& r);
  // The live feed (dimension_live.cpp).
  void dimensionLiveRoute(net::Server& s);
  std::shared_ptr<net::WsEvents> acceptDimensionLive(std::shared_ptr<net::WsConn> c);

  std::string addr_;
  client::Client* client_;
  updater::Updater* updater_;
  Deps deps_;
  std::map<std::string, std::unique_ptr<Template>, std::less<>> pages_;
  std::map<std::string, std::string, std::less<>> partials_;

  mutable std::mutex mu_;  // server_ and stopped_
  std::shared_ptr<net::Server> server_;
  bool listening_ = false;  // server_ is bound
  bool stopped_ = false;

  std::vector<UpgradeRoute> upgrades_;  // set before Start, read-only after

  std::atomic<std::shared_ptr<wsserver::Server>> wsServer_;
  std::atomic<std::shared_ptr<scale::Scale>> scale_;
  std::atomic<std::shared_ptr<dimension::Coordinator>> dimension_;
  std::atomic<std::shared_ptr<const LidarPage>> lidar_;
  std::function<void(bool, int)> onWSChange_;
  std::atomic<std::shared_ptr<const std::function<void()>>> onScaleConnect_;
  // Ends every live feed (Shutdown).
  Context feeds_ = Context::Background();
  CancelFunc stopFeeds_;
  TaskGroup tasks_;  // last: work that outlives its request is joined first
};

// Parses the ten page sets; an error when a template does not parse (a
// fault of the build).
Result<std::unique_ptr<Server>> New(std::string addr, client::Client* client, updater::Updater* updater,
                                    Deps deps = {});

}  // namespace zenu::server
