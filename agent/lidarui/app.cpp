/*
 * Serves the local LiDAR bench page: route checks the request against localPage (loopback Host for
 * all paths; guarded paths also need POST and a passing LoopbackGuard), then hands known paths to
 * their handlers and everything else to the bundled vendor assets. Handlers drive the shared
 * Coordinator through connecting, table calibration, the two-pose box correction, measuring and
 * saving, and answer with JSON objects built by Answer. App state (mode_, poses_, box_, the last
 * measurement snapshot, manualOff_ and autoQuiet_) lives under mu_, while connectMu_ keeps a
 * connection attempt and a disconnect from overlapping. Frames and the calibration persist as
 * roi.json, ref_roi.json and calibration.json under opt_.Dir.
 */
#include "agent/lidarui/app.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/dimension/errors.h"
#include "agent/dimension/live_frame.h"
#include "agent/lidarui/page/page.h"
#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/json_value.h"
#include "base/timefmt.h"

namespace zenu::lidarui {

namespace stdfs = std::filesystem;
using dimension::CalibrationPtr;
using dimension::MeasurementPtr;
using dimension::ROI;

namespace {

// Size caps for readBody: frame and box-calibration bodies may be 4096 bytes, order lookups 8192.
constexpr size_t kFrameBodyLimit = 4096;
constexpr size_t kOrderedBodyLimit = 8192;
// Only reported in the run_started log line.
constexpr int kRunEverySeconds = 3;

// Every plain-text body ends with a newline.
net::Response plain(int status, std::string text) {
  return net::Response{status, "text/plain; charset=utf-8", std::move(text) + "\n", {}};
}

net::Response notFound() { return plain(404, "404 page not found"); }

// The 3-D library the page carries (vendor/...), the same for the life of the
// program's version; anything else is not found.
net::Response vendorFile(const net::Request& r) {
  // Assets are looked up without the leading slash, so "/vendor/x.js" is asked for as
  // "vendor/x.js".
  if (!r.path.starts_with("/")) return notFound();
  auto asset = page::Vendor(std::string_view(r.path).substr(1));
  if (!asset) return notFound();
  // The method is checked only once an asset is found, so an unknown path is 404 whatever the
  // method.
  if (r.method != "GET" && r.method != "HEAD") return plain(405, "GET only");
  net::Response resp{200, std::string(asset->contentType), std::string(asset->bytes), {}};
  // Browsers may reuse these bytes for a year without asking again.
  resp.headers = {{"Cache-Control", "public, max-age=31536000, immutable"}, {"X-Content-Type-Options", "nosniff"}};
  return resp;
}

// An answer object built on the spot: encoded values by key, written in
// alphabetical key order.
class Answer {
 public:
  // Stores an already-encoded JSON value; a later call with the same key replaces the earlier one,
  // since fields_ is a map.
  Answer& raw(std::string key, std::string encoded) {
    fields_[std::move(key)] = std::move(encoded);
    return *this;
  }
  template <class F>
  Answer& with(std::string key, F&& write) {
    json::Writer w;
    write(w);
    return raw(std::move(key), w.str());
  }
  Answer& set(std::string key, bool v) {
    return with(std::move(key), [&](json::Writer& w) { w.Bool(v); });
  }
  Answer& set(std::string key, double v) {
    return with(std::move(key), [&](json::Writer& w) { w.Double(v); });
  }
  Answer& set(std::string key, int64_t v) {
    return with(std::move(key), [&](json::Writer& w) { w.Int(v); });
  }
  Answer& set(std::string key, uint64_t v) {
    return with(std::move(key), [&](json::Writer& w) { w.Uint(v); });
  }
  // Widening int to int64_t avoids an ambiguous choice among the bool, double, int64_t and
  // uint64_t overloads for a plain literal.
  Answer& set(std::string key, int v) { return set(std::move(key), int64_t{v}); }
  Answer& set(std::string key, std::string_view v) {
    return with(std::move(key), [&](json::Writer& w) { w.String(v); });
  }
  // Without this overload a string literal would pick set(key, bool), because pointer-to-bool is a
  // standard conversion and beats the user-defined one to string_view.
  Answer& set(std::string key, const char* v) { return set(std::move(key), std::string_view(v)); }
  Answer& set(std::string key, const std::string& v) { return set(std::move(key), std::string_view(v)); }
  Answer& null(std::string key) { return raw(std::move(key), "null"); }

  std::string str() const {
    json::Writer w;
    w.BeginObject();
    // std::map iterates keys alphabetically, so a failure answer is written as
    // {"error":...,"ok":false}.
    for (const auto& [k, v] : fields_) w.Key(k).Raw(v);
    w.EndObject();
    return w.str();
  }
  // Always HTTP 200, also for ok:false answers; failure is told in the body.
  net::Response response() const { return net::Response{200, "application/json", str() + "\n", {}}; }

