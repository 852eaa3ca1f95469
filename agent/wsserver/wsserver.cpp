#include "agent/wsserver/wsserver.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <system_error>
#include <thread>

#include "agent/wsserver/raw_json.h"
#include "base/base64.h"
#include "base/format.h"
#include "base/json.h"
#include "base/json_value.h"
#include "base/log.h"
#include "base/net/server.h"
#include "base/task_group.h"
#include "base/timefmt.h"

namespace zenu::wsserver {

namespace {

constexpr size_t kMaxLogs = 200;
constexpr auto kPingPeriod = std::chrono::seconds(30);
constexpr auto kPongWait = std::chrono::seconds(60);
constexpr auto kWriteWait = std::chrono::seconds(10);
constexpr auto kHandshakeLimit = std::chrono::seconds(30);
constexpr size_t kMaxMessageBytes = 64u << 20;
// Bytes read ahead of a connection's handler: past them the sender waits in TCP.
constexpr size_t kReadAhead = 1u << 20;
// Bytes waiting unsent to one peer; a peer that falls further behind is dropped.
constexpr size_t kMaxQueuedBytes = kMaxMessageBytes;
// This server takes no request body (the health probe and the upgrade).
constexpr size_t kMaxBodyBytes = 4096;

std::string joinLabels(const std::vector<std::string>& labels) { return fmt::format("{}", fmt::join(labels, ", ")); }

std::atomic<uint64_t> serverSeq{0};

// The ring of the last log lines. Shared with the box-measure tasks, which may
// outlive the server when their task group is not the server's own.
class LogRing {
 public:
  explicit LogRing(Clock& clock) : clock_(clock) {}
  void Add(std::string_view msg) {
    {
      std::unique_lock lk(mu_);
      lines_.push_back(fmt::format("[{}] {}", FormatClockMillis(ToGMT7(clock_.Now())), msg));
      if (lines_.size() > kMaxLogs) lines_.erase(lines_.begin(), lines_.begin() + (lines_.size() - kMaxLogs));
    }
    log::Printf("[WS] {}", msg);
  }
  std::vector<std::string> Lines() const {
    std::shared_lock lk(mu_);
    return lines_;
  }

 private:
  Clock& clock_;
  mutable std::shared_mutex mu_;
  std::vector<std::string> lines_;
};

// Threads for message handling: an idle one takes the next job, and when
// every thread is busy another one starts, so a handler that blocks (a print
// that hangs) holds only its own connection. Up to keepIdle threads stay for
// later jobs; the rest end once idle.
class HandlerThreads {
 public:
  explicit HandlerThreads(size_t keepIdle) : keepIdle_(keepIdle) {}
  ~HandlerThreads() { Join(); }
  HandlerThreads(const HandlerThreads&) = delete;
  HandlerThreads& operator=(const HandlerThreads&) = delete;

  // Queues fn; an error when no thread could take it (stopping, or a thread
  // could not start), and fn then never runs.
  Error Run(std::function<void()> fn) {
    std::list<std::thread> ended;
    Error err;
    {
      std::lock_guard lk(mu_);
      ended.swap(ended_);
      if (stopping_) {
        err = Error::New("message handling has stopped");
      } else {
        jobs_.push_back(std::move(fn));
        if (idle_ >= jobs_.size()) {
          cv_.notify_one();
        } else {
          try {
            threads_.emplace_back();
            auto it = std::prev(threads_.end());
            *it = std::thread([this, it] { loop(it); });
          } catch (const std::system_error& e) {
            threads_.pop_back();
            jobs_.pop_back();
            err = Errorf("start a handler thread: {}", e.what());
          }
        }
      }
    }
    for (auto& t : ended) t.join();
    return err;
  }

  // Lets the queued jobs finish and joins every thread; later Runs fail.
  void Join() {
    std::list<std::thread> all;
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
      cv_.notify_all();
    }
    for (;;) {
      {
        std::lock_guard lk(mu_);
        all.splice(all.end(), ended_);
        all.splice(all.end(), threads_);
        if (all.empty()) return;
      }
      for (auto& t : all) {
        if (t.joinable()) t.join();
      }
      all.clear();
    }
  }

