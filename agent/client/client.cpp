/*
 * Runs the client's session against the print server. Run loops forever: it waits for an API key,
 * initialises through connectAndInit with a doubling back-off, then hands over to runEventLoop
 * until a reconnect request, a 404 heartbeat or cancellation sends it back to the top. Ticker and
 * timer callbacks, TriggerReconnect and notifyNewJobs all set flags under evMu_ and wake evCv_, so
 * the loop waits on a single condition. Session fields under mu_ feed GetStatus, and side work
 * runs on tasks_, which Run and the destructor both wait for.
 */
#include "agent/client/client.h"

#include <algorithm>

#include "agent/applog/applog.h"
#include "agent/platform/hostname.h"
#include "base/http_client.h"
#include "base/json.h"
#include "base/log.h"
#include "base/ticker.h"

namespace zenu::client {

namespace {

using namespace std::chrono_literals;

// The session's timings.
constexpr Duration kNotConfiguredWait = 5s;   // between checks for an API key
// After each failed init the wait doubles: 1s, 2s, 4s, 8s, 16s, 32s, then 60s from then on,
// because 64s is capped.
constexpr Duration kInitBackoffStart = 1s;    // first wait after a failed init
constexpr Duration kInitBackoffMax = 60s;     // the wait doubles up to this
constexpr Duration kLightHeartbeat = 30s;     // light heartbeat and printer check
constexpr Duration kHeavyHeartbeat = 60s;     // heavy heartbeat
constexpr Duration kPollWSDown = 10s;         // HTTP poll while the cloud WebSocket is down
// The timer keeps firing while the WebSocket is up, so the poll is re-armed. The interval is read
// only at re-arm, so after the WebSocket drops it can take up to 30s before the 10s interval
// applies.
constexpr Duration kPollWSUp = 30s;           // poll timer while it is up (does nothing)

constexpr const char* kNotConfigured = "Not configured - waiting for API key";
constexpr const char* kConnected = "Connected";
// failStatus shows this in place of any other failure text while the account is disabled.
constexpr const char* kCompanyDisabled = "Company disabled — contact ZenuPrint support";

}  // namespace

// printer_ids is left out when the map is null or empty. ComputerID and the printer IDs are
// written as long long.
void Status::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("connected", Connected);
  w.Field("server_connected", ServerConnected);
  w.Field("server_url", ServerURL);
  w.Field("hostname", Hostname);
  w.Field("company_name", CompanyName);
  w.Field("computer_id", static_cast<long long>(ComputerID));
  if (PrinterIDs && !PrinterIDs->empty()) {
    w.Key("printer_ids").BeginObject();
    for (const auto& [name, id] : *PrinterIDs) w.Field(name, static_cast<long long>(id));
    w.EndObject();
  }
  w.Field("last_error", LastError);
  w.Field("last_job", LastJob);
  w.Field("version", Version);
  w.Field("account_disabled", AccountDisabled);
  w.EndObject();
}

// ---- Creation and setters.

Client::Client(Options opts)
    : hostname_(opts.hostname ? std::move(*opts.hostname) : platform::Hostname().value_or(std::string())),
      repo_(opts.repo ? std::move(opts.repo)
                      : NewHTTPServerRepository(http::Client(http::Client::Options{.timeout = kHTTPTimeout}))),
      clock_(opts.clock != nullptr ? opts.clock : &Clock::Real()),
      hooks_(std::move(opts.hooks)),
      account_(config::Get().AccountDisabled,
               [this](bool connected, const std::string& message) { setStatus(connected, message); }) {
  // Default readings are filled in only when the caller left a hook empty, so a caller can
  // substitute its own.
  if (!hooks_.collectStats) hooks_.collectStats = [] { return sysinfo::Collect(); };
  if (!hooks_.listPrinters) hooks_.listPrinters = [] { return printer::ListPrinters(); };
}