 private:
  std::map<std::string, std::string> fields_;
};

void writeTriple(json::Writer& w, const std::array<double, 3>& t) {
  w.BeginArray();
  for (double v : t) w.Double(v);
  w.EndArray();
}

void writeFit(json::Writer& w, const std::array<std::array<double, 3>, 2>& fit) {
  w.BeginArray();
  writeTriple(w, fit[0]);
  writeTriple(w, fit[1]);
  w.EndArray();
}

// plane_d rounded to 0.1 mm.
double roundTenth(double d) { return std::trunc(10 * d + 0.5) / 10; }

// Whole millimetres, e.g. 300, 200.4 and 150.6 give "300 × 200 × 151 mm".
std::string sizesText(double a, double b, double c) { return fmt::format("{:.0f} × {:.0f} × {:.0f} mm", a, b, c); }

// -1 marks a non-hex character so callers can check both digits before decoding.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The decoded value of name in the target's query; none when absent.
std::optional<std::string> queryParam(std::string_view target, std::string_view name) {
  // Only text after the first '?' is searched; a target without one has no parameters.
  size_t q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view rest = target.substr(q + 1);
  // A fragment after '#' is not part of the query.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  auto decode = [](std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
      if (s[i] == '+') {
        out += ' ';
      } else if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
        out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
        i += 2;
      } else {
        out += s[i];
      }
    }
    return out;
  };
  while (!rest.empty()) {
    // Pairs split on either '&' or ';', and keys are decoded too, so "la%6Eg=th" matches "lang".
    size_t amp = rest.find_first_of("&;");
    std::string_view part = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    size_t eq = part.find('=');
    if (decode(part.substr(0, eq)) == name) {
      // The first matching pair wins; a bare key without '=' yields an empty string rather than
      // none, e.g. "?lang" gives "".
      return eq == std::string_view::npos ? std::string() : decode(part.substr(eq + 1));
    }
  }
  return std::nullopt;
}

// The body as a JSON object (at most limit bytes; an empty body is none).
Result<nlohmann::json> readBody(const net::Request& r, size_t limit) {
  // The size cap is applied before parsing.
  if (r.body.size() > limit) return Fail(Errorf("body larger than {} bytes", limit));
  auto v = json::Parse(r.body);
  if (!v) return Fail(v.error());
  // Arrays and scalars are refused, so handlers can iterate and look up fields.
  if (!v->is_object()) return Fail(Errorf("not an object"));
  return *v;
}

std::string savedStamp(SysTime t) {
  // Zero-padded local year-month-day and hour:minute, with no seconds.
  const CivilTime c = ToLocal(t);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}", c.year, c.month, c.day, c.hour, c.minute);
}

// The checks a calibration read from disk must pass before it is applied: the
// bench console's own (a box correction, usable frames) and the Coordinator's.
bool usable(const dimension::CalibrationResult& c) {
  if (!c.Box) return false;
  // Only "ok" and "warning" calibrations qualify.
  if (c.Status != "ok" && c.Status != "warning") return false;
  // Check returns an error value, so a non-empty result refuses the calibration.
  if (c.ROI && c.ROI->Check()) return false;
  if (c.RefROI && c.RefROI->Check()) return false;
  // calibrationUsable's result is treated the same way as Check's: anything non-empty refuses the
  // calibration.
  return !dimension::calibrationUsable(c);
}

void writeFrame(json::Writer& w, const ROI& f) { f.WriteJSON(w); }

}  // namespace

// ---- Files

Result<ROI> LoadROI(const stdfs::path& path) {
  auto data = fs::ReadFile(path);
  if (!data) {
    // A missing file means no frame was saved and reads as ROI{}; any other read error is passed
    // up.
    if (Is(data.error(), fs::ErrNotExist)) return ROI{};
    return Fail(data.error());
  }
  auto v = json::Parse(*data);
  if (!v) return Fail(Wrap(v.error(), path.string()));
  ROI f;
  // Valid JSON that is not an object is reported as a type error naming the file.
  if (!v->is_object()) return Fail(Wrap(json::TypeError(*v, "", "object"), path.string()));
  if (Error e = f.DecodeJSON(*v)) return Fail(Wrap(e, path.string()));
  // A decoded frame that fails its own check is refused rather than returned.
  if (Error e = f.Check()) return Fail(Wrap(e, path.string()));
  return f;
}

Error SaveROI(const stdfs::path& path, const ROI& frame) {
  // A whole-view frame is kept as no file at all, which LoadROI reads back as ROI{}.
  if (frame.Whole()) {
    std::error_code ec;
    stdfs::remove(path, ec);
    // A file that is already gone counts as removed.
    if (ec && ec != std::errc::no_such_file_or_directory) {
      return Errorf("remove {}: {}", path.string(), ec.message());
    }
    return {};
  }
  // Indented JSON written through AtomicWrite with mode 0644, after making the folder.
  if (Error e = fs::MkdirAll(path.parent_path())) return e;
  json::Writer w("  ");
  frame.WriteJSON(w);
  auto text = w.Finish();
  if (!text) return text.error();
  return fs::AtomicWrite(path, *text, 0644);
}

