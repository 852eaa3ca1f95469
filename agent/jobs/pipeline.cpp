#include "agent/jobs/pipeline.h"

#include "agent/applog/applog.h"
#include "base/base64.h"
#include "base/format.h"
#include "base/http_client.h"
#include "base/json.h"

namespace zenu::jobs {

using namespace std::chrono_literals;

namespace {

// Waits after failed print attempts 1 and 2.
constexpr Duration kRetryWaits[] = {2s, 4s};

constexpr const char* kTriggerPoll = "poll";
constexpr const char* kTriggerWS = "ws";
constexpr const char* kTriggerReconcile = "reconcile";

}  // namespace

bool isJobGoneErr(const Error& err) { return http::StatusOf(err) == 404; }

std::string_view recordPhaseFor(std::string_view status) {
  if (status == phaseDone) return phaseDone;
  if (status == phaseUncertain) return phaseUncertain;
  return phaseError;
}

// ---- Tracker.

bool jobTrackerImpl::tryAcquire(int64_t id) {
  std::lock_guard lk(mu_);
  if (auto it = recent_.find(id); it != recent_.end()) {
    if (clock_.Steady() - it->second < kRecentWindow) return false;
    recent_.erase(it);
  }
  return inFlight_.insert(id).second;
}

void jobTrackerImpl::complete(int64_t id) {
  std::lock_guard lk(mu_);
  inFlight_.erase(id);
  const SteadyTime now = clock_.Steady();
  recent_[id] = now;
  std::erase_if(recent_, [now](const auto& e) { return now - e.second > kForgetAfter; });
}

void jobTrackerImpl::hold(int64_t id) {
  std::lock_guard lk(mu_);
  inFlight_.insert(id);
}

// An acquired id, completed exactly once when the handle goes.
struct Pipeline::trackedJob {
  trackedJob(jobTrackerImpl& t, int64_t i) : tracker(&t), id(i) {}
  trackedJob(trackedJob&& o) noexcept : tracker(std::exchange(o.tracker, nullptr)), id(o.id) {}
  trackedJob& operator=(trackedJob&&) = delete;
  ~trackedJob() {
    if (tracker != nullptr) tracker->complete(id);
  }
  jobTrackerImpl* tracker;
  int64_t id;
};

// A job slot held until the handle goes.
class Pipeline::jobSlot {
 public:
  explicit jobSlot(Pipeline& p) : p_(p), held_(p.takeSlot()) {}
  ~jobSlot() {
    if (held_) p_.releaseSlot();
  }
  jobSlot(const jobSlot&) = delete;
  jobSlot& operator=(const jobSlot&) = delete;
  bool held() const { return held_; }

 private:
  Pipeline& p_;
  bool held_;
};

// The job log of one job: its lines go to the local log and, with the
// context as it is when the line is written, to the server's log.
class Pipeline::jobLogger {
 public:
  jobLogger(Pipeline& p, const config::Config& cfg, jobContext ctx) : p_(p), cfg_(cfg), ctx_(std::move(ctx)) {}
  void info(const std::string& msg) { p_.sendLog("info", msg, ctx_, cfg_); }
  void warn(const std::string& msg) { p_.sendLog("warn", msg, ctx_, cfg_); }
  void error(const std::string& msg) { p_.sendLog("error", msg, ctx_, cfg_); }
  jobContext& context() { return ctx_; }

 private:
  Pipeline& p_;
  const config::Config& cfg_;
  jobContext ctx_;
};

std::map<std::string, std::string> jobContext::encoded() const {
  std::map<std::string, std::string> m;
  m["job_id"] = std::to_string(JobID);
  m["printer"] = json::QuoteString(Printer);
  m["title"] = json::QuoteString(Title);
  m["content_type"] = json::QuoteString(ContentType);
  m["trigger"] = json::QuoteString(Trigger);
  if (Attempt) m["attempt"] = std::to_string(*Attempt);
  if (ErrorText) m["error"] = json::QuoteString(*ErrorText);
  return m;
}

// ---- Set-up.

Pipeline::Pipeline(Options opts)
    : clock_(opts.clock != nullptr ? *opts.clock : Clock::Real()),
      printJobFunc_(opts.printJobFunc ? std::move(opts.printJobFunc) : PrintFunc(printer::PrintWithOutcome)),
      tracker_(clock_),
      ctx_(Context::Background()) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  ctx_ = ctx;
  cancel_ = cancel;
  auto store = opts.storeDir ? newJobStoreAt(*opts.storeDir) : newJobStore();
  if (!store) {
    applog::Warn("durable job queue unavailable, falling back to in-memory only: {}", store.error());
    return;
  }
  store_ = std::move(*store);
  // Leftovers that may have printed (or have an outcome) are held from the
  // start, so that no trigger prints them before the reconcile settles them.
  // "received" ones are not held: the reconcile's own reprint acquires them.
  leftovers_ = store_->list();
  for (const auto& rec : leftovers_) {
    if (rec.Phase != phaseReceived) tracker_.hold(rec.JobID);
  }
}

