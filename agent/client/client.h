// The cloud client session: waits for an API key, initialises with the cloud
// print server (with back-off), keeps its printer list in step, sends light
// and heavy heartbeats, polls over HTTP while the cloud WebSocket is down and
// re-initialises when the server no longer knows this client or the console
// asks for it. Status reports the connection to the tray and the console.
//
// Lock order: the account-state lock, then mu_ (read), then the
// configuration's lock. Callbacks run outside mu_.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/client/account.h"
#include "agent/client/api.h"
#include "agent/config/config.h"
#include "agent/printer/printer.h"
#include "agent/sysinfo/sysinfo.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/task_group.h"

namespace zenu::json {
class Writer;
}

namespace zenu::client {

// A snapshot of the session for the tray and the console.
struct Status {
  bool Connected = false;        // connected: the REST session
  bool ServerConnected = false;  // server_connected: the cloud WebSocket
  std::string ServerURL;         // server_url
  std::string Hostname;          // hostname
  std::string CompanyName;       // company_name
  int64_t ComputerID = 0;        // computer_id
  // printer_ids, left out when empty. Shared with the client: never changed.
  std::shared_ptr<const PrinterIDMap> PrinterIDs;
  std::string LastError;         // last_error
  std::string LastJob;           // last_job
  std::string Version;           // version
  bool AccountDisabled = false;  // account_disabled

  void WriteJSON(json::Writer& w) const;
};

// The work the session hands to other parts of the client (the job poll, the
// remote commands, the cloud WebSocket, the job store's reconcile and
// flusher, the spooler snapshot) and the machine readings it takes. An empty
// hook does nothing; New fills the machine readings with the real ones.
struct Hooks {
  std::function<Error(const config::Config&)> pollJobs;
  // Starts the commands and returns at once.
  std::function<void(const std::vector<RemoteCmd>&, const config::Config&)> executeCommands;
  // Runs until the context ends; started once, at the first API key.
  std::function<void(const Context&)> wsLoop;
  // A "print_job" message of the cloud WebSocket, on its reader's task.
  std::function<void(int64_t jobID)> handleWSPrintJob;
  // Both started once, after the first successful init.
  std::function<void(const config::Config&)> reconcileOutbox;
  std::function<void(const Context&)> outboxFlusherLoop;
  // The spooler snapshot for the heavy heartbeat; "[]" when empty.
  std::function<std::string()> collectPrintQueue;
  std::function<sysinfo::Stats()> collectStats;
  std::function<Result<std::vector<printer::Printer>>()> listPrinters;
};

struct Options {
  std::shared_ptr<ServerRepository> repo;  // none: the HTTP repository on a 30-second client
  Clock* clock = nullptr;                  // none: the real clock
  std::optional<std::string> hostname;     // none: the machine's
  Hooks hooks;
};

class Client {
 public:
  // Use New.
  explicit Client(Options opts);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Setters: plain stores, called once before Run starts.
  void SetStatusCallback(std::function<void(bool connected, const std::string& message)> cb);
  void SetWSStatusGetter(std::function<WSStatus()> getter);
  void SetScaleStatusGetter(std::function<ScaleStatus()> getter);
  void SetScaleWeightPusher(std::function<void(bool listening)> pusher);
  void SetDimensionStatusGetter(std::function<DimensionStatus()> getter);
  void SetForceUpdateCallback(std::function<void()> cb);
  // Runs under the account-state lock; see AccountState.
  void SetAccountDisabledCallback(std::function<void(bool disabled)> cb) {
    account_.SetAccountDisabledCallback(std::move(cb));
  }
  bool IsAccountDisabled() const { return account_.IsAccountDisabled(); }

  // The main loop; returns when ctx ends, after every task of the client
  // started so far has ended.
  void Run(const Context& ctx);
  // Asks for a re-initialisation at once; a request already pending absorbs it.
  void TriggerReconnect();
  Status GetStatus() const;

  // Scale traffic for the server, sent only with a server URL and an API key
  // while the account is enabled.
  void PushScaleEvent(const std::string& event, const std::string& scaleName);
  void PushScaleWeight(double weightKg, const std::string& status, const std::string& unit,
                       const std::string& raw);

