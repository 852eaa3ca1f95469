// The start-up reconcile of leftover job records and the outbox flusher.
#include "agent/applog/applog.h"
#include "agent/jobs/pipeline.h"

namespace zenu::jobs {

void Pipeline::reconcileOutbox(const config::Config& cfg) {
  // The records found at start-up, not the store as it is now: a job this
  // run is handling must not be taken for a leftover.
  if (reconciled_.exchange(true)) return;
  std::vector<jobRecord> leftovers = std::move(leftovers_);
  if (leftovers.empty()) return;
  applog::Info("Reconciling {} leftover job(s) from a previous run", leftovers.size());
  for (const auto& rec : leftovers) {
    const int64_t id = rec.JobID;
    if (rec.Phase == phaseReceived) {
      // Nothing was printed: fetch it again and run it in full.
      tasks_.Go("job reconcile", [this, id, cfg] { reprintFromRecord(id, cfg); });
      continue;
    }
    if (rec.Phase == phasePrinting) {
      // It may or may not have printed; printing it again could double it.
      applog::Warn("Job {} was mid-print at shutdown — reporting uncertain (not reprinting)", id);
      reportResult(id, phaseUncertain, kUncertainMessage, cfg);
    } else if (rec.Phase == phaseUncertain || rec.Phase == phaseDone) {
      reportResult(id, rec.Phase, rec.ErrorMsg, cfg);
    } else {
      reportResult(id, phaseError, rec.ErrorMsg, cfg);
    }
    // Held since start-up; from here on the tracker and the record guard it.
    tracker_.complete(id);
  }
}

void Pipeline::outboxFlusherLoop(const Context& ctx) {
  while (ctx.Sleep(clock_, kFlushInterval)) {
    config::Config cfg = config::Get();
    if (cfg.APIKey.empty() || cfg.ServerURL.empty() || client_->IsAccountDisabled()) continue;
    flushOutbox(cfg);
  }
}

void Pipeline::flushOutbox(const config::Config& cfg) {
  if (!store_) return;
  for (const auto& rec : store_->list()) {
    // Younger records belong to a report that its job task may still be sending.
    if (!isFinalPhase(rec.Phase) || clock_.Now() - rec.UpdatedAt < kFlushMinAge) continue;
    Error err = client_->repo().UpdateJobStatus(cfg, rec.JobID, rec.Phase, rec.ErrorMsg);
    if (!err || isJobGoneErr(err)) store_->remove(rec.JobID);
  }
}

}  // namespace zenu::jobs