std::optional<SavedCalibration> LoadSavedCalibration(const stdfs::path& path) {
  auto data = fs::ReadFile(path);
  // Every read, parse, decode or usability failure is treated as "no saved calibration".
  if (!data) return std::nullopt;
  auto v = json::Parse(*data);
  if (!v || !v->is_object()) return std::nullopt;
  static constexpr std::string_view kKeys[] = {"table_distance_mm", "tilt_angle_deg", "plane_a", "plane_b",
                                               "plane_c", "plane_d", "status"};
  // At least one calibration key must be present, so an object holding only "saved" or unrelated
  // keys is not taken for a calibration.
  bool any = false;
  for (auto k : kKeys) any = any || v->contains(k);
  if (!any) return std::nullopt;
  SavedCalibration s;
  if (s.Cal.DecodeJSON(*v)) return std::nullopt;
  if (json::Field(*v, "saved", s.Saved)) return std::nullopt;
  // The point list is dropped from the loaded calibration before the usability check.
  s.Cal.Points.clear();
  if (!usable(s.Cal)) return std::nullopt;
  return s;
}

// Compares boxes regardless of axis order: sorting first makes {300,200,100} match
// {100,300,200.4}; each pair must differ by at most 0.5 mm, and a NaN fails because the test is
// written as !(<=).
bool sameBox(std::array<double, 3> a, std::array<double, 3> b) {
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  for (size_t i = 0; i < 3; i++) {
    if (!(std::abs(a[i] - b[i]) <= 0.5)) return false;
  }
  return true;
}

std::optional<net::Response> localPage(const net::Request& r, bool guarded) {
  // The Host check comes first and applies to every path, assets included.
  if (!net::IsLoopbackHost(r.Header("Host").value_or(""))) return plain(403, "forbidden");
  // Unguarded pages accept any method at this point.
  if (!guarded) return std::nullopt;
  if (r.method != "POST") return plain(405, "POST only");
  // A non-empty result from LoopbackGuard means the request is refused.
  if (net::LoopbackGuard(r)) return plain(403, "forbidden");
  return std::nullopt;
}

// ---- App

App::App(std::shared_ptr<dimension::Coordinator> coord, Options opt)
    : coord_(std::move(coord)),
      opt_(std::move(opt)),
      clock_(opt_.clock != nullptr ? *opt_.clock : Clock::Real()),
      log_(clock_) {
  // The loops are only made here; New starts them after init.
  makeLoops();
}

App::~App() {
  // Raising the stop signal first lets the loops end so that Wait can return.
  raiseStop_();
  tasks_.Wait();
}

std::string App::mode() const {
  std::lock_guard lk(mu_);
  return mode_;
}

std::shared_ptr<App> New(std::shared_ptr<dimension::Coordinator> coord, Options opt) {
  auto app = std::make_shared<App>(std::move(coord), std::move(opt));
  // init and startLoops run once the App is owned by a shared_ptr, which weak_from_this in Handler
  // depends on.
  app->init();
  app->startLoops();
  return app;
}

void App::init() {
  (void)fs::MkdirAll(opt_.Dir);
  // A frame that fails to load is not applied; a missing file applies ROI{}.
  if (auto f = LoadROI(opt_.Dir / "roi.json")) (void)coord_->SetROI(*f);
  if (auto f = LoadROI(opt_.Dir / "ref_roi.json")) (void)coord_->SetRefROI(*f);
  coord_->SetMeasureEvery(std::chrono::seconds(1));
  hookWebhookResults();
  logf("ready");
}

std::shared_ptr<const server::LidarPage> App::Handler() {
  auto page = std::make_shared<server::LidarPage>();
  // The callbacks hold only a weak reference, so the page does not keep the App alive; once it is
  // gone HTTP answers 404 and sockets are closed with 1008.
  std::weak_ptr<App> weak = weak_from_this();
  page->http = [weak](const net::Request& r) {
    auto app = weak.lock();
    if (!app) return notFound();
    return app->ServeHTTP(r);
  };
  page->ws = [weak](std::shared_ptr<net::WsConn> c, const net::Request& r) -> std::shared_ptr<net::WsEvents> {
    auto app = weak.lock();
    // Live sockets get the Host check without the POST rule, plus LoopbackGuard.
    if (!app || localPage(r, false) || net::LoopbackGuard(r)) {
      c->Close(1008, "forbidden");
      return nullptr;
    }
    return app->serveLive(std::move(c), r);
  };
  return page;
}

std::string App::lang(const net::Request& r) const {
  // Order of precedence: X-Lang header, then the lang query parameter, then DefaultLang; empty
  // values fall through.
  if (auto h = r.Header("X-Lang"); h && !h->empty()) return std::string(*h);
  if (auto q = queryParam(r.target, "lang"); q && !q->empty()) return *q;
  return opt_.DefaultLang;
}

