// The live half of the console: the preview and reconnect loops, the live
// socket's viewers and the live subscription.
//
// Viewers ride on the web console's WebSocket connections: what a viewer sends
// is read and dropped (up to 4 KiB; more closes it with 1009), its one writer
// is the connection's single write in flight with the base's write deadline,
// its preview frame is a newest-replaces-older binary send and its texts a
// send refused while eight wait.
//
// The App lock is held only for short copies and queue operations, never
// while calling the Coordinator or waiting on a connection.
#include <algorithm>
#include <exception>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "agent/dimension/live_frame.h"
#include "agent/lidarui/app.h"
#include "agent/lidarui/live_record.h"
#include "agent/lidarui/loops.h"
#include "agent/lidarui/preview.h"
#include "base/channel.h"
#include "base/json.h"
#include "base/log.h"

namespace zenu::lidarui {

using namespace std::chrono_literals;

namespace {

// The measuring interval while live sizes are wanted, and otherwise.
constexpr auto kLiveEvery = 3s;
constexpr auto kIdleEvery = 1s;
constexpr auto kAutoEvery = 30s;
constexpr auto kLevelEvery = 500ms;
constexpr size_t kTextQueue = 8;
constexpr size_t kViewerReadLimit = 4096;

using FramePtr = std::shared_ptr<const dimension::CapturedFrame>;
using Bytes = std::shared_ptr<const std::string>;

// Runs fn, logging what escapes it instead of ending the process.
template <class F>
void guarded(const char* name, F&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    log::Printf("PANIC in {} recovered: {}", name, e.what());
  } catch (...) {
    log::Printf("PANIC in {} recovered: unknown exception", name);
  }
}

}  // namespace

// The events of one viewer's connection: what it sends is dropped; its end
// removes it from the viewer set.
class App::Loops::Viewer final : public net::WsEvents {
 public:
  Viewer(std::shared_ptr<Hub> hub, std::shared_ptr<client> c) : hub_(std::move(hub)), c_(std::move(c)) {}
  void OnMessage(std::string, bool) override {}
  void OnClose(const net::CloseInfo&) override {
    std::lock_guard lk(hub_->mu);
    if (hub_->app != nullptr) hub_->app->loops_->leave(c_);
  }

 private:
  std::shared_ptr<Hub> hub_;
  std::shared_ptr<client> c_;
};


