#include "agent/scale_coordinator.h"

#include <chrono>
#include <cmath>

#include "agent/applog/applog.h"
#include "agent/config/config.h"
#include "base/json.h"
#include "base/timefmt.h"

namespace zenu {

namespace {

using namespace std::chrono_literals;

// A reading is sent when its weight moved by more than this, or when the last
// send is at least kResendAfter old.
constexpr double kWeightStepKg = 0.0001;
constexpr Duration kResendAfter = 1s;

}  // namespace

Result<std::string> scaleDataPayload(const scale::ScaleReading& r, std::string_view scaleName) {
  json::Writer w;
  w.BeginObject()
      .Field("raw", r.Raw)
      .Field("status", r.Status)
      .Field("timestamp", FormatRFC3339Nano(ToLocal(r.Timestamp)))
      .Field("unit", r.Unit)
      .Key("weight")
      .BeginObject()
      .Field("kg", r.WeightKg)
      .EndObject()
      .Key("weight_scale_name")
      .String(scaleName)
      .EndObject();
  return w.Finish();
}

scaleCoordinator::scaleCoordinator(scale::Scale& device, wsManager& ws, client::Client& printClient, Clock& clock)
    : device_(device), ws_(ws), printClient_(printClient), clock_(clock) {}

std::unique_ptr<scaleCoordinator> newScaleCoordinator(scale::Scale& device, wsManager& ws,
                                                      client::Client& printClient) {
  return std::make_unique<scaleCoordinator>(device, ws, printClient);
}

scaleCoordinator::~scaleCoordinator() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    cancelReadLocked();
  }
  tasks_.Wait();
}

void scaleCoordinator::cancelReadLocked() {
  if (readCancel_) {
    (*readCancel_)();
    readCancel_.reset();
  }
}

void scaleCoordinator::Setup(const Context& ctx, const ScaleConsole& console) {
  config::Config cfg = config::Get();
  if (!cfg.ScaleModel.empty()) device_.SetModel(cfg.ScaleModel, cfg.ScaleCustomRegex, cfg.ScaleDefaultUnit);

  if (console.SetScale) console.SetScale(&device_);
  if (console.SetScaleConnectCallback) console.SetScaleConnectCallback([this, ctx] { startReading(ctx); });

  // The Scale runs these on tasks of its own; they touch only the Scale and
  // the client, never the coordinator.
  scale::Scale* dev = &device_;
  client::Client* cloud = &printClient_;
  device_.SetOnConnect([dev, cloud, ctx](const std::string& name) {
    applog::Info("Scale connected: {}", name);
    cloud->PushScaleEvent("connected", name);
    dev->StartHealthCheck(ctx);
  });
  device_.SetOnDisconnect([cloud](const std::string& name) {
    applog::Warn("Scale disconnected: {}", name);
    cloud->PushScaleEvent("disconnected", name);
  });

  printClient_.SetScaleStatusGetter([dev] { return client::ScaleStatus{dev->IsConnected(), dev->DeviceName()}; });
  printClient_.SetScaleWeightPusher([this](bool listening) { setServerScaleListening(listening); });
  ws_.SetScaleSubChangeCallback([this, ctx](int count) { onSubscriberChange(ctx, count); });

  bool suspended;
  {
    std::lock_guard lk(mu_);
    ctx_ = ctx;
    suspended = suspended_;
  }
  if (!suspended) tasks_.Go("scale connect", [this, ctx] { connect(ctx, std::nullopt); });
}

void scaleCoordinator::connect(const Context& ctx, std::optional<scale::ScaleDevice> device) {
  {
    std::lock_guard lk(mu_);
    if (suspended_) return;
  }
  if (!device_.IsConnected()) {
    // The remembered device first; a scan when there is none or it fails.
    bool connected = device && !device_.Connect(*device);
    if (!connected) {
      auto found = device_.Scan();
      if (!found) {
        applog::Warn("Scale scan: {}", found.error());
        return;
      }
      if (Error err = device_.Connect(*found)) {
        applog::Error("Scale connect failed: {}", err);
        return;
      }
    }
    bool suspended;
    {
      std::lock_guard lk(mu_);
      suspended = suspended_;
    }
    if (suspended) {
      // Suspended while connecting: its disconnect ran too early to catch this one.
      device_.Disconnect();
      return;
    }
    device_.StartHealthCheck(ctx);
  }
  startReading(ctx);
}