net::Response App::fail(const msg& m, std::string_view lang) const {
  // The error is rendered in the caller's language; the status stays 200.
  return Answer().set("ok", false).set("error", m.render(lang)).response();
}

void App::clearPoses() {
  std::lock_guard lk(mu_);
  poses_ = {};
}

net::Response App::ServeHTTP(const net::Request& r) { return route(r); }

net::Response App::route(const net::Request& r) {
  struct Route {
    std::string_view path;
    bool guarded;
  };
  // Guarded entries take state-changing calls and need POST plus LoopbackGuard.
  static constexpr Route kRoutes[] = {
      {"/", false},           {"/api/state", false},   {"/api/logs", false},    {"/api/connect", true},
      {"/api/disconnect", true}, {"/api/roi", true},   {"/api/refroi", true},   {"/api/table", true},
      {"/api/boxcal", true},  {"/api/run", true},      {"/api/setup", true},    {"/api/usesaved", true},
      {"/api/measure", true}, {"/api/orders", false},  {"/api/ordered", true},  {"/api/view", false},
      {"/api/save", true},    {"/api/live", false},
  };
  const Route* found = nullptr;
  for (const auto& rt : kRoutes) {
    // Exact comparison against the path; a query string never takes part.
    if (rt.path == r.path) found = &rt;
  }
  if (auto refused = localPage(r, found != nullptr && found->guarded)) return *refused;
  // Unknown paths reach the asset lookup only after passing the Host check.
  if (found == nullptr) return vendorFile(r);
  const std::string& p = r.path;
  if (p == "/") return page();
  if (p == "/api/state") return handleState();
  if (p == "/api/logs") return handleLogs(r);
  if (p == "/api/connect") return handleConnect(r);
  if (p == "/api/disconnect") return handleDisconnect();
  if (p == "/api/roi") return setFrame(r, false);
  if (p == "/api/refroi") return setFrame(r, true);
  if (p == "/api/table") return handleTable(r);
  if (p == "/api/boxcal") return handleBoxcal(r);
  if (p == "/api/run") return handleRun(r);
  if (p == "/api/setup") return handleSetup();
  if (p == "/api/usesaved") return handleUseSaved(r);
  if (p == "/api/measure") return handleMeasure(r);
  if (p == "/api/orders") return handleOrders();
  if (p == "/api/ordered") return handleOrdered(r);
  if (p == "/api/view") return handleView();
  if (p == "/api/save") return handleSave(r);
  // /api/live asked without the WebSocket upgrade.
  return plain(400, "Bad Request");
}

net::Response App::page() const {
  // no-store keeps the page from being cached, so each load gets the current page and its policy.
  net::Response resp{200, "text/html; charset=utf-8", pageHTML(), {}};
  resp.headers = {{"Cache-Control", "no-store"},
                  {"Content-Security-Policy", page::IndexPolicy()},
                  {"X-Frame-Options", "SAMEORIGIN"},
                  {"X-Content-Type-Options", "nosniff"}};
  return resp;
}

// ---- State and log

double App::liveFPS() const { return coord_->LiveFPS(); }

net::Response App::handleState() {
  Answer a;
  a.set("app", opt_.Name).set("version", opt_.Version).set("embedded", opt_.Embedded);
  const std::string& dl = opt_.DefaultLang;
  // Any default language other than th, en or zh-TW is reported as "th".
  a.set("default_lang", dl == "th" || dl == "en" || dl == "zh-TW" ? dl : std::string("th"));
  // WSURL is a callable; without it ws_url is null and ws_commands is left out.
  if (opt_.WSURL) {
    a.set("ws_url", opt_.WSURL());
    a.set("ws_commands", opt_.Commands);
  } else {
    a.null("ws_url");
  }
  // The saved calibration is read from disk on every state request, before mu_ is taken.
  auto saved = LoadSavedCalibration(opt_.Dir / "calibration.json");
  if (saved) a.set("saved_calibration", saved->Saved);

  // The App lock before the Coordinator's quick getters.
  std::lock_guard lk(mu_);
  a.set("mode", mode_);
  const bool connected = coord_->IsConnected();
  a.set("connected", connected);
  a.set("fps", liveFPS());
  if (connected) {
    a.set("model", kModel);
    // Exposure is reported only when the camera gives a positive value.
    if (int e = coord_->Exposure(); e > 0) a.set("exposure_us", e);
  }
  // A whole-view frame is left out of the answer.
  if (ROI f = coord_->GetROI(); !f.Whole()) a.with("roi", [&](json::Writer& w) { writeFrame(w, f); });
  if (ROI f = coord_->GetRefROI(); !f.Whole()) a.with("ref_roi", [&](json::Writer& w) { writeFrame(w, f); });
  if (CalibrationPtr cal = coord_->GetCalibration()) {
    Answer c;
    c.set("tilt_deg", cal->TiltAngleDeg).set("distance_mm", roundTenth(cal->PlaneD)).set("status", cal->Status);
    if (cal->Box) {
      c.with("box_mm", [&](json::Writer& w) { writeTriple(w, cal->Box->Box); });
      c.with("fit_mm", [&](json::Writer& w) { writeFit(w, cal->Box->Fit); });
    }
    a.raw("calibration", c.str());
  }
  // poses_done is null when no pose is stored, otherwise [1], [2] or [1,2].
  if (!poses_[0] && !poses_[1]) {
    a.null("poses_done");
  } else {
    a.with("poses_done", [&](json::Writer& w) {
      w.BeginArray();
      if (poses_[0]) w.Int(1);
      if (poses_[1]) w.Int(2);
      w.EndArray();
    });
  }
  // live_ is pre-encoded JSON and is included only in run mode.
  if (mode_ == kModeRun && !live_.empty()) a.raw("live", live_);
  return a.response();
}