std::optional<liveDoc> decodeLive(const std::string& text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  liveDoc d;
  try {
    auto str = [&](const char* k, std::string& out) {
      if (auto it = j.find(k); it != j.end() && !it->is_null()) out = it->get<std::string>();
    };
    auto boolean = [&](const char* k, bool& out) {
      if (auto it = j.find(k); it != j.end() && !it->is_null()) out = it->get<bool>();
    };
    auto number = [&](const char* k, double& out) {
      if (auto it = j.find(k); it != j.end() && !it->is_null()) {
        if (!it->is_number()) throw std::runtime_error(k);
        out = it->get<double>();
      }
    };
    str("state", d.state);
    str("error_code", d.errorCode);
    str("message", d.message);
    boolean("has_size", d.hasSize);
    boolean("steady", d.steady);
    number("width_mm", d.w);
    number("length_mm", d.l);
    number("height_mm", d.h);
    if (auto it = j.find("seq"); it != j.end() && !it->is_null()) {
      if (!it->is_number_unsigned() && !(it->is_number_integer() && it->get<int64_t>() >= 0)) return std::nullopt;
      d.seq = it->get<uint64_t>();
    }
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return d;
}

std::string liveRecord(const dimension::Coordinator& coord, const liveDoc& d) {
  // Keys sorted by the map: a record built on the spot.
  std::map<std::string, std::string> f;
  auto put = [&](const std::string& k, auto&& write) {
    json::Writer w;
    write(w);
    f[k] = w.str();
  };
  put("state", [&](json::Writer& w) { w.String(d.state); });
  put("has_size", [&](json::Writer& w) { w.Bool(d.hasSize); });
  put("steady", [&](json::Writer& w) { w.Bool(d.steady); });
  put("seq", [&](json::Writer& w) { w.Uint(d.seq); });
  if (d.hasSize) {
    put("w", [&](json::Writer& w) { w.Double(d.w); });
    put("l", [&](json::Writer& w) { w.Double(d.l); });
    put("h", [&](json::Writer& w) { w.Double(d.h); });
    const bool presetsOn = coord.GetPresets().Enabled;
    dimension::MatchedPreset p;
    if (presetsOn) p = coord.MatchPreset(d.w, d.l, d.h);
    if (p.Matched) {
      put("preset", [&](json::Writer& w) { w.String(p.Alias); });
      put("pw", [&](json::Writer& w) { w.Double(p.W); });
      put("pl", [&](json::Writer& w) { w.Double(p.L); });
      put("ph", [&](json::Writer& w) { w.Double(p.H); });
    } else if (presetsOn) {
      put("preset_none", [&](json::Writer& w) { w.Bool(true); });
    }
  } else if (!d.errorCode.empty() && d.errorCode != "no_object") {
    put("error_code", [&](json::Writer& w) { w.String(d.errorCode); });
    put("error_key", [&](json::Writer& w) { w.String(codeMsg(d.errorCode, d.message).key); });
  }
  std::string out = "{";
  for (const auto& [k, v] : f) {
    if (out.size() > 1) out += ',';
    json::Writer kw;
    kw.String(k);
    out += kw.str() + ":" + v;
  }
  return out + "}";
}

// ---- Life

void App::LoopsDeleter::operator()(Loops* l) const {
  l->shutdown();
  delete l;
}

void App::makeLoops() { loops_.reset(new Loops(*this)); }

void App::Loops::shutdown() {
  {
    std::lock_guard lk(hub->mu);
    hub->app = nullptr;
  }
  irFrames.Close();
  std::vector<std::shared_ptr<client>> viewers;
  std::shared_ptr<dimension::LiveSub> sub;
  {
    std::lock_guard lk(app.mu_);
    viewers.swap(clients);
    sub = std::move(liveSub);
  }
  for (auto& v : viewers) v->conn->Close(1001, "going away");
  tasks.Wait();
  std::lock_guard lm(liveMu);
  if (sub) sub->Close();
  if (forwarder.joinable()) forwarder.join();
}

void App::startLoops() {
  coord_->SetMeasureEvery(kIdleEvery);
  loops_->tasks.Go("lidar preview loop", [this] { loops_->irLoop(); });
  if (opt_.AutoStart) loops_->tasks.Go("lidar reconnect loop", [this] { autoLoop(); });
}

// ---- The reconnect loop

void App::autoLoop() {
  do {
    guarded("lidar reconnect loop", [&] {
      bool off = false;
      {
        std::lock_guard lk(mu_);
        off = manualOff_;
      }
      if (off || coord_->IsConnected()) return;
      if (!LoadSavedCalibration(opt_.Dir / "calibration.json")) return;
      if (connect(true)) return;
      if (coord_->GetCalibration() == nullptr) (void)useSaved();
    });
  } while (stop_.Sleep(clock_, kAutoEvery));
}

// ---- Frames to the preview

void App::hookFrames() {
  coord_->SetFrameHook([hub = loops_->hub](const dimension::CapturedFrame& f) {
    std::lock_guard lk(hub->mu);
    if (hub->app != nullptr) hub->app->loops_->onFrame(f);
  });
}

void App::unhookFrames() { coord_->SetFrameHook(nullptr); }

// The Coordinator copies this into each webhook task, which may report after
// the App is gone: it reaches the App only through the hub.
void App::hookWebhookResults() {
  coord_->SetWebhookResultCallback([hub = loops_->hub](const std::string& order, int status, const Error& err) {
    std::lock_guard lk(hub->mu);
    if (hub->app == nullptr) return;
    const std::string shown = order.empty() ? "—" : order;
    if (err) {
      hub->app->logf("webhook_error", shown, err.Message());
    } else if (status < 200 || status > 299) {
      hub->app->logf("webhook_failed", shown, status);
    } else {
      hub->app->logf("webhook_sent", shown, status);
    }
  });
}

void App::Loops::onFrame(const dimension::CapturedFrame& f) {
  {
    std::lock_guard lk(app.mu_);
    if (clients.empty()) return;
  }
  // The live loop keeps its frame; the preview gets one copy, shared onwards.
  auto frame = std::make_shared<const dimension::CapturedFrame>(f);
  (void)irFrames.TryRecv();
  (void)irFrames.TrySend(std::move(frame));
}

void App::Loops::irLoop() {
  std::vector<uint16_t> scratch;
  while (auto next = irFrames.Recv(app.stop_)) {
    guarded("lidar preview loop", [&] {
      const dimension::CapturedFrame& f = **next;
      auto n = previewPixels(f.Width, f.Height, f.IR.size());
      if (!n) return;
      const double sample = irGainSample(f.IR.data(), *n, scratch);
      double gain = 0;
      {
        std::lock_guard lk(app.mu_);
        irGain = smoothGain(irGain, sample);
        gain = irGain;
      }
      Bytes zlir = std::make_shared<const std::string>(encodeZLIR(f.IR.data(), f.Width, f.Height, gain));
      {
        std::lock_guard lk(app.mu_);
        for (auto& c : clients) (void)c->conn->SendBinaryLatest(zlir);
      }
      sendLevel(f);
    });
  }
}

void App::Loops::sendLevel(const dimension::CapturedFrame& f) {
  {
    std::lock_guard lk(app.mu_);
    if (app.mode_ != kModeSetup) return;
    const SteadyTime now = app.clock_.Steady();
    if (levelAt && now - *levelAt < kLevelEvery) return;
    levelAt = now;
  }
  auto level = app.coord_->Level(&f);
  if (!level) return;
  json::Writer w;
  w.BeginObject().Key("level");
  level->WriteJSON(w);
  w.Field("type", "level").EndObject();
  if (w.Err()) return;
  broadcastText(std::make_shared<const std::string>(w.str()));
}

void App::Loops::broadcastText(Bytes text) {
  std::lock_guard lk(app.mu_);
  for (auto& c : clients) (void)c->conn->SendTextBounded(text, kTextQueue);
}

// ---- The live socket

std::shared_ptr<net::WsEvents> App::serveLive(std::shared_ptr<net::WsConn> c, const net::Request& r) {
  if (r.path != "/api/live") {
    c->Close(1008, "not found");
    return nullptr;
  }
  c->SetReadLimit(kViewerReadLimit);
  auto v = std::make_shared<client>(client{std::move(c)});
  {
    std::lock_guard lk(mu_);
    loops_->clients.push_back(v);
  }
  // The I/O thread never calls the Coordinator: subscribing builds a live frame.
  loops_->updateSoon();
  return std::make_shared<Loops::Viewer>(loops_->hub, std::move(v));
}

void App::Loops::leave(const std::shared_ptr<client>& c) {
  {
    std::lock_guard lk(app.mu_);
    std::erase(clients, c);
  }
  updateSoon();
}

void App::Loops::updateSoon() {
  tasks.Go("lidar live update", [this] { app.updateLive(); });
}

// ---- Live sizes

void App::updateLive() {
  Loops& L = *loops_;
  std::lock_guard lm(L.liveMu);
  bool wanted = false;
  std::shared_ptr<dimension::LiveSub> cur;
  {
    std::lock_guard lk(mu_);
    wanted = mode_ == kModeRun && !L.clients.empty() && !stop_.Done();
    cur = L.liveSub;
  }
  if (wanted && cur == nullptr) {
    coord_->SetMeasureEvery(kLiveEvery);
    auto sub = coord_->SubscribeLive();
    bool keep = false;
    {
      std::lock_guard lk(mu_);
      // A viewer may have left, or set-up come, while subscribing.
      keep = mode_ == kModeRun && !L.clients.empty() && !stop_.Done() && L.liveSub == nullptr;
      if (keep) L.liveSub = sub;
    }
    if (!keep) {
      sub->Close();
      coord_->SetMeasureEvery(kIdleEvery);
      return;
    }
    if (L.forwarder.joinable()) L.forwarder.join();
    L.forwarder = std::thread([&L, sub] { guarded("lidar live forwarding", [&] { L.forwardLive(sub); }); });
    return;
  }
  if (!wanted && cur != nullptr) {
    {
      std::lock_guard lk(mu_);
      live_.clear();
      L.liveSub = nullptr;
    }
    cur->Close();
    coord_->SetMeasureEvery(kIdleEvery);
    if (L.forwarder.joinable()) L.forwarder.join();
  }
}

void App::Loops::forwardLive(std::shared_ptr<dimension::LiveSub> sub) {
  while (auto f = sub->Frames().Recv(app.stop_)) {
    if (f->JSON == nullptr) continue;
    auto doc = decodeLive(*f->JSON);
    if (!doc) continue;
    std::string record = liveRecord(*app.coord_, *doc);
    {
      std::lock_guard lk(app.mu_);
      if (liveSub != sub) return;
      app.live_ = record;
    }
    broadcastText(std::make_shared<const std::string>(R"({"live":)" + record + R"(,"type":"live"})"));
  }
}

// ---- The measurement view

ViewParts App::measurementView(const dimension::MeasurementResult& res, const dimension::CalibrationResult* cal) {
  dimension::MeasurementPicture pic = dimension::MeasurementView(res, cal);
  ViewParts v;
  v.picture.assign(pic.picture.begin(), pic.picture.end());
  if (pic.outline && pic.outline->size() == 4) {
    v.rect.emplace();
    std::copy(pic.outline->begin(), pic.outline->end(), v.rect->begin());
  }
  if (pic.box && pic.box->size() == 8) {
    v.box.emplace();
    std::copy(pic.box->begin(), pic.box->end(), v.box->begin());
  }
  return v;
}

}  // namespace zenu::lidarui