  // ---- Inside the client package (job pipeline, cloud WebSocket, commands).
  void setStatus(bool connected, const std::string& message);
  // setStatus(false, text), or the disabled-account text while it applies.
  void failStatus(const std::string& text);
  void setLastJob(const std::string& text);
  int64_t getComputerID() const;
  // Writes message to the local log at its level ("warn", "error", else
  // INFO) and, unless the account is disabled or all log slots are busy,
  // sends it to the server's log. Blocking; callers run it on a task.
  void sendLog(const std::string& level, const std::string& message,
               const std::map<std::string, std::string>& context, const config::Config& cfg);
  // sendLog in two halves, for callers that write the local line in their
  // own order and send on a task: reserveLogSlot takes a log slot without
  // waiting (false: the account is disabled or every slot is busy, and the
  // line is dropped); sendReservedLog sends the line and frees the slot.
  bool reserveLogSlot();
  void sendReservedLog(const std::string& level, const std::string& message,
                       const std::map<std::string, std::string>& context, const config::Config& cfg);
  // With computerID 0 nothing; else fetches the commands and starts them.
  Error pollCommands(const config::Config& cfg);
  // The cloud WebSocket's state, and its request to poll jobs at once.
  void setWSConnected(bool connected) { wsConnected_.store(connected); }
  bool wsConnected() const { return wsConnected_.load(); }
  void notifyNewJobs();
  ServerRepository& repo() { return *repo_; }
  const std::string& hostname() const { return hostname_; }
  AccountState& account() { return account_; }
  TaskGroup& tasks() { return tasks_; }
  Clock& clock() { return *clock_; }
  const Hooks& hooks() const { return hooks_; }
  // Set before Run starts and read without a lock afterwards.
  const std::function<void()>& onForceUpdate() const { return onForceUpdate_; }

 private:
  bool sleepOrReconnect(const Context& ctx, Duration delay);
  Error connectAndInit(const Context& ctx, Duration& backoff, const config::Config& cfg);
  Error initClient(const config::Config& cfg);
  std::vector<printer::Printer> initialPrinterSync(const config::Config& cfg);
  void runEventLoop(const Context& ctx, std::vector<printer::Printer> known, const config::Config& cfg);
  // True when the session must re-initialise.
  bool checkHeartbeat(Error (Client::*heartbeat)(const config::Config&), std::string_view name,
                      const config::Config& cfg);
  void checkPrinterChanges(std::vector<printer::Printer>& known, const config::Config& cfg);
  void handleFallbackPoll(const config::Config& cfg);
  Error heartbeatLight(const config::Config& cfg);
  Error heartbeatHeavy(const config::Config& cfg);
  Error syncPrinters(const std::vector<printer::Printer>& printers, const config::Config& cfg);
  Duration currentPollInterval() const;
  std::vector<printer::Printer> localPrinters();

  const std::string hostname_;
  std::shared_ptr<ServerRepository> repo_;
  Clock* clock_;
  Hooks hooks_;

  mutable std::shared_mutex mu_;
  bool isConnected_ = false;
  std::string lastError_;
  std::string lastJob_;
  std::string companyName_;
  int64_t computerID_ = 0;
  std::shared_ptr<const PrinterIDMap> printerIDs_;

  // The two one-slot requests (reconnect, poll jobs now), and the event
  // loop's ticks, all waited on together.
  std::mutex evMu_;
  std::condition_variable evCv_;
  bool reconnectPending_ = false;
  bool wsNotifyPending_ = false;

  std::atomic<bool> wsConnected_{false};
  std::counting_semaphore<5> logSemaphore_{5};
  AccountState account_;

  // Written by the setters before Run, read without a lock afterwards.
  std::function<void(bool, const std::string&)> onStatusChange_;
  std::function<void()> onForceUpdate_;
  std::function<WSStatus()> wsStatusGetter_;
  std::function<ScaleStatus()> scaleStatusGetter_;
  std::function<void(bool)> scaleWeightPusher_;
  std::function<DimensionStatus()> dimensionStatusGetter_;

  // Main task only.
  bool wsLoopStarted_ = false;
  bool firstInitDone_ = false;

  // Last, so that its tasks end before anything they use goes away.
  TaskGroup tasks_;
};

std::unique_ptr<Client> New();
std::unique_ptr<Client> New(Options opts);

// Writes a log line at the level a remote log line names: WARN for "warn",
// ERROR for "error", INFO for anything else. The message is text, never a format.
void writeLocalLog(const std::string& level, std::string_view message);

// Whether a heartbeat's error says the server no longer knows this client:
// a 404 reply, found by its status, never by its text.
bool isNotFound(const Error& err);
// The printers named in selected, in list order; all of them when the
// selection is absent or empty.
std::vector<printer::Printer> filterSelectedPrinters(const std::vector<printer::Printer>& printers,
                                                     const std::optional<std::vector<std::string>>& selected);
// A different count, or a current name that was not known. A change of the
// default printer alone is no change.
bool printerListChanged(const std::vector<printer::Printer>& known, const std::vector<printer::Printer>& current);

}  // namespace zenu::client