Pipeline::~Pipeline() { Stop(); }

void Pipeline::InstallHooks(client::Hooks& hooks) {
  hooks.pollJobs = [this](const config::Config& cfg) { return pollJobs(cfg); };
  hooks.reconcileOutbox = [this](const config::Config& cfg) { reconcileOutbox(cfg); };
  hooks.outboxFlusherLoop = [this](const Context& ctx) { outboxFlusherLoop(ctx); };
  hooks.handleWSPrintJob = [this](int64_t jobID) { handleWSPrintJob(jobID); };
}

void Pipeline::Attach(client::Client& client) { client_ = &client; }

void Pipeline::Stop() {
  cancel_();
  tasks_.Wait();
}

// ---- Slots and tracker.

std::optional<Pipeline::trackedJob> Pipeline::acquire(int64_t jobID) {
  if (!tracker_.tryAcquire(jobID)) return std::nullopt;
  return std::optional<trackedJob>(std::in_place, tracker_, jobID);
}

bool Pipeline::takeSlot() {
  std::unique_lock lk(slotMu_);
  ++slotWaiters_;
  WaitResult r = WaitUntil(lk, slotCv_, ctx_, clock_, std::nullopt, [this] { return freeSlots_ > 0; });
  --slotWaiters_;
  if (r != WaitResult::Ready) return false;
  --freeSlots_;
  return true;
}

void Pipeline::releaseSlot() {
  std::lock_guard lk(slotMu_);
  ++freeSlots_;
  slotCv_.notify_one();
}

// ---- Triggers.

Error Pipeline::pollJobs(const config::Config& cfg) {
  auto jobs = client_->repo().FetchJobs(cfg, client_->hostname());
  if (!jobs) return jobs.error();
  for (const auto& listed : *jobs) {
    int64_t id = listed.ID;
    auto job = acquire(id);
    if (!job) {
      applog::Debug("Skipping duplicate job #{} (already in-flight or recently processed)", id);
      continue;
    }
    {
      std::lock_guard lk(queueMu_);
      queued_.push_back(queuedJob{std::make_shared<trackedJob>(std::move(*job)), cfg});
      if (runners_ >= kJobSlots) continue;
      ++runners_;
    }
    if (Error e = tasks_.Go("print jobs", [this] { runQueued(); })) {
      // Without a runner the jobs wait for the next one; with none at all they
      // are let go (released for a later poll) and the poll reports the failure.
      std::deque<queuedJob> dropped;
      {
        std::lock_guard lk(queueMu_);
        if (--runners_ == 0) dropped.swap(queued_);
      }
      applog::Error("Cannot run polled jobs: {}", e);
      if (!dropped.empty()) return e;
    }
  }
  return {};
}

void Pipeline::runQueued() {
  for (;;) {
    std::shared_ptr<trackedJob> job;
    config::Config cfg;
    {
      std::lock_guard lk(queueMu_);
      if (queued_.empty()) {
        --runners_;
        return;
      }
      job = std::move(queued_.front().job);
      cfg = std::move(queued_.front().cfg);
      queued_.pop_front();
    }
    runTriggered(std::move(*job), kTriggerPoll, cfg);
    job.reset();
  }
}

void Pipeline::handleWSPrintJob(int64_t jobID) {
  if (jobID <= 0) {
    applog::Warn("WS print_job with invalid job_id: {}", jobID);
    return;
  }
  auto job = acquire(jobID);
  if (!job) {
    applog::Debug("Skipping duplicate WS job #{} (already in-flight or recently processed)", jobID);
    return;
  }
  applog::Info("WS: print_job notification for job #{}", jobID);
  // The guard moves into the task; shared so that the task's copyable body can hold it.
  auto held = std::make_shared<trackedJob>(std::move(*job));
  if (Error e = tasks_.Go("print job", [this, held, cfg = config::Get()]() mutable {
        runTriggered(std::move(*held), kTriggerWS, cfg);
        held.reset();
      })) {
    // The job is released with held: a later poll or announcement runs it.
    applog::Error("Cannot run WS job #{}: {}", jobID, e);
  }
}