 private:
  void loop(std::list<std::thread>::iterator self) {
    std::unique_lock lk(mu_);
    for (;;) {
      if (!jobs_.empty()) {
        auto fn = std::move(jobs_.front());
        jobs_.pop_front();
        lk.unlock();
        RunGuarded("websocket handler", fn);
        fn = nullptr;
        lk.lock();
        continue;
      }
      if (stopping_ || idle_ >= keepIdle_) break;
      idle_++;
      cv_.wait(lk, [&] { return stopping_ || !jobs_.empty(); });
      idle_--;
    }
    // Joined by a later Run or by Join; threads_ holds no iterator to it once
    // Join has taken the list.
    for (auto it = threads_.begin(); it != threads_.end(); ++it) {
      if (it == self) {
        ended_.splice(ended_.end(), threads_, it);
        break;
      }
    }
  }

  const size_t keepIdle_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::list<std::thread> threads_;  // running
  std::list<std::thread> ended_;    // done, to be joined
  size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace

// One open connection.
class Conn {
 public:
  Conn(uint64_t s, std::shared_ptr<net::WsConn> w, uint64_t i, std::string a)
      : server(s), ws(std::move(w)), id(i), addr(std::move(a)) {}

  const uint64_t server;  // the serial number of the server it belongs to
  const std::shared_ptr<net::WsConn> ws;
  const uint64_t id;
  const std::string addr;
  std::string name;                 // under clientsMu
  std::atomic<bool> failed{false};  // handling threw: close reason stays "connection closed"

  // Its messages, handled one at a time in arrival order; under mu.
  std::mutex mu;
  std::deque<std::string> pending;
  bool running = false;  // a handler thread works for it

  std::atomic<bool> closing{false};  // it has ended: nothing more is handled, no set takes it
  // The release and the end of the message in hand; the last logs DISCONNECT.
  std::atomic<int> closeSteps{2};
  std::string closeLabel, closeReason;  // written by the release, before its step
};

namespace {

using ConnPtr = std::shared_ptr<Conn>;

// A set of subscribers. reportMu serialises each change with the report of
// its new size, so counts reach the callback in the order of the changes.
struct SubSet {
  std::mutex reportMu;
  mutable std::shared_mutex mu;
  std::map<uint64_t, ConnPtr> members;
  // Set by Stop: clients it aborts may still be leaving on other threads,
  // and a stop does not report the sets emptying one client at a time.
  bool closed = false;
};

// A callback read and written atomically.
template <class F>
class AtomicFunc {
 public:
  void Store(F f) {
    std::lock_guard lk(mu_);
    f_ = std::move(f);
  }
  F Load() const {
    std::lock_guard lk(mu_);
    return f_;
  }

 private:
  mutable std::mutex mu_;
  F f_;
};

}  // namespace

class Server::Impl {
 public:
  Impl(int port, Options o)
      : port_(port),
        opts_(std::move(o)),
        clock_(opts_.clock != nullptr ? *opts_.clock : Clock::Real()),
        logs_(std::make_shared<LogRing>(clock_)),
        origins_(opts_.ServerURL, opts_.AllowedOrigins),
        handlers_(opts_.workers) {
    if (!opts_.Print) opts_.Print = printer::Print;
    if (!opts_.ListPrinters) opts_.ListPrinters = printer::ListPrinters;
    tasks_ = opts_.tasks != nullptr ? opts_.tasks : &ownTasks_;
    net::Options no;
    no.address = "127.0.0.1";
    no.port = static_cast<uint16_t>(port);
    no.workers = opts_.workers;
    no.handshakeTimeout = kHandshakeLimit;
    no.maxMessageBytes = kMaxMessageBytes;
    no.maxBodyBytes = kMaxBodyBytes;
    no.maxQueuedBytes = kMaxQueuedBytes;
    no.pongTimeout = kPongWait;
    no.writeTimeout = kWriteWait;
    no.clock = &clock_;
    net_ = std::make_unique<net::Server>(no);
    net_->Handle("/health", [this](const net::Request&) { return health(); });
    net_->SetGuard([this](const net::Request& r) { return guard(r); });
    net_->SetWebSocket(
        [this](std::shared_ptr<net::WsConn> ws, const net::Request&) { return onOpen(std::move(ws)); },
        [this](const net::Request&, const Error& e) { AddLog(fmt::format("Upgrade error: {}", e)); });
  }

  ~Impl() {
    Stop();
    stopPinging();
    handlers_.Join();  // the messages being handled finish; nothing queued runs
    net_.reset();      // joins the I/O threads
    ownTasks_.Wait();
  }