// Waiting here keeps tasks that capture this from outliving the members they use.
Client::~Client() { tasks_.Wait(); }

std::unique_ptr<Client> New() { return New(Options{}); }
std::unique_ptr<Client> New(Options opts) { return std::make_unique<Client>(std::move(opts)); }

// These are unlocked stores. Calling them after Run starts would race with the tasks that read
// them.
void Client::SetStatusCallback(std::function<void(bool, const std::string&)> cb) { onStatusChange_ = std::move(cb); }
void Client::SetWSStatusGetter(std::function<WSStatus()> getter) { wsStatusGetter_ = std::move(getter); }
void Client::SetScaleStatusGetter(std::function<ScaleStatus()> getter) { scaleStatusGetter_ = std::move(getter); }
void Client::SetScaleWeightPusher(std::function<void(bool)> pusher) { scaleWeightPusher_ = std::move(pusher); }
void Client::SetDimensionStatusGetter(std::function<DimensionStatus()> getter) {
  dimensionStatusGetter_ = std::move(getter);
}
void Client::SetForceUpdateCallback(std::function<void()> cb) { onForceUpdate_ = std::move(cb); }

// ---- Status.

void Client::setStatus(bool connected, const std::string& message) {
  {
    std::unique_lock lk(mu_);
    isConnected_ = connected;
    // A connected status clears the last error, and a failed one records its message.
    lastError_ = connected ? std::string() : message;
  }
  // The callback runs after mu_ is released, so it may call GetStatus without blocking on the lock
  // this thread holds.
  if (onStatusChange_) onStatusChange_(connected, message);
}

void Client::failStatus(const std::string& text) {
  setStatus(false, account_.IsAccountDisabled() ? std::string(kCompanyDisabled) : text);
}

void Client::setLastJob(const std::string& text) {
  std::unique_lock lk(mu_);
  lastJob_ = text;
}

int64_t Client::getComputerID() const {
  std::shared_lock lk(mu_);
  return computerID_;
}

// The shared lock lets readers run together. config::Get is called under mu_, which follows the
// header's lock order.
Status Client::GetStatus() const {
  std::shared_lock lk(mu_);
  Status s;
  s.Connected = isConnected_;
  s.ServerConnected = wsConnected_.load();
  s.ServerURL = config::Get().ServerURL;
  s.Hostname = hostname_;
  s.CompanyName = companyName_;
  s.ComputerID = computerID_;
  // Only the pointer is shared. A re-init installs a new map, so this snapshot's map stays
  // unchanged.
  s.PrinterIDs = printerIDs_;
  s.LastError = lastError_;
  s.LastJob = lastJob_;
  s.Version = ClientVersion;
  s.AccountDisabled = account_.IsAccountDisabled();
  return s;
}

// ---- Requests from other tasks.

void Client::TriggerReconnect() {
  std::lock_guard lk(evMu_);
  reconnectPending_ = true;
  evCv_.notify_all();
}

void Client::notifyNewJobs() {
  std::lock_guard lk(evMu_);
  wsNotifyPending_ = true;
  evCv_.notify_all();
}

// Returns true only on cancellation. A pending reconnect cuts the wait short and is consumed,
// giving false, just as a plain timeout does.
bool Client::sleepOrReconnect(const Context& ctx, Duration delay) {
  std::unique_lock lk(evMu_);
  WaitResult r = WaitUntil(lk, evCv_, ctx, *clock_, delay, [this] { return reconnectPending_; });
  if (r == WaitResult::Ready) reconnectPending_ = false;
  return r == WaitResult::Cancelled;
}

// ---- Scale traffic.

void Client::PushScaleEvent(const std::string& event, const std::string& scaleName) {
  config::Config cfg = config::Get();
  // Scale traffic is dropped silently until the client is configured, and while the account is
  // disabled.
  if (cfg.ServerURL.empty() || cfg.APIKey.empty() || account_.IsAccountDisabled()) return;
  if (Error err = repo_->PushScaleEvent(cfg, hostname_, event, scaleName)) {
    applog::Error("Scale event push failed: {}", err);
  }
}