void Pipeline::runTriggered(trackedJob job, const char* trigger, const config::Config& cfg) {
  const bool ws = std::string_view(trigger) == kTriggerWS;
  jobSlot slot(*this);
  if (!slot.held()) return;
  if (settledByRecord(job.id, cfg)) {
    if (ws) {
      applog::Debug("Skipping duplicate WS job #{} (already in-flight or recently processed)", job.id);
    } else {
      applog::Debug("Skipping duplicate job #{} (already in-flight or recently processed)", job.id);
    }
    return;
  }
  auto fetched = client_->repo().FetchJobContent(cfg, job.id);
  if (!fetched) {
    if (ws) {
      applog::Error("Failed to fetch job {} content: {}", job.id, fetched.error());
    } else {
      applog::Error("Failed to fetch content for job {}: {}", job.id, fetched.error());
    }
    return;
  }
  if (refusedAsAnotherJob(job.id, *fetched, cfg)) return;
  processJob(trigger, *fetched, cfg);
}

bool Pipeline::refusedAsAnotherJob(int64_t jobID, const client::ServerJob& fetched, const config::Config& cfg) {
  if (fetched.ID == jobID) return false;
  // Printed under another id, its record and status would never meet the
  // job listed, which then stays pending and prints again on every poll.
  std::string why = fmt::format("fetched job has id {}, not {}: not printed", fetched.ID, jobID);
  applog::Error("Job {}: {}", jobID, why);
  reportResult(jobID, phaseError, why, cfg);
  return true;
}

void Pipeline::reprintFromRecord(int64_t jobID, const config::Config& cfg) {
  auto job = acquire(jobID);
  if (!job) return;
  jobSlot slot(*this);
  if (!slot.held()) return;
  // Another trigger may have run the job since start-up: then its record has
  // moved on or is gone.
  auto rec = store_ ? store_->get(jobID) : std::nullopt;
  if (!rec || rec->Phase != phaseReceived) return;
  auto fetched = client_->repo().FetchJobContent(cfg, jobID);
  if (!fetched) {
    applog::Error("Reconcile: failed to re-fetch job {}: {}", jobID, fetched.error());
    // Nothing printed. Only a server that no longer has the job gets an
    // outcome; a passing failure keeps the record for the next start.
    if (isJobGoneErr(fetched.error())) {
      reportResult(jobID, phaseError, fmt::format("reconcile: re-fetch failed: {}", fetched.error()), cfg);
    }
    return;
  }
  if (refusedAsAnotherJob(jobID, *fetched, cfg)) return;
  processJob(kTriggerReconcile, *fetched, cfg);
}

bool Pipeline::settledByRecord(int64_t jobID, const config::Config& cfg) {
  if (!store_) return false;
  auto rec = store_->get(jobID);
  if (!rec) return false;
  if (isFinalPhase(rec->Phase)) {
    // The report of this outcome failed earlier; the server lists the job
    // again because it never heard. Tell it again instead of printing again.
    reportResult(jobID, rec->Phase, rec->ErrorMsg, cfg);
    return true;
  }
  return rec->Phase == phasePrinting;
}

// ---- One job.

void Pipeline::setPhase(int64_t jobID, std::string_view phase, const std::string& errorText) {
  if (store_) store_->setPhase(jobID, phase, errorText, clock_.Now());
}

void Pipeline::processJob(const char* trigger, const client::ServerJob& job, const config::Config& cfg) {
  jobContext ctx;
  ctx.JobID = job.ID;
  ctx.Printer = job.PrinterName;
  ctx.Title = job.Title;
  ctx.ContentType = job.ContentType;
  ctx.Trigger = trigger;
  jobLogger log(*this, cfg, std::move(ctx));
  log.info(fmt::format("Job received ({}): {} → {}", trigger, job.Title, job.PrinterName));
  setPhase(job.ID, phaseReceived, "");
  auto content = resolveContent(job, log);
  if (!content) {
    reportResult(job.ID, phaseError, fmt::format("content/download error: {}", content.error()), cfg);
    client_->setLastJob(fmt::format("❌ {}: {}", job.Title, content.error()));
    return;
  }
  executePrint(content->first, content->second, log, job, cfg);
}