  // ------------------------------------------------------------ lifecycle

  Error Start() {
    {
      std::unique_lock lk(mu_);
      if (running_ || stopped_) return {};
      running_ = true;
      healthOK_ = true;
      if (Error e = net_->Listen()) {
        running_ = false;
        healthOK_ = false;
        return e;
      }
      listening_ = true;
    }
    AddLog(fmt::format("Server starting on ws://localhost:{}", port_));
    schedulePing();
    Error e = net_->Serve();
    std::unique_lock lk(mu_);
    if (e && !stopped_) {
      running_ = false;
      healthOK_ = false;
      return e;
    }
    return {};
  }

  Error Stop() {
    stopPinging();
    std::unique_lock lk(mu_);
    stopped_ = true;
    if (!running_) return {};
    running_ = false;
    healthOK_ = false;
    // The sets close before the clients are aborted, so no aborted client
    // reports its leaving.
    closeSet(scaleSubs_, nullptr);
    closeSet(dimensionSubs_, nullptr);
    closeSet(boxLiveSubs_, [this](int n) {
      if (auto cb = onBoxLiveSubChange_.Load()) cb(n);
    });
    {
      std::unique_lock cl(clientsMu_);
      for (auto& [_, c] : clients_) c->ws->Abort();
      clients_.clear();
    }
    if (listening_) {
      AddLog("Server stopping...");
      return net_->Close();
    }
    return {};
  }

  bool IsRunning() const {
    std::shared_lock lk(mu_);
    return running_;
  }
  bool IsHealthy() const {
    std::shared_lock lk(mu_);
    return healthOK_;
  }
  int ConnectionCount() const {
    std::shared_lock lk(clientsMu_);
    return static_cast<int>(clients_.size());
  }
  uint16_t BoundPort() const { return net_->BoundPort(); }

  // ------------------------------------------------------------------ log

  void AddLog(std::string_view msg) { logs_->Add(msg); }
  std::vector<std::string> GetLogs() const { return logs_->Lines(); }

  // ----------------------------------------------------------- broadcasts

  void Broadcast(std::string_view type, std::string_view cmd, std::string_view payload) {
    auto data = encode(type, cmd, payload);
    if (!data) return;
    std::shared_lock lk(clientsMu_);
    for (auto& [_, c] : clients_) {
      if (Error e = c->ws->SendText(data)) log::Printf("Broadcast error: {}", e);
    }
  }

  void BroadcastSet(SubSet& set, std::string_view what, std::string_view type, std::string_view cmd,
                    std::string_view payload) {
    auto data = encode(type, cmd, payload);
    if (!data) return;
    std::shared_lock lk(set.mu);
    for (auto& [_, c] : set.members) {
      if (Error e = c->ws->SendText(data)) log::Printf("{} broadcast error: {}", what, e);
    }
  }

  void SendToConn(const ConnHandle& h, std::string_view type, std::string_view payload) {
    ConnPtr c = h.lock();
    if (!c || c->server != serial_) return;
    sendResponse(c, type, "", payload);
  }

  AtomicFunc<SubChangeFunc> onScaleSubChange_;
  AtomicFunc<BoxMeasureFunc> onBoxMeasure_;
  AtomicFunc<SubChangeFunc> onBoxLiveSubChange_;
  SubSet scaleSubs_, dimensionSubs_, boxLiveSubs_;

 private:
  static std::shared_ptr<const std::string> encode(std::string_view type, std::string_view cmd,
                                                   std::string_view payload) {
    auto text = Message{std::string(type), std::string(cmd), std::string(payload)}.Encode();
    if (!text) return nullptr;
    return std::make_shared<const std::string>(std::move(*text));
  }

  // Empties and closes set; report(0) runs only when it had members.
  static void closeSet(SubSet& set, const std::function<void(int)>& report) {
    std::lock_guard r(set.reportMu);
    bool had;
    {
      std::unique_lock lk(set.mu);
      had = !set.members.empty();
      set.members.clear();
      set.closed = true;
    }
    if (had && report) report(0);
  }

  // ------------------------------------------------------------------ HTTP

  net::Response health() {
    net::Response r;
    r.contentType = "application/json";
    json::Writer w;
    w.BeginObject().Field("connections", ConnectionCount()).Field("status", "ok").EndObject();
    r.body = w.str() + "\n";
    return r;
  }