void Client::PushScaleWeight(double weightKg, const std::string& status, const std::string& unit,
                             const std::string& raw) {
  config::Config cfg = config::Get();
  if (cfg.ServerURL.empty() || cfg.APIKey.empty() || account_.IsAccountDisabled()) return;
  // The next weight follows shortly; a lost one is not worth a line.
  (void)repo_->PushScaleWeight(cfg, hostname_, weightKg, status, unit, raw);
}

// ---- Remote log.

void writeLocalLog(const std::string& level, std::string_view message) {
  if (level == "warn") {
    applog::Warn(message);
  } else if (level == "error") {
    applog::Error(message);
  } else {
    applog::Info(message);
  }
}

void Client::sendLog(const std::string& level, const std::string& message,
                     const std::map<std::string, std::string>& context, const config::Config& cfg) {
  writeLocalLog(level, message);
  if (reserveLogSlot()) sendReservedLog(level, message, context, cfg);
}

// At most five remote sends run at once.
bool Client::reserveLogSlot() {
  // Remote lines are a courtesy: with every slot busy the line is dropped
  // rather than queued behind a slow server.
  return !account_.IsAccountDisabled() && logSemaphore_.try_acquire();
}

// Must follow a reserveLogSlot that returned true, because it releases the slot that call took.
void Client::sendReservedLog(const std::string& level, const std::string& message,
                             const std::map<std::string, std::string>& context, const config::Config& cfg) {
  (void)repo_->SendLog(cfg, hostname_, level, message, context);
  logSemaphore_.release();
}

// ---- Main loop.

void Client::Run(const Context& ctx) {
  // The back-off persists across iterations. connectAndInit resets it on success and doubles it
  // after each failed wait.
  Duration backoff = kInitBackoffStart;
  for (;;) {
    if (ctx.Done()) {
      applog::Info("Client loop shutting down");
      break;
    }
    // Config is re-read on every pass, so a changed key or URL takes effect at the next init.
    config::Config cfg = config::Get();
    if (cfg.APIKey.empty()) {
      setStatus(false, kNotConfigured);
      if (sleepOrReconnect(ctx, kNotConfiguredWait)) break;
      continue;
    }
    // The WebSocket loop starts once, as soon as a key exists, even before any init succeeds.
    if (!wsLoopStarted_) {
      wsLoopStarted_ = true;
      if (hooks_.wsLoop) tasks_.Go("cloud WebSocket", [this, ctx] { hooks_.wsLoop(ctx); });
    }
    // A failed init has already waited out its back-off inside connectAndInit.
    if (Error err = connectAndInit(ctx, backoff, cfg)) {
      if (ctx.Done()) break;
      continue;
    }
    if (!firstInitDone_) {
      firstInitDone_ = true;
      // The reconcile receives the config of the first successful init.
      if (hooks_.reconcileOutbox) tasks_.Go("job reconcile", [this, cfg] { hooks_.reconcileOutbox(cfg); });
      if (hooks_.outboxFlusherLoop) tasks_.Go("outbox flusher", [this, ctx] { hooks_.outboxFlusherLoop(ctx); });
    }
    // Returns on reconnect, on a 404 heartbeat or on cancellation. The top of the loop then
    // re-inits or exits.
    runEventLoop(ctx, initialPrinterSync(cfg), cfg);
  }
  // Run returns only after every task it started has ended.
  tasks_.Wait();
}