Result<std::pair<std::string, std::string>> Pipeline::resolveContent(const client::ServerJob& job, jobLogger& log) {
  std::string lower = AsciiLower(job.ContentType);
  if (!lower.ends_with("_uri")) return std::pair(job.ContentType, job.Content);
  log.info("⬇️ Downloading content from URL: " + job.Content);
  std::optional<client::uriAuth> auth;
  if (!job.Authentication.empty()) {
    auto parsed = client::ParseURIAuth(job.Authentication);
    if (parsed) {
      auth = std::move(*parsed);
    } else {
      log.warn(fmt::format("⚠️ Failed to parse authentication: {}", parsed.error()));
    }
  }
  auto data = client_->repo().DownloadContent(job.Content, auth);
  if (!data) {
    log.error(fmt::format("❌ Failed to download content: {}", data.error()));
    return Fail(Wrap(data.error(), "download failed"));
  }
  std::string type = lower.substr(0, lower.size() - 4) + "_base64";
  log.info(fmt::format("✅ Downloaded {} bytes, contentType → {}", data->size(), type));
  return std::pair(type, base64::Encode(*data));
}

void Pipeline::executePrint(const std::string& contentType, const std::string& content, jobLogger& log,
                            const client::ServerJob& job, const config::Config& cfg) {
  printer::PrintJob pj{job.ID, job.Title, job.PrinterName, contentType, content};
  setPhase(job.ID, phasePrinting, "");
  std::string failure;
  for (int attempt = 1; attempt <= kPrintAttempts; ++attempt) {
    printer::PrintOutcome out = printJobFunc_(pj);
    if (out.ok) {
      client_->setLastJob(job.Title);
      log.info(fmt::format("Print completed: {} → {}", job.Title, job.PrinterName));
      reportResult(job.ID, phaseDone, out.message, cfg);
      return;
    }
    failure = out.message;
    if (out.cutOff) {
      // The spooler may have taken part or all of it: printing it again could
      // print it twice (from page one). Its outcome is unknown.
      log.context().Attempt = attempt;
      log.context().ErrorText = failure;
      client_->setLastJob(fmt::format("{}: {}", job.Title, failure));
      log.error(fmt::format("Print cut off at its time limit, outcome unknown (not retried): {} - {}", job.Title,
                            failure));
      reportResult(job.ID, phaseUncertain, failure, cfg);
      return;
    }
    log.context().Attempt = attempt;
    log.context().ErrorText = failure;
    log.warn(fmt::format("Print attempt {}/{} failed: {} - {}", attempt, kPrintAttempts, job.Title, failure));
    if (attempt < kPrintAttempts) {
      // Stopping: the record stays "printing" and the next start reports it
      // "uncertain", since an earlier attempt may have printed in part.
      if (!ctx_.Sleep(clock_, kRetryWaits[attempt - 1])) return;
    }
  }
  client_->setLastJob(fmt::format("{}: {}", job.Title, failure));
  log.error(fmt::format("Print failed after {} attempts: {} - {}", kPrintAttempts, job.Title, failure));
  reportResult(job.ID, phaseError, failure, cfg);
}

void Pipeline::reportResult(int64_t jobID, std::string_view status, const std::string& message,
                            const config::Config& cfg) {
  setPhase(jobID, recordPhaseFor(status), message);
  Error err = client_->repo().UpdateJobStatus(cfg, jobID, std::string(status), message);
  if (!err || isJobGoneErr(err)) {
    if (store_) store_->remove(jobID);
    return;
  }
  applog::Warn("status report for job {} failed (will retry): {}", jobID, err);
}

void Pipeline::sendLog(const std::string& level, const std::string& message,
                       const std::optional<jobContext>& context, const config::Config& cfg) {
  client::writeLocalLog(level, message);
  if (!client_->reserveLogSlot()) return;
  tasks_.Go("job log", [this, level, message, ctx = context ? context->encoded() : std::map<std::string, std::string>(),
                        cfg] { client_->sendReservedLog(level, message, ctx, cfg); });
}

}  // namespace zenu::jobs