  std::optional<net::Response> guard(const net::Request& r) {
    auto refuse = [] {
      net::Response resp;
      resp.status = 403;
      resp.body = "Forbidden\n";
      return resp;
    };
    std::string_view host = r.Header("Host").value_or("");
    if (!net::IsLoopbackHost(host)) {
      AddLog(fmt::format("Request refused: Host {} is not this computer", Quote(host)));
      return refuse();
    }
    if (r.path == "/health") return std::nullopt;
    if (auto origin = r.Header("Origin"); origin && !origins_.Allowed(*origin)) {
      AddLog(fmt::format("Upgrade refused: Origin {} is not allowed (add it to ws_allowed_origins)",
                         Quote(*origin)));
      return refuse();
    }
    return std::nullopt;
  }

  // ----------------------------------------------------------- connections

  class Events final : public net::WsEvents {
   public:
    Events(Impl* s, ConnPtr c) : s_(s), c_(std::move(c)) {}
    void OnMessage(std::string data, bool) override { s_->received(c_, std::move(data)); }
    void OnClose(const net::CloseInfo& info) override { s_->closed(c_, info); }

   private:
    Impl* s_;
    ConnPtr c_;
  };

  std::shared_ptr<net::WsEvents> onOpen(std::shared_ptr<net::WsConn> ws) {
    std::string label;
    ConnPtr c;
    {
      std::unique_lock lk(clientsMu_);
      connSeq_++;
      std::string addr = ws->RemoteAddr();
      ws->SetReadAhead(kReadAhead);
      c = std::make_shared<Conn>(serial_, std::move(ws), connSeq_, std::move(addr));
      clients_.emplace(c->id, c);
      label = labelLocked(*c);
    }
    AddLog(fmt::format("● CONNECT  {} — total now {}", label, ConnectionCount()));
    return std::make_shared<Events>(this, c);
  }

  // A message has been read: it waits behind the ones before it, and a
  // handler thread starts on them when none works for this connection.
  void received(const ConnPtr& c, std::string data) {
    {
      std::lock_guard lk(c->mu);
      if (c->closing) return;
      c->pending.push_back(std::move(data));
      if (c->running) return;
      c->running = true;
    }
    if (Error e = handlers_.Run([this, c] { drain(c); })) {
      log::Printf("WebSocket message handling unavailable: {}", e);
      {
        std::lock_guard lk(c->mu);
        c->running = false;
        c->pending.clear();
      }
      c->ws->Abort();
    }
  }

  // The connection has ended: what waits is dropped, and once the message in
  // hand (if any) is handled the connection is cleaned up, so DISCONNECT
  // comes after that message's lines.
  void closed(const ConnPtr& c, const net::CloseInfo& info) {
    bool busy;
    {
      std::lock_guard lk(c->mu);
      c->closing = true;
      c->pending.clear();
      busy = c->running;
      c->running = true;
    }
    // Its subscriptions end now, also while its handler still runs. The
    // subscriber callbacks may take a while: not on the I/O thread when avoidable.
    auto job = [this, c, info, busy] {
      release(c, info);
      closeStep(c);
      if (!busy) closeStep(c);
    };
    if (handlers_.Run(job)) job();
  }

  void closeStep(const ConnPtr& c) {
    if (--c->closeSteps != 0) return;
    AddLog(fmt::format("○ DISCONNECT  {} — {} — total now {}", c->closeLabel, c->closeReason, ConnectionCount()));
  }

  // Handles c's messages in order until none waits or it has closed.
  void drain(const ConnPtr& c) {
    for (;;) {
      std::string msg;
      {
        std::unique_lock lk(c->mu);
        if (c->closing) {
          lk.unlock();
          closeStep(c);
          return;
        }
        if (c->pending.empty()) {
          c->running = false;
          return;
        }
        msg = std::move(c->pending.front());
        c->pending.pop_front();
      }
      handleGuarded(c, msg);
      c->ws->Handled(msg.size());
    }
  }

  static std::string labelLocked(const Conn& c) {
    if (!c.name.empty()) return fmt::format("{}(#{})", EscapeControl(c.name), c.id);
    return fmt::format("#{} {}", c.id, c.addr.empty() ? "unknown" : c.addr);
  }
  std::string label(const Conn& c) const {
    std::shared_lock lk(clientsMu_);
    return labelLocked(c);
  }

