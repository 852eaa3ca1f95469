// The print-job pipeline: takes a cloud job from its announcement (the HTTP
// poll, a "print_job" message on the cloud WebSocket, or the reconcile of a
// record left by an earlier run) through fetching, content download, printing
// with retries and the report of its outcome, recording each phase in the job
// store. Also the start-up reconcile and the outbox flusher, which re-sends
// outcomes the server has not acknowledged.
//
// Set-up: make the Pipeline, InstallHooks into the client's options, make the
// client, Attach it, run the client. Stop the pipeline (or destroy it) after
// the client's Run has returned and before the client goes away.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "agent/client/client.h"
#include "agent/config/config.h"
#include "agent/jobs/store.h"
#include "agent/printer/printer.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/task_group.h"

namespace zenu::jobs {

using PrintFunc = std::function<printer::PrintOutcome(const printer::PrintJob&)>;

// The pipeline's fixed numbers.
inline constexpr int kJobSlots = 10;
inline constexpr int kPrintAttempts = 3;
inline constexpr Duration kRecentWindow = std::chrono::seconds(60);   // a completed job is skipped this long
inline constexpr Duration kForgetAfter = std::chrono::seconds(120);   // then forgotten
inline constexpr Duration kFlushInterval = std::chrono::seconds(30);
inline constexpr Duration kFlushMinAge = std::chrono::seconds(15);

// The message a job left mid-print by an earlier run is reported with.
inline constexpr const char* kUncertainMessage =
    "client restarted while printing — outcome unknown (may or may not have printed)";

// Whether an error says the server answered 404 (the job no longer exists there).
bool isJobGoneErr(const Error& err);
// The record phase that goes with a reported status.
std::string_view recordPhaseFor(std::string_view status);

// The duplicate guard: ids in flight, and ids completed recently.
class jobTrackerImpl {
 public:
  explicit jobTrackerImpl(Clock& clock) : clock_(clock) {}
  // False when the id is in flight or completed less than 60 s ago.
  bool tryAcquire(int64_t id);
  // Ends the handling of an acquired (or held) id.
  void complete(int64_t id);
  // Puts an id in flight without a trigger: a leftover record that only the
  // reconcile may settle.
  void hold(int64_t id);

 private:
  Clock& clock_;
  std::mutex mu_;
  std::set<int64_t> inFlight_;
  std::map<int64_t, SteadyTime> recent_;  // completed jobs, by when (steady: a clock step must not reopen the window)
};

// The job context sent with each remote job-log line.
struct jobContext {
  int64_t JobID = 0;                     // job_id
  std::string Printer;                   // printer
  std::string Title;                     // title
  std::string ContentType;               // content_type, as the server sent it
  std::string Trigger;                   // trigger: "poll", "ws" or "reconcile"
  std::optional<int64_t> Attempt;        // attempt, after a failed print attempt
  std::optional<std::string> ErrorText;  // error, after a failed print attempt

  // Each value as encoded JSON, for the remote log.
  std::map<std::string, std::string> encoded() const;
};

class Pipeline {
 public:
  struct Options {
    Clock* clock = nullptr;  // none: the real clock; the client must use the same one
    // The job store's folder; none: ~/.zenuprint/queue. When it cannot be
    // made the pipeline runs in memory only.
    std::optional<std::filesystem::path> storeDir;
    PrintFunc printJobFunc;  // none: printer::PrintWithOutcome
  };

  // Opens the job store and holds its leftover records that only the
  // reconcile may settle.
  explicit Pipeline(Options opts);
  ~Pipeline();
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // Points the client's job poll, reconcile and flusher at this pipeline.
  void InstallHooks(client::Hooks& hooks);
  void Attach(client::Client& client);
  // Ends waits for job slots and between print attempts and joins the job
  // tasks. A job stopped between attempts keeps its "printing" record, which
  // the next start reports "uncertain".
  void Stop();

  // ---- Triggers.
  // Lists the pending jobs and starts a task for each.
  Error pollJobs(const config::Config& cfg);
  // The cloud WebSocket's "print_job" message (called on its reader's task).
  void handleWSPrintJob(int64_t jobID);
  // A leftover "received" record: fetched again and run in full.
  void reprintFromRecord(int64_t jobID, const config::Config& cfg);

  // ---- Outcome and outbox.
  void reportResult(int64_t jobID, std::string_view status, const std::string& message, const config::Config& cfg);
  // Settles the leftover records found at start-up; once per process.
  void reconcileOutbox(const config::Config& cfg);
  void outboxFlusherLoop(const Context& ctx);
  void flushOutbox(const config::Config& cfg);

  // None in memory-only mode.
  jobStore* store() { return store_.get(); }
  // Job and log tasks not yet finished.
  size_t runningTasks() const { return tasks_.Running(); }
  // Polled jobs waiting for a runner.
  size_t queuedJobs() {
    std::lock_guard lk(queueMu_);
    return queued_.size();
  }
  // Job tasks blocked until a slot is free.
  size_t slotWaiters() const {
    std::lock_guard lk(slotMu_);
    return slotWaiters_;
  }

 private:
  class jobLogger;
  class jobSlot;
  struct trackedJob;

  std::optional<trackedJob> acquire(int64_t jobID);
  // Waits for a free job slot; false when stopping.
  bool takeSlot();
  void releaseSlot();
  // Whether the store forbids printing this job: a final record (its outcome
  // is sent again) or a "printing" one.
  bool settledByRecord(int64_t jobID, const config::Config& cfg);
  // A fetched job that names another id is an error on the job asked for; true then.
  bool refusedAsAnotherJob(int64_t jobID, const client::ServerJob& fetched, const config::Config& cfg);
  // Runs queued polled jobs until none is left.
  void runQueued();
  // The task of a polled or announced job once it holds the tracker.
  void runTriggered(trackedJob job, const char* trigger, const config::Config& cfg);
  void processJob(const char* trigger, const client::ServerJob& job, const config::Config& cfg);
  Result<std::pair<std::string, std::string>> resolveContent(const client::ServerJob& job, jobLogger& log);
  void executePrint(const std::string& contentType, const std::string& content, jobLogger& log,
                    const client::ServerJob& job, const config::Config& cfg);
  // The local line at once, in the caller's order; the remote one on a task
  // of its own when a log slot is free.
  void sendLog(const std::string& level, const std::string& message, const std::optional<jobContext>& context,
               const config::Config& cfg);
  void setPhase(int64_t jobID, std::string_view phase, const std::string& errorText);

  Clock& clock_;
  PrintFunc printJobFunc_;
  std::unique_ptr<jobStore> store_;
  client::Client* client_ = nullptr;
  jobTrackerImpl tracker_;
  // The records found at start-up, taken once by the reconcile.
  std::vector<jobRecord> leftovers_;
  std::atomic<bool> reconciled_{false};

  mutable std::mutex slotMu_;
  std::condition_variable slotCv_;
  int freeSlots_ = kJobSlots;
  size_t slotWaiters_ = 0;  // a task that finds a free slot holds the lock throughout

  // Polled jobs waiting for a runner: a backlog waits here, not on threads.
  struct queuedJob {
    std::shared_ptr<trackedJob> job;
    config::Config cfg;
  };
  std::mutex queueMu_;
  std::deque<queuedJob> queued_;
  int runners_ = 0;  // tasks running runQueued, at most one per job slot

  Context ctx_;
  CancelFunc cancel_;
  // Last, so that its tasks end before anything they use goes away.
  TaskGroup tasks_;
};

}  // namespace zenu::jobs