net::Response App::handleLogs(const net::Request& r) {
  // Log lines use only the lang query parameter; without it an empty language is passed.
  const std::string l = queryParam(r.target, "lang").value_or("");
  auto lines = log_.lines(l);
  return Answer()
      .with("logs",
            [&](json::Writer& w) {
              w.BeginArray();
              for (const auto& s : lines) w.String(s);
              w.EndArray();
            })
      .response();
}

// ---- Connection

Error App::connect(bool automatic) {
  // connectMu_ is held for the whole attempt, so handleDisconnect waits until the camera this
  // opens can be closed.
  std::lock_guard attempt(connectMu_);
  bool quiet = false;
  {
    std::lock_guard lk(mu_);
    // The operator disconnected while this automatic attempt waited.
    if (automatic && manualOff_) return Errorf("disconnected by the operator");
    // An automatic attempt that follows a failed automatic attempt logs nothing, so repeated
    // retries do not flood the log.
    quiet = automatic && autoQuiet_;
  }
  if (!coord_->IsConnected()) {
    if (!quiet) logf(automatic ? "auto_connecting" : "connecting");
    // An error is ignored when the coordinator reports itself connected anyway.
    if (Error err = coord_->Connect(); err && !coord_->IsConnected()) {
      if (!quiet) {
        if (dimension::ErrorCode(err) == dimension::code::NotConnected) {
          logf("connect_failed");
        } else {
          log_.append(errMsg(err));
        }
      }
      std::lock_guard lk(mu_);
      // Only an automatic failure turns quiet mode on; a manual failure turns it off so the next
      // automatic try logs again.
      autoQuiet_ = automatic;
      return err;
    }
    {
      std::lock_guard lk(mu_);
      autoQuiet_ = false;
    }
    logf("connected", kModel);
  }
  // Frames are hooked even when the camera was already connected.
  hookFrames();
  std::lock_guard lk(mu_);
  // Idle moves on to setup; run mode is kept.
  if (mode_ == kModeIdle) mode_ = kModeSetup;
  return {};
}

net::Response App::handleConnect(const net::Request& r) {
  {
    std::lock_guard lk(mu_);
    // A manual connect lifts the operator's disconnect so automatic attempts may run again.
    manualOff_ = false;
  }
  if (Error err = connect(false)) {
    if (dimension::ErrorCode(err) == dimension::code::NotConnected) return fail(msg{"connect_failed", {}}, lang(r));
    return fail(errMsg(err), lang(r));
  }
  return Answer().set("ok", true).set("model", kModel).response();
}

net::Response App::handleDisconnect() {
  {
    std::lock_guard lk(mu_);
    // Set before waiting on connectMu_, so an automatic attempt that has not yet checked
    // manualOff_ gives up.
    manualOff_ = true;
  }
  // Waits for an attempt under way, so the camera it opens is closed here.
  std::lock_guard attempt(connectMu_);
  {
    std::lock_guard lk(mu_);
    mode_ = kModeIdle;
    poses_ = {};
  }
  // The live view is updated after mode becomes idle, then frames are unhooked before the camera
  // closes.
  updateLive();
  unhookFrames();
  coord_->Disconnect();
  logf("disconnected");
  return Answer().set("ok", true).response();
}

// ---- Frames

net::Response App::setFrame(const net::Request& r, bool ref) {
  auto body = readBody(r, kFrameBodyLimit);
  ROI f;
  // A missing, oversize, non-object or undecodable body all answer bad_frame.
  if (!body || f.DecodeJSON(*body)) return fail(msg{"bad_frame", {}}, lang(r));
  // Any refusal by the coordinator is reported as frame_too_small.
  if (Error e = ref ? coord_->SetRefROI(f) : coord_->SetROI(f)) return fail(msg{"frame_too_small", {}}, lang(r));
  // The frame saved is the one the coordinator now holds, not the request body.
  const ROI now = ref ? coord_->GetRefROI() : coord_->GetROI();
  (void)SaveROI(opt_.Dir / (ref ? "ref_roi.json" : "roi.json"), now);
  // A changed frame discards stored box poses.
  clearPoses();
  if (now.Whole()) {
    logf(ref ? "ref_off" : "frame_whole");
  } else {
    logf(ref ? "ref_set" : "frame_set");
  }
  return Answer().set("ok", true).response();
}