  void release(const ConnPtr& c, const net::CloseInfo& info) {
    std::string reason = "connection closed";
    std::string lbl = label(*c);
    if (!c->failed) {
      if ((info.closeFrame && info.code != 1001 && info.code != 1006) || info.localFailure) {
        reason = fmt::format("read error: {}", info.text);
        AddLog(fmt::format("✖ READ ERROR  {} — {}", lbl, info.text));
      } else if (info.timedOut) {
        reason = "no pong within timeout (peer unresponsive)";
      } else {
        reason = "peer closed connection";
      }
    }
    {
      std::unique_lock lk(clientsMu_);
      lbl = labelLocked(*c);
      clients_.erase(c->id);
    }
    leave(scaleSubs_, c, [this](int n) {
      if (auto cb = onScaleSubChange_.Load()) cb(n);
    });
    leave(dimensionSubs_, c, nullptr);
    leave(boxLiveSubs_, c, [this](int n) {
      AddLog(fmt::format("boxmeasure_live subscribers: {}", n));
      if (auto cb = onBoxLiveSubChange_.Load()) cb(n);
    });
    c->ws->Abort();
    c->closeLabel = std::move(lbl);
    c->closeReason = std::move(reason);
  }

  // Removes c from set; report(new size) runs only when it was a member.
  static void leave(SubSet& set, const ConnPtr& c, const std::function<void(int)>& report) {
    std::lock_guard r(set.reportMu);
    int n;
    {
      std::unique_lock lk(set.mu);
      if (set.closed || set.members.erase(c->id) == 0) return;
      n = static_cast<int>(set.members.size());
    }
    if (report) report(n);
  }

  // --------------------------------------------------------------- pinging

  // A ticker. Each pass runs on the clock's thread: it only queues pings, and
  // it must not wait for a worker, which a long print may hold.
  void schedulePing() {
    std::lock_guard lk(pingMu_);
    if (!pingStopped_) schedulePingLocked();
  }
  void schedulePingLocked() { pingTimer_ = clock_.AfterFunc(kPingPeriod, [this] { onPingTick(); }); }

  void onPingTick() {
    {
      std::lock_guard lk(pingMu_);
      if (pingStopped_) return;
      pingActive_ = true;
      schedulePingLocked();
    }
    pingClients();
    std::lock_guard lk(pingMu_);
    pingActive_ = false;
    pingDone_.notify_all();
  }

  // Called with no lock of the server held: waits for a pass in progress.
  void stopPinging() {
    std::unique_ptr<Timer> t;
    {
      std::unique_lock lk(pingMu_);
      pingStopped_ = true;
      t = std::move(pingTimer_);
      pingDone_.wait(lk, [&] { return !pingActive_; });
    }
    if (t) t->Stop();
  }

  void pingClients() {
    if (!IsRunning()) return;
    {
      std::shared_lock lk(clientsMu_);
      for (auto& [_, c] : clients_) {
        if (Error e = c->ws->Ping()) log::Printf("Ping error: {}", e);
      }
    }
    std::unique_lock lk(mu_);
    if (running_) healthOK_ = true;
  }

  // -------------------------------------------------------------- messages

  void handleGuarded(const ConnPtr& c, const std::string& raw) {
    try {
      handleMessage(c, raw);
    } catch (const std::exception& e) {
      failConn(c, e.what());
    } catch (...) {
      failConn(c, "unknown exception");
    }
  }

  void failConn(const ConnPtr& c, std::string_view what) {
    log::Printf("PANIC in websocket message handling recovered: {}", what);
    c->failed = true;
    c->ws->Abort();
  }

