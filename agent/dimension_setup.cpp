#include "agent/dimension_setup.h"

#include <algorithm>
#include <climits>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "agent/applog/applog.h"
#include "agent/client/api.h"
#include "agent/client/client.h"
#include "agent/config/config.h"
#include "agent/dimension/sensor_camera.h"
#include "agent/platform/hostname.h"
#include "agent/server/server.h"
#include "agent/wsserver/wsserver.h"
#include "base/executable.h"
#include "base/format.h"

namespace zenu {

namespace {

using dimension::Coordinator;

// Results that are not errors, to every "dimension_data" subscriber.
void broadcastResult(Coordinator& c, wsManager& ws, const dimension::MeasurementResult& r,
                     const dimension::OrderMeta* meta) {
  std::shared_ptr<wsserver::Server> srv = ws.Server();
  if (srv == nullptr) return;
  const bool withCloud = c.GetPcdSettings().second;
  auto body = c.MeasurementJSON(&r, meta, withCloud).Marshal();
  if (!body) {
    applog::Warn("Dimension broadcast not encodable: {}", body.error());
    return;
  }
  srv->BroadcastDimension("dimension_data", "", *body);
  applog::Info("Dimension broadcast: {:.1f} x {:.1f} x {:.1f} mm", r.WidthMM, r.LengthMM, r.HeightMM);
}

// One "boxmeasure" request: measures for the order and answers the asking
// connection alone. Order numbers come from web pages: they reach the log
// escaped, so that they cannot start a line of their own.
void measureForConn(Coordinator& c, wsManager& ws, const wsserver::ConnHandle& conn, const std::string& order,
                    int64_t delay) {
  applog::Info("WS boxmeasure: order={} delay={}", EscapeControl(order), delay);
  // A delay beyond int's range is as invalid as any above 30 s.
  const int d = static_cast<int>(std::clamp<int64_t>(delay, INT_MIN, INT_MAX));
  dimension::OrderReply reply = c.MeasureForOrder(order, d);
  zenu::Error err;
  const dimension::MeasurementResult* res = nullptr;
  if (reply.Res) {
    res = reply.Res->get();
  } else {
    err = reply.Res.error();
  }
  dimension::DimensionJSON payload = c.BoxMeasureReply(res, &reply.Meta, err);
  if (err) applog::Info("WS boxmeasure {}: {}", EscapeControl(order), EscapeControl(err.Message()));
  // The server may have changed (or gone) while measuring.
  std::shared_ptr<wsserver::Server> srv = ws.Server();
  if (srv == nullptr) return;
  auto body = payload.Marshal();
  if (!body) {
    applog::Warn("boxmeasure_result not encodable: {}", body.error());
    return;
  }
  srv->SendToConn(conn, "boxmeasure_result", *body);
}

}  // namespace

std::string dimensionWSURL(wsManager& ws) {
  std::shared_ptr<wsserver::Server> srv = ws.Server();
  if (srv == nullptr || !srv->IsRunning()) return "";
  return fmt::format("ws://127.0.0.1:{}", config::Get().WSPort);
}

void applyDimensionConfig(Coordinator& c, const config::Config& cfg) {
  c.SetWebhook(cfg.DimensionWebhookEnabled, cfg.DimensionWebhookURL);
  c.SetPcdSettings(cfg.DimensionPcdWebhook, cfg.DimensionPcdWS.value_or(true));
  if (!cfg.DimensionSaveDir.empty()) {
    if (zenu::Error err = c.SetSaveSettings(cfg.DimensionSaveDir, cfg.DimensionSavePCD)) {
      applog::Warn("Dimension save folder unusable, saving off: {}", err);
    }
  }
  if (cfg.DimensionSaveDays) {
    // A count beyond int's range is as invalid as any above the limit.
    const int days = static_cast<int>(std::clamp<int64_t>(*cfg.DimensionSaveDays, INT_MIN, INT_MAX));
    if (zenu::Error err = c.SetSaveDays(days)) applog::Warn("Dimension save days ignored: {}", err);
  }
  dimension::PresetSettings presets;
  presets.Enabled = cfg.DimensionPresetsEnabled;
  presets.TolMM = cfg.DimensionPresetTolMM.value_or(dimension::preset::kDefaultTolMM);
  if (cfg.DimensionPresets) {
    for (const config::DimensionPreset& p : *cfg.DimensionPresets) {
      presets.Presets.push_back(dimension::BoxPreset{.Alias = p.Alias, .W = p.W, .L = p.L, .H = p.H});
    }
  }
  if (zenu::Error err = c.SetPresets(presets)) applog::Warn("Dimension box presets ignored: {}", err);
  if (!cfg.DimensionFilterConfig.empty()) {
    // Keys the text lacks are off or 0, not the built-in values; text that
    // does not decode changes nothing.
    nlohmann::json v = nlohmann::json::parse(cfg.DimensionFilterConfig, nullptr, false);
    dimension::FilterConfig f;
    if (!v.is_discarded() && (v.is_object() || v.is_null()) && !f.DecodeJSON(v)) c.SetFilters(f);
  }
}

DimensionServices setupDimension(server::Server& web, wsManager& ws, client::Client& cloud,
                                 Coordinator::Options opts) {
  applog::Info("Setting up dimension subsystem");
  if (opts.library == nullptr) opts.library = dimension::LiveCamera();
  if (opts.executableDir.empty()) {
    if (auto dir = fs::ExecutableDir()) opts.executableDir = *dir;
  }
  Clock* clock = opts.clock;
  std::shared_ptr<Coordinator> c = dimension::NewCoordinator(std::move(opts));

  std::string hostname;
  if (auto h = platform::Hostname()) hostname = *h;
  c->SetDeviceIdentity(hostname, client::ClientVersion, [&cloud] {
    client::Status st = cloud.GetStatus();
    return std::pair<std::string, int64_t>{st.CompanyName, st.ComputerID};
  });

  applyDimensionConfig(*c, config::Get());

  // The hooks hold the Coordinator weakly: it holds them.
  std::weak_ptr<Coordinator> weak = c;
  c->SetBroadcastCallback([weak, &ws](const dimension::MeasurementResult& r, const dimension::OrderMeta* meta) {
    if (auto self = weak.lock()) broadcastResult(*self, ws, r, meta);
  });
  ws.SetBoxMeasureHandler([weak, &ws](wsserver::ConnHandle conn, std::string order, int64_t delay, std::string) {
    if (auto self = weak.lock()) measureForConn(*self, ws, conn, order, delay);
  });
  c->SetLogHook([](const std::string& text) { applog::Info("dimension: {}", EscapeControl(text)); });
  c->SetStreamCallback([&ws](const dimension::DimensionJSON& payload) {
    std::shared_ptr<wsserver::Server> srv = ws.Server();
    if (srv == nullptr) return;
    if (auto body = payload.Marshal()) srv->BroadcastBoxLive("boxmeasure_live", "", *body);
  });
  ws.SetBoxLiveSubChangeCallback([weak](int count) {
    if (auto self = weak.lock()) self->SetStreamSubscribers(count);
  });

  web.SetDimension(c);

  const std::filesystem::path configDir = config::Dir();
  std::shared_ptr<lidarui::App> lidar =
      lidarui::New(c, lidarui::Options{
                          .Dir = configDir.empty() ? std::filesystem::path("lidar") : configDir / "lidar",
                          .Name = "ZenuLidar",
                          .Version = client::ClientVersion,
                          .Embedded = true,
                          .WSURL = [&ws] { return dimensionWSURL(ws); },
                          .Commands = true,
                          .DefaultLang = "en",
                          .AutoStart = true,
                          .clock = clock,
                      });
  web.SetLidarPage(lidar->Handler());
  return DimensionServices{.coordinator = std::move(c), .lidar = std::move(lidar)};
}

}  // namespace zenu