// ---- Table check

net::Response App::handleTable(const net::Request& r) {
  logf("table_checking");
  auto res = coord_->Calibrate();
  if (!res) {
    log_.append(msg{"table_error", {errMsg(res.error())}});
    return fail(errMsg(res.error()), lang(r));
  }
  const CalibrationPtr cal = *res;
  // Poses are cleared even when the check ends in status "error".
  clearPoses();
  Answer a;
  a.set("tilt_deg", cal->TiltAngleDeg).set("distance_mm", roundTenth(cal->PlaneD)).set("table_pct", cal->TableSharePct);
  // An "error" status still returns the measured tilt, distance and table share beside ok:false.
  if (cal->Status == "error") {
    msg m = codeMsg(cal->ErrorCode, cal->Message);
    a.set("ok", false).set("error", m.render(lang(r)));
    log_.append(msg{"table_fail", {m, cal->TiltAngleDeg}});
  } else {
    a.set("ok", true).set("warning", cal->Status == "warning");
    logf("table_ok", cal->TiltAngleDeg, cal->PlaneD);
  }
  return a.response();
}

// ---- Box calibration

net::Response App::handleBoxcal(const net::Request& r) {
  const std::string l = lang(r);
  auto body = readBody(r, kFrameBodyLimit);
  if (!body) return fail(msg{"incomplete", {}}, l);
  std::array<double, 3> sizes{};  // w, l, h
  int pose = 0;
  // Keys match case-insensitively, so "W" and "w" both fill the width; other keys are ignored, and
  // a wrong type answers incomplete.
  for (auto it = body->begin(); it != body->end(); ++it) {
    std::string key = it.key();
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
    Error e;
    if (key == "w") {
      e = json::Field(*body, it.key(), sizes[0]);
    } else if (key == "l") {
      e = json::Field(*body, it.key(), sizes[1]);
    } else if (key == "h") {
      e = json::Field(*body, it.key(), sizes[2]);
    } else if (key == "pose") {
      e = json::Field(*body, it.key(), pose);
    }
    if (e) return fail(msg{"incomplete", {}}, l);
  }
  // A missing pose stays 0 and counts as incomplete.
  if (pose != 1 && pose != 2) return fail(msg{"incomplete", {}}, l);
  for (double s : sizes) {
    // Each side must lie within 50 to 2000 mm; NaN fails because the test is negated.
    if (!(s >= 50 && s <= 2000)) return fail(msg{"box_size_range", {}}, l);
  }
  // Box calibration needs a table calibration first.
  if (!coord_->GetCalibration()) return fail(msg{"check_table", {}}, l);
  logf("box_start", sizesText(sizes[0], sizes[1], sizes[2]), pose);

  auto res = coord_->MeasureSteady();
  Error err;
  if (!res) {
    err = res.error();
  } else if ((*res)->Status != "ok") {
    err = dimension::NewError((*res)->ErrorCode, (*res)->Message);
  }
  if (err) {
    log_.append(msg{"box_pose_failed", {pose, errMsg(err)}});
    return fail(errMsg(err), l);
  }

  bool restarted = false;
  MeasurementPtr p1, p2;
  {
    std::lock_guard lk(mu_);
    // A box that differs from the last one discards stored poses; restarted is reported only when
    // a pose was actually discarded.
    const bool same = sameBox(box_, sizes);
    restarted = !same && (poses_[0] || poses_[1]);
    if (!same) poses_ = {};
    box_ = sizes;
    // Measuring the same pose again replaces the earlier result.
    poses_[pose - 1] = *res;
    p1 = poses_[0];
    p2 = poses_[1];
  }
  Answer a;
  a.set("ok", true).set("pose", pose).set("restarted", restarted);
  if (!p1 || !p2) {
    if (restarted) {
      logf("box_restarted", pose);
    } else {
      logf("box_stored", pose);
    }
    // need names the other pose: 3 - 1 = 2 and 3 - 2 = 1.
    return a.set("need", 3 - pose).response();
  }

  auto fit = dimension::FitBoxCorrection(p1.get(), p2.get(), sizes);
  if (!fit) {
    logf("measure_detail", fit.error().Message());
    {
      std::lock_guard lk(mu_);
      // A bad fit drops only pose 2, so the operator can redo it against the kept pose 1.
      poses_[1] = nullptr;
    }
    log_.append(msg{"box_failed", {msg{"box_bad_fit", {}}}});
    return fail(msg{"box_bad_fit", {}}, l);
  }
  if (Error e = coord_->SetBoxCorrection(*fit)) return fail(errMsg(e), l);
  if (CalibrationPtr cal = coord_->GetCalibration()) {
    // A failed save only logs; the answer still reports success.
    if (saveCalibration(*cal)) logf("cal_save_failed");
  }
  const auto& f = fit->Fit;
  logf("box_done", sizesText(f[0][0], f[0][1], f[0][2]), sizesText(f[1][0], f[1][1], f[1][2]));
  if (fit->ScaleAssumed) logf("box_scale_assumed");
  a.set("done", true).set("scale_assumed", fit->ScaleAssumed);
  a.with("fit_mm", [&](json::Writer& w) { writeFit(w, f); });
  return a.response();
}