  void handleMessage(const ConnPtr& c, const std::string& raw) {
    std::string lbl = label(*c);
    auto parsed = ParseMessage(raw);
    if (!parsed) {
      AddLog(fmt::format("◀ IN  {}  ✖ invalid JSON: {}", lbl, Preview(raw)));
      sendError(c, "Invalid message format");
      return;
    }
    Message& m = *parsed;
    AddLog(fmt::format("◀ IN  {}  {}", lbl, MsgSummary(m, raw)));
    bool legacy = m.Type.empty() && !m.Cmd.empty();
    std::string type = legacy ? m.Cmd : m.Type;

    if (type == "ping") {
      if (legacy) {
        AddLog("   ↳ legacy ping → relaying to peers (waiting for a ping/reply)");
        broadcastRaw(c, raw);
      } else {
        AddLog("   ↳ envelope ping → answering pong locally");
        sendResponse(c, "pong", "", "");
      }
    } else if (type == "print") {
      handlePrint(c, m);
    } else if (type == "status") {
      json::Writer w;
      w.BeginObject().Field("status", "connected").Key("printers");
      writeNames(w);
      w.Field("connections", ConnectionCount()).EndObject();
      sendResponse(c, "status", "", w.str());
    } else if (type == "set-name") {
      handleSetName(c, raw);
    } else if (type == "print-zpl") {
      handlePrintZPL(c, raw);
    } else if (type == "boxmeasure") {
      handleBoxMeasure(c, raw);
    } else if (type == "ping/server") {
      json::Writer w;
      w.BeginObject().Field("cmd", "pong/server").EndObject();
      sendRawJSON(c, w.str());
    } else if (type == "scale_status") {
      sendResponse(c, "scale_status", "", "");
    } else if (type == "subscribe_scale" || type == "unsubscribe_scale") {
      bool join = type == "subscribe_scale";
      change(scaleSubs_, c, join, [&](int n, bool) {
        AddLog(fmt::format("Scale subscriber {}. Total: {}", join ? "added" : "removed", n));
        if (auto cb = onScaleSubChange_.Load()) cb(n);
      });
      sendResponse(c, type + "_ok", "", "");
    } else if (type == "subscribe_dimension" || type == "unsubscribe_dimension") {
      bool join = type == "subscribe_dimension";
      change(dimensionSubs_, c, join, [&](int n, bool) {
        AddLog(fmt::format("Dimension subscriber {}. Total: {}", join ? "added" : "removed", n));
      });
      sendResponse(c, type + "_ok", "", "");
    } else if (type == "subscribe_boxmeasure_live" || type == "unsubscribe_boxmeasure_live") {
      change(boxLiveSubs_, c, type == "subscribe_boxmeasure_live", [&](int n, bool changed) {
        if (!changed) return;
        AddLog(fmt::format("boxmeasure_live subscribers: {}", n));
        if (auto cb = onBoxLiveSubChange_.Load()) cb(n);
      });
      sendResponse(c, type + "_ok", "", "");
    } else if (type == "get-printer-list") {
      json::Writer w;
      w.BeginObject().Field("cmd", "get-printer-list/reply").Key("printers");
      writeNames(w);
      w.EndObject();
      sendRawJSON(c, w.str());
    } else {
      broadcastRaw(c, raw);
    }
  }

  // Joins or leaves set, then reports (size, whether membership changed)
  // before anyone else may change the set.
  static void change(SubSet& set, const ConnPtr& c, bool join, const std::function<void(int, bool)>& report) {
    std::lock_guard r(set.reportMu);
    bool changed;
    int n;
    {
      std::unique_lock lk(set.mu);
      // A connection that has ended joins nothing: its release may have run.
      if (set.closed || (join && c->closing)) return;
      changed = join ? set.members.emplace(c->id, c).second : set.members.erase(c->id) > 0;
      n = static_cast<int>(set.members.size());
    }
    report(n, changed);
  }

  void writeNames(json::Writer& w) {
    w.BeginArray();
    if (auto list = opts_.ListPrinters()) {
      for (const auto& p : *list) w.String(p.Name);
    }
    w.EndArray();
  }

  void handlePrint(const ConnPtr& c, const Message& m) {
    printer::PrintJob job;
    bool valid = false;
    // The members are read one by one from the raw payload: none of them is a
    // list or an object, so nothing of any size is built from it.
    if (auto obj = RawObject::Scan(m.Payload)) {
      int64_t printerID = 0;
      valid = !field(*obj, "printerId", printerID) && !field(*obj, "printerName", job.PrinterName) &&
              !field(*obj, "content", job.Content) && !field(*obj, "contentType", job.ContentType) &&
              !field(*obj, "title", job.Title);
    }
    if (!valid) {
      sendError(c, "Invalid print command");
      return;
    }
    auto [ok, msg] = opts_.Print(job);
    json::Writer w;
    w.BeginObject();
    if (!ok) w.Field("error", msg);
    w.Field("success", ok).EndObject();
    sendResponse(c, "print_result", "", w.str());
    Broadcast("print_status", "", w.str());
  }