void scaleCoordinator::startReading(const Context& ctx) {
  std::lock_guard lk(mu_);
  if (closed_ || suspended_ || !device_.IsConnected() || device_.IsReading()) return;
  cancelReadLocked();  // an ended loop's context, so it is not kept
  auto [rctx, cancel] = WithCancel(ctx);
  readCancel_ = cancel;
  auto queue = device_.StartReading(rctx);
  tasks_.Go("scale broadcast", [this, queue] { broadcastLoop(queue); });
}

void scaleCoordinator::onSubscriberChange(const Context& ctx, int count) {
  bool start = false;
  {
    std::lock_guard lk(mu_);
    const bool reading = device_.IsReading();
    start = count > 0 && !reading && device_.IsConnected();
    // The last subscriber gone stops reading, also while the cloud server
    // listens; reading starts again with a subscriber, a connect or the
    // server's switch turning on.
    if (!start && count == 0 && reading) {
      device_.StopReading();
      cancelReadLocked();
    }
  }
  if (start) startReading(ctx);
}

void scaleCoordinator::setServerScaleListening(bool listening) {
  bool was;
  std::optional<Context> ctx;
  {
    std::lock_guard lk(mu_);
    was = serverScaleListening_;
    serverScaleListening_ = listening;
    ctx = ctx_;
  }
  if (!was && listening) {
    applog::Info("Server requested scale weight streaming — starting");
    if (ctx) startReading(*ctx);
  } else if (was && !listening) {
    // Local subscribers may still use the readings: reading goes on.
    applog::Info("Server stopped scale weight streaming");
  }
}

void scaleCoordinator::broadcastLoop(std::shared_ptr<Channel<scale::ScaleReading>> queue) {
  double lastWeight = 0;
  std::optional<SteadyTime> lastSend;
  while (auto r = queue->Recv(Context::Background())) {
    {
      std::lock_guard lk(mu_);
      if (suspended_) continue;
    }
    const SteadyTime now = clock_.Steady();
    device_.SetLastReading(*r);
    const bool changed = std::fabs(r->WeightKg - lastWeight) > kWeightStepKg;
    if (!changed && lastSend && now - *lastSend < kResendAfter) continue;
    lastWeight = r->WeightKg;
    lastSend = now;

    if (auto srv = ws_.Server()) {
      if (auto payload = scaleDataPayload(*r, device_.DeviceName())) {
        srv->BroadcastScale("scale_data", "", *payload);
      }
    }
    bool listening;
    {
      std::lock_guard lk(mu_);
      listening = serverScaleListening_;
    }
    if (listening) printClient_.PushScaleWeight(r->WeightKg, r->Status, r->Unit, r->Raw);
  }
}

void scaleCoordinator::Suspend() {
  {
    std::lock_guard lk(mu_);
    suspended_ = true;
    if (auto d = device_.Device()) resumeDevice_ = *d;
    cancelReadLocked();
  }
  // Its disconnect event reaches the cloud only while the account is enabled.
  device_.Disconnect();
}

void scaleCoordinator::Resume() {
  std::optional<scale::ScaleDevice> device;
  std::optional<Context> ctx;
  {
    std::lock_guard lk(mu_);
    // After Shutdown the port stays closed, whatever the account does.
    if (!suspended_ || closed_) return;
    suspended_ = false;
    device = std::exchange(resumeDevice_, std::nullopt);
    ctx = ctx_;
  }
  if (!ctx) return;  // not set up yet: Setup connects
  tasks_.Go("scale connect", [this, ctx = *ctx, device] { connect(ctx, device); });
}

void scaleCoordinator::Shutdown() {
  {
    // No read loop from here on, and a connect still in progress lets the
    // port go again instead of leaving the scale open after the shutdown.
    std::lock_guard lk(mu_);
    closed_ = true;
    suspended_ = true;
    cancelReadLocked();
  }
  device_.Disconnect();
}

void applyAccountState(bool disabled, wsManager& ws, scaleCoordinator& scale,
                       const std::function<void(bool suspended)>& setDimensionSuspended) {
  if (disabled) {
    ws.Suspend();
    scale.Suspend();
  } else {
    ws.Resume();
    scale.Resume();
  }
  if (setDimensionSuspended) setDimensionSuspended(disabled);
}

}  // namespace zenu