// Writes the calibration fields plus a "saved" stamp into calibration.json, the file
// LoadSavedCalibration reads.
Error App::saveCalibration(const dimension::CalibrationResult& cal) {
  json::Writer w("  ");
  w.BeginObject();
  cal.WriteFields(w, false);
  w.Field("saved", savedStamp(clock_.Now()));
  w.EndObject();
  auto text = w.Finish();
  if (!text) return text.error();
  if (Error e = fs::MkdirAll(opt_.Dir)) return e;
  return fs::AtomicWrite(opt_.Dir / "calibration.json", *text, 0644);
}

// ---- Saved calibration, run and set-up

Error App::useSaved() {
  auto saved = LoadSavedCalibration(opt_.Dir / "calibration.json");
  if (!saved) return Errorf("no saved calibration");
  // The saved frames are applied and written to roi.json and ref_roi.json before SetCalibration,
  // so they stay in place even when that call fails.
  const ROI roi = saved->Cal.frame();
  const ROI ref = saved->Cal.refFrame();
  (void)coord_->SetROI(roi);
  (void)coord_->SetRefROI(ref);
  (void)SaveROI(opt_.Dir / "roi.json", roi);
  (void)SaveROI(opt_.Dir / "ref_roi.json", ref);
  if (Error e = coord_->SetCalibration(saved->Cal)) return e;
  logf("used_saved", saved->Saved);
  startRun();
  return {};
}

void App::startRun() {
  bool was = false;
  {
    std::lock_guard lk(mu_);
    was = mode_ == kModeRun;
    mode_ = kModeRun;
  }
  // run_started is logged only on the move into run mode.
  if (!was) logf("run_started", kRunEverySeconds);
  updateLive();
}

net::Response App::handleRun(const net::Request& r) {
  if (!coord_->GetCalibration()) return fail(msg{"err.not_calibrated", {}}, lang(r));
  startRun();
  return Answer().set("ok", true).response();
}

net::Response App::handleSetup() {
  {
    std::lock_guard lk(mu_);
    // Only run mode drops back to setup; idle stays idle, and poses are cleared either way.
    if (mode_ == kModeRun) mode_ = kModeSetup;
    poses_ = {};
  }
  updateLive();
  return Answer().set("ok", true).response();
}

net::Response App::handleUseSaved(const net::Request& r) {
  // no_saved means nothing loads; saved_unusable means useSaved, which loads the file again, then
  // failed.
  if (!LoadSavedCalibration(opt_.Dir / "calibration.json")) return fail(msg{"no_saved", {}}, lang(r));
  if (useSaved()) return fail(msg{"saved_unusable", {}}, lang(r));
  return Answer().set("ok", true).response();
}

// ---- Measurements

std::string App::showMeasurement(const MeasurementPtr& res, const CalibrationPtr& cal, const std::string& order,
                                 std::string_view l, const std::optional<std::string>& reply) {
  // The view is built before taking mu_.
  ViewParts view = measurementView(*res, cal.get());
  {
    std::lock_guard lk(mu_);
    snap_ = res;
    snapCal_ = cal;
    snapOrder_ = order;
    // An empty picture is kept as null, so /api/view answers 404 until a picture exists.
    snapView_ = view.picture.empty() ? nullptr : std::make_shared<const std::string>(std::move(view.picture));
  }
  Answer a;
  const bool ok = res->Status == "ok";
  a.set("ok", ok);
  if (view.rect) {
    a.with("rect", [&](json::Writer& w) {
      w.BeginArray();
      for (const auto& p : *view.rect) {
        w.BeginArray().Double(p[0]).Double(p[1]).EndArray();
      }
      w.EndArray();
    });
  } else {
    a.null("rect");
  }
  if (view.box) {
    a.with("box", [&](json::Writer& w) {
      w.BeginArray();
      for (const auto& p : *view.box) {
        w.BeginArray().Double(p[0]).Double(p[1]).Double(p[2]).EndArray();
      }
      w.EndArray();
    });
  } else {
    a.null("box");
  }
  a.set("w_px", res->CloudWidth).set("h_px", res->CloudHeight);
  if (cal) {
    a.with("plane", [&](json::Writer& w) {
      w.BeginArray().Double(cal->PlaneA).Double(cal->PlaneB).Double(cal->PlaneC).Double(cal->PlaneD).EndArray();
    });
  }
  if (!res->Detail.empty()) {
    std::string detail = res->Detail;
    // The exposure is appended to the detail only when positive.
    if (int e = coord_->Exposure(); e > 0) detail += fmt::format("; exposure {} µs", e);
    logf("measure_detail", detail);
  }
  if (!ok) {
    msg m = codeMsg(res->ErrorCode, res->Message);
    a.set("error", m.render(l));
    log_.append(msg{"measure_failed", {m}});
  } else {
    a.set("w", res->WidthMM).set("l", res->LengthMM).set("h", res->HeightMM);
    dimension::MatchedPreset p;
    const bool presetsOn = coord_->GetPresets().Enabled;
    // Presets are matched only when enabled; preset_none likewise appears only when they are
    // enabled and none matched.
    if (presetsOn) p = coord_->MatchPreset(res->WidthMM, res->LengthMM, res->HeightMM);
    if (p.Matched) {
      a.set("preset", p.Alias).set("pw", p.W).set("pl", p.L).set("ph", p.H);
      logf("measured_preset", res->WidthMM, res->LengthMM, res->HeightMM, p.Alias, p.W, p.L, p.H);
    } else {
      if (presetsOn) a.set("preset_none", true);
      logf("measured", res->WidthMM, res->LengthMM, res->HeightMM);
    }
  }
  // reply is already-encoded JSON and goes in unchanged.
  if (reply) a.raw("reply", *reply);
  return a.str();
}