  // One scalar member of obj into out, as json::Field reads it: absent or
  // null leaves out unchanged, another type is an error.
  template <class T>
  static Error field(const RawObject& obj, std::string_view key, T& out) {
    json::Value v;
    if (Error e = DecodeScalarField(obj, key, v)) return e;
    if (v.is_null()) return {};
    return json::Decode(v, key, out);
  }

  void handleSetName(const ConnPtr& c, const std::string& raw) {
    auto obj = RawObject::Scan(raw);
    if (!obj) return;
    std::string name;
    auto v = obj->Get("msg");
    if (!v || v->empty() || v->front() != '"') return;
    auto parsed = json::Parse(*v);
    if (!parsed || !parsed->is_string()) return;
    name = parsed->get<std::string>();
    if (name.empty()) return;
    {
      std::unique_lock lk(clientsMu_);
      c->name = name;
    }
    AddLog(fmt::format("Device named: {}", EscapeControl(name)));
  }

  void handlePrintZPL(const ConnPtr& c, const std::string& raw) {
    std::string printerName, zpl;
    bool valid = false;
    if (auto obj = RawObject::Scan(raw)) valid = !field(*obj, "printer", printerName) && !field(*obj, "zpl", zpl);
    if (!valid || zpl.empty()) {
      sendError(c, "Invalid print-zpl command");
      return;
    }
    printer::PrintJob job;
    job.Title = "ZPL (legacy)";
    job.PrinterName = printerName;
    job.ContentType = "raw_base64";
    job.Content = base64::Encode(zpl);
    AddLog(fmt::format("print-zpl (legacy) → {} ({} bytes)", EscapeControl(printerName), zpl.size()));
    auto [ok, msg] = opts_.Print(job);
    if (!ok) AddLog(fmt::format("print-zpl failed: {}", EscapeControl(msg)));
  }

  void handleBoxMeasure(const ConnPtr& c, const std::string& raw) {
    BoxMeasureRequest req = ParseBoxMeasure(raw);
    BoxMeasureFunc handler = onBoxMeasure_.Load();
    if (!handler) {
      json::Writer w;
      w.BeginObject()
          .Field("error", "Box measurement is not available on this computer")
          .Field("error_code", "not_available")
          .Field("order_number", req.OrderNumber)
          .Field("status", "error")
          .EndObject();
      sendResponse(c, "boxmeasure_result", "", w.str());
      return;
    }
    AddLog(fmt::format("Box measure requested: order={} delay={}s", EscapeControl(req.OrderNumber), req.Delay));
    json::Writer w;
    w.BeginObject().Field("order_number", req.OrderNumber).EndObject();
    sendResponse(c, "boxmeasure_ack", "", w.str());
    ConnHandle h = c;
    tasks_->Go("boxmeasure", [logs = logs_, h, handler, req] {
      RunGuarded("boxmeasure handler", [&] { handler(h, req.OrderNumber, req.Delay, req.Timestamp); },
                 [&logs](const std::string&, const std::string& what) {
                   logs->Add(fmt::format("boxmeasure handler panic recovered: {}", what));
                 });
    });
  }

  // ---------------------------------------------------------------- writes

  void broadcastRaw(const ConnPtr& from, const std::string& raw) {
    auto data = std::make_shared<const std::string>(raw);
    std::vector<std::string> delivered, failed;
    std::string sender;
    {
      std::shared_lock lk(clientsMu_);
      sender = labelLocked(*from);
      for (auto& [id, c] : clients_) {
        if (id == from->id) continue;
        if (Error e = c->ws->SendText(data)) {
          log::Printf("Relay error: {}", e);
          failed.push_back(labelLocked(*c));
        } else {
          delivered.push_back(labelLocked(*c));
        }
      }
    }
    if (delivered.empty() && failed.empty()) {
      AddLog(fmt::format("   ↳ ▷ RELAY from {} → ⚠ DROPPED: no other client connected (nobody to answer)", sender));
    } else if (delivered.empty()) {
      AddLog(fmt::format("   ↳ ⚠ RELAY from {} → write failed to all peer(s): {}", sender, joinLabels(failed)));
    } else {
      AddLog(fmt::format("   ↳ ▷ RELAY from {} → {} peer(s): {}", sender, delivered.size(), joinLabels(delivered)));
      if (!failed.empty()) AddLog(fmt::format("   ↳ ⚠ RELAY write failed to: {}", joinLabels(failed)));
    }
  }