Error Client::connectAndInit(const Context& ctx, Duration& backoff, const config::Config& cfg) {
  Error err = initClient(cfg);
  if (!err) {
    backoff = kInitBackoffStart;
    setStatus(true, kConnected);
    return {};
  }
  applog::Error("Server init failed: {}", err);
  std::string line = fmt::format("Init failed: {}", err);
  failStatus(line);
  // The remote log runs on its own task so a slow server cannot delay the back-off. It copies line
  // and cfg.
  tasks_.Go("init failure log", [this, line, cfg] { sendLog("error", line, {}, cfg); });
  // On cancellation, returns without doubling.
  if (sleepOrReconnect(ctx, backoff)) return err;
  // Example: a reconnect request 2s into an 8s wait ends the wait early, yet the back-off still
  // becomes 16s.
  backoff = std::min(backoff * 2, kInitBackoffMax);
  return err;
}

Error Client::initClient(const config::Config& cfg) {
  auto resp = repo_->FetchInitData(cfg, hostname_, ClientVersion);
  // Every reply, including a failure, is reported so the disabled-account state tracks the server.
  account_.observeServerReply(resp ? Error() : resp.error());
  if (!resp) return resp.error();
  {
    // A reply without a value keeps the one an earlier init gave.
    std::unique_lock lk(mu_);
    if (!resp->CompanyName.empty()) companyName_ = resp->CompanyName;
    if (resp->ComputerID != 0) computerID_ = resp->ComputerID;
    // Installs a new immutable map, leaving older Status snapshots on their own copy.
    if (resp->PrinterIDs) printerIDs_ = std::make_shared<const PrinterIDMap>(std::move(*resp->PrinterIDs));
  }
  if (resp->ForceUpdate && onForceUpdate_) {
    log::Print("⬆️ Server requested force update!");
    // The update callback runs on a task, so init is not held up.
    tasks_.Go("force update", onForceUpdate_);
  }
  if (scaleWeightPusher_) scaleWeightPusher_(resp->ScaleListening);
  // Commands from init are started inline here.
  if (!resp->Commands.empty() && hooks_.executeCommands) hooks_.executeCommands(resp->Commands, cfg);
  applog::Info("Connected to server — company: {} (computerID: {})", resp->CompanyName, resp->ComputerID);
  return {};
}

// ---- Event loop.

Duration Client::currentPollInterval() const { return wsConnected_.load() ? kPollWSUp : kPollWSDown; }