net::Response App::handleMeasure(const net::Request& r) {
  const std::string l = lang(r);
  // TotalTimeMs covers only the TryBoxMeasure call, timed on the steady clock.
  const SteadyTime start = clock_.Steady();
  auto res = coord_->TryBoxMeasure();
  dimension::OrderMeta meta{.OrderNumber = "", .Delay = 0,
                            .TotalTimeMs = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Steady() - start)
                                               .count()};
  if (!res) {
    msg m = errMsg(res.error());
    log_.append(msg{"measure_failed", {m}});
    // A reply that cannot be marshalled becomes JSON null.
    auto reply = coord_->BoxMeasureReply(nullptr, &meta, res.error()).Marshal();
    Answer a;
    a.set("ok", false).set("error", m.render(l));
    a.raw("reply", reply ? *reply : "null");
    return a.response();
  }
  auto reply = coord_->BoxMeasureReply(res->Applied.get(), &meta, {}).Marshal();
  // The raw measurement is shown, while the reply is built from the applied result.
  const std::string body = showMeasurement(res->Raw, res->Cal, "", l, reply ? *reply : std::string("null"));
  return net::Response{200, "application/json", body + "\n", {}};
}

net::Response App::handleOrders() {
  return Answer().set("started", coord_->LastOrder().second).response();
}

net::Response App::handleOrdered(const net::Request& r) {
  const std::string l = lang(r);
  auto body = readBody(r, kOrderedBodyLimit);
  std::string order, errorCode, errorText;
  uint64_t after = 0;
  if (!body || json::Field(*body, "order", order) || json::Field(*body, "after", after) ||
      json::Field(*body, "error_code", errorCode) || json::Field(*body, "error", errorText)) {
    return fail(msg{"incomplete", {}}, l);
  }
  auto [last, started] = coord_->LastOrder();
  (void)started;
  // The stored result is shown only when it is newer than the caller's "after" sequence and
  // belongs to the same order; otherwise the caller's error code and text are reported.
  if (last.Res && last.Seq > after && last.Order == order) {
    const std::string rec = showMeasurement(last.Res, last.Cal, order, l, std::nullopt);
    auto [on, url] = coord_->GetWebhookConfig();
    // Webhook state is only logged here; the answer is the same either way.
    if (on && !url.empty()) {
      if (last.Res->Status != "ok") logf("webhook_not_measured");
    } else {
      logf("webhook_off");
    }
    return net::Response{200, "application/json", rec + "\n", {}};
  }
  msg m = codeMsg(errorCode, errorText);
  log_.append(msg{"measure_failed", {m}});
  return fail(m, l);
}

net::Response App::handleView() {
  std::shared_ptr<const std::string> view;
  {
    std::lock_guard lk(mu_);
    view = snapView_;
  }
  if (!view) return notFound();
  // The stored picture bytes are served as-is with no-store.
  return net::Response{200, "application/octet-stream", *view, {{"Cache-Control", "no-store"}}};
}

net::Response App::handleSave(const net::Request& r) {
  const std::string l = lang(r);
  MeasurementPtr res;
  CalibrationPtr cal;
  std::string order;
  {
    std::lock_guard lk(mu_);
    res = snap_;
    cal = snapCal_;
    order = snapOrder_;
  }
  if (!res) return fail(msg{"nothing_measured", {}}, l);
  // Without a save folder the request is refused before SaveMeasurement is called.
  if (coord_->GetSaveSettings().first.empty()) return fail(msg{"save_no_dir", {}}, l);
  auto path = coord_->SaveMeasurement(*res, cal.get(), order);
  if (!path) {
    logf("save_failed");
    return fail(msg{"save_failed", {}}, l);
  }
  logf("saved", *path);
  return Answer().set("ok", true).set("path", *path).response();
}

}  // namespace zenu::lidarui