  void sendResponse(const ConnPtr& c, std::string_view type, std::string_view cmd, std::string_view payload) {
    auto data = encode(type, cmd, payload);
    if (!data) return;
    std::string lbl = label(*c);
    std::string_view reply = type.empty() ? cmd : type;
    if (Error e = c->ws->SendText(data)) {
      AddLog(fmt::format("   ↳ ▶ OUT  {}  ✖ {} write failed: {}", lbl, reply, e));
    } else {
      AddLog(fmt::format("   ↳ ▶ OUT  {}  reply={}", lbl, reply));
    }
  }

  void sendRawJSON(const ConnPtr& c, std::string text) {
    std::string lbl = label(*c);
    std::string preview = Preview(text);
    if (Error e = c->ws->SendText(std::move(text))) {
      AddLog(fmt::format("   ↳ ▶ OUT  {}  ✖ write failed: {}", lbl, e));
    } else {
      AddLog(fmt::format("   ↳ ▶ OUT  {}  {}", lbl, preview));
    }
  }

  void sendError(const ConnPtr& c, std::string_view text) {
    AddLog(fmt::format("   ↳ ✖ ERROR to {}: {}", label(*c), text));
    json::Writer w;
    w.BeginObject().Field("error", text).EndObject();
    sendResponse(c, "error", "", w.str());
  }

  const int port_;
  const uint64_t serial_ = ++serverSeq;
  Options opts_;
  Clock& clock_;
  std::shared_ptr<LogRing> logs_;
  OriginPolicy origins_;
  TaskGroup ownTasks_;
  TaskGroup* tasks_ = nullptr;
  HandlerThreads handlers_;

  mutable std::shared_mutex mu_;
  bool running_ = false;
  bool stopped_ = false;
  bool listening_ = false;
  bool healthOK_ = false;

  mutable std::shared_mutex clientsMu_;
  std::map<uint64_t, ConnPtr> clients_;
  uint64_t connSeq_ = 0;

  std::mutex pingMu_;
  std::condition_variable pingDone_;
  bool pingStopped_ = false;
  bool pingActive_ = false;
  std::unique_ptr<Timer> pingTimer_;

  std::unique_ptr<net::Server> net_;  // last: destroyed first, while the state above is intact
};

std::shared_ptr<Server> Server::New(int port, Options opts) {
  return std::shared_ptr<Server>(new Server(std::make_unique<Impl>(port, std::move(opts))));
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() = default;

void Server::SetScaleSubChangeCallback(SubChangeFunc f) { impl_->onScaleSubChange_.Store(std::move(f)); }
void Server::SetBoxMeasureHandler(BoxMeasureFunc f) { impl_->onBoxMeasure_.Store(std::move(f)); }
void Server::SetBoxLiveSubChangeCallback(SubChangeFunc f) { impl_->onBoxLiveSubChange_.Store(std::move(f)); }
Error Server::Start() { return impl_->Start(); }
Error Server::Stop() { return impl_->Stop(); }
bool Server::IsRunning() const { return impl_->IsRunning(); }
bool Server::IsHealthy() const { return impl_->IsHealthy(); }
int Server::ConnectionCount() const { return impl_->ConnectionCount(); }
uint16_t Server::BoundPort() const { return impl_->BoundPort(); }
void Server::AddLog(std::string_view msg) { impl_->AddLog(msg); }
std::vector<std::string> Server::GetLogs() const { return impl_->GetLogs(); }
void Server::Broadcast(std::string_view type, std::string_view cmd, std::string_view payload) {
  impl_->Broadcast(type, cmd, payload);
}
void Server::BroadcastScale(std::string_view type, std::string_view cmd, std::string_view payload) {
  impl_->BroadcastSet(impl_->scaleSubs_, "Scale", type, cmd, payload);
}
void Server::BroadcastDimension(std::string_view type, std::string_view cmd, std::string_view payload) {
  impl_->BroadcastSet(impl_->dimensionSubs_, "Dimension", type, cmd, payload);
}
void Server::BroadcastBoxLive(std::string_view type, std::string_view cmd, std::string_view payload) {
  impl_->BroadcastSet(impl_->boxLiveSubs_, "boxmeasure_live", type, cmd, payload);
}
void Server::SendToConn(const ConnHandle& conn, std::string_view type, std::string_view payload) {
  impl_->SendToConn(conn, type, payload);
}

}  // namespace zenu::wsserver