// Ticker and timer callbacks only set flags. Each wake handles one event, picked in the order
// reconnect, light, heavy, job notify, poll.
void Client::runEventLoop(const Context& ctx, std::vector<printer::Printer> known, const config::Config& cfg) {
  // Ticks fold like a ticker's one-slot channel: a tick that arrives while
  // the last one is still pending is absorbed.
  struct Due {
    bool light = false;
    bool heavy = false;
    bool poll = false;
  } due;
  // mark runs on the ticker and timer callbacks and captures due by reference.
  auto mark = [this, &due](bool Due::*which) {
    std::lock_guard lk(evMu_);
    due.*which = true;
    evCv_.notify_all();
  };
  // Declared after `due`, so they are stopped before it goes.
  Ticker light(*clock_, kLightHeartbeat, [mark] { mark(&Due::light); });
  Ticker heavy(*clock_, kHeavyHeartbeat, [mark] { mark(&Due::heavy); });
  // The poll timer is one-shot and is re-armed after each poll with the interval current at that
  // moment.
  std::unique_ptr<Timer> poll = clock_->AfterFunc(currentPollInterval(), [mark] { mark(&Due::poll); });
  // On any return this stops whichever timer poll holds at that time.
  struct StopPoll {
    std::unique_ptr<Timer>& t;
    ~StopPoll() { t->Stop(); }
  } stopPoll{poll};

  enum class Event { Done, Reconnect, Light, Heavy, WSNotify, Poll };
  // Example: 30s after init the light tick runs the light heartbeat and the printer check, then
  // the heavy heartbeat also runs because of this flag.
  bool heavyDue = true;  // the first event of each run brings a heavy heartbeat
  for (;;) {
    Event ev = Event::Done;
    if (!ctx.Done()) {
      std::unique_lock lk(evMu_);
      // With no timeout, the wait ends only when the predicate holds or the context is cancelled.
      // Cancellation leaves ev at Done.
      WaitResult r = WaitUntil(lk, evCv_, ctx, *clock_, std::nullopt, [&] {
        return reconnectPending_ || due.light || due.heavy || wsNotifyPending_ || due.poll;
      });
      if (r == WaitResult::Ready) {
        if (std::exchange(reconnectPending_, false)) {
          ev = Event::Reconnect;
        } else if (std::exchange(due.light, false)) {
          ev = Event::Light;
        } else if (std::exchange(due.heavy, false)) {
          ev = Event::Heavy;
        } else if (std::exchange(wsNotifyPending_, false)) {
          ev = Event::WSNotify;
        } else {
          due.poll = false;
          ev = Event::Poll;
        }
      }
    }
    switch (ev) {
      case Event::Done:
        applog::Info("Client loop shutting down");
        return;
      case Event::Reconnect:
        // The pending flag is already cleared. Returning lets Run re-initialise.
        return;
      case Event::Light:
        if (checkHeartbeat(&Client::heartbeatLight, "Light", cfg)) return;
        checkPrinterChanges(known, cfg);
        break;
      case Event::Heavy:
        // Heavy only sets the flag, so the heavy heartbeat always runs in one place, after the
        // switch.
        heavyDue = true;
        break;
      case Event::WSNotify:
        if (hooks_.pollJobs) {
          if (Error err = hooks_.pollJobs(cfg)) applog::Error("Poll jobs error: {}", err);
        }
        break;
      case Event::Poll:
        handleFallbackPoll(cfg);
        // The old timer is stopped before it is replaced.
        poll->Stop();
        poll = clock_->AfterFunc(currentPollInterval(), [mark] { mark(&Due::poll); });
        break;
    }
    if (heavyDue) {
      heavyDue = false;
      if (checkHeartbeat(&Client::heartbeatHeavy, "Heavy", cfg)) return;
    }
  }
}

// The member pointer selects the light or heavy heartbeat. Other errors mark the status failed but
// keep the loop running.
bool Client::checkHeartbeat(Error (Client::*heartbeat)(const config::Config&), std::string_view name,
                            const config::Config& cfg) {
  Error err = (this->*heartbeat)(cfg);
  if (!err) {
    setStatus(true, kConnected);
    return false;
  }
  if (isNotFound(err)) {
    applog::Warn("{} heartbeat 404 — re-initialising", name);
    return true;
  }
  applog::Warn("{} heartbeat failed: {}", name, err);
  failStatus(fmt::format("Heartbeat failed: {}", err));
  return false;
}

void Client::handleFallbackPoll(const config::Config& cfg) {
  // The HTTP fallback is skipped while the WebSocket is up or the account is disabled.
  if (wsConnected_.load() || account_.IsAccountDisabled()) return;
  if (hooks_.pollJobs) {
    if (Error err = hooks_.pollJobs(cfg)) {
      applog::Error("Poll jobs error: {}", err);
      // Only a job-poll failure changes the status. A command-poll failure is only logged.
      setStatus(false, fmt::format("Polling failed: {}", err));
    }
  }
  if (Error err = pollCommands(cfg)) applog::Error("Poll commands error: {}", err);
}

Error Client::pollCommands(const config::Config& cfg) {
  int64_t id = getComputerID();
  // ID 0 means no init has supplied a computer ID yet.
  if (id == 0) return {};
  auto cmds = repo_->FetchCommands(cfg, id);
  if (!cmds) return cmds.error();
  if (!cmds->empty() && hooks_.executeCommands) {
    // The command list is moved into the task, and cfg is copied.
    tasks_.Go("remote commands", [this, list = std::move(*cmds), cfg] { hooks_.executeCommands(list, cfg); });
  }
  return {};
}

}  // namespace zenu::client
