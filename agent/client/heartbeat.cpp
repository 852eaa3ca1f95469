// Heartbeats and the printer list: what the session tells the server about
// this machine between inits.
#include <set>

#include "agent/applog/applog.h"
#include "agent/client/client.h"
#include "base/http_client.h"

namespace zenu::client {

namespace {

// Returned by every server call below when getComputerID gives 0; in that case no request is sent.
Error errNoComputerID() { return Error::New("no computer ID — need init first"); }

}  // namespace

// True only when the status carried by err is 404.
bool isNotFound(const Error& err) { return http::StatusOf(err) == 404; }

// Sends only the computer ID with cfg. The reply error, empty on success, goes to
// account_.observeServerReply before it is returned, so the account state sees every outcome.
Error Client::heartbeatLight(const config::Config& cfg) {
  int64_t id = getComputerID();
  if (id == 0) return errNoComputerID();
  Error err = repo_->HeartbeatLight(cfg, id);
  account_.observeServerReply(err);
  return err;
}

Error Client::heartbeatHeavy(const config::Config& cfg) {
  int64_t id = getComputerID();
  if (id == 0) return errNoComputerID();
  // A record whose getter the shell did not set stays out of the body.
  std::optional<WSStatus> ws;
  std::optional<ScaleStatus> scale;
  std::optional<DimensionStatus> dimension;
  if (wsStatusGetter_) ws = wsStatusGetter_();
  if (scaleStatusGetter_) scale = scaleStatusGetter_();
  if (dimensionStatusGetter_) dimension = dimensionStatusGetter_();
  sysinfo::Stats stats = hooks_.collectStats();
  // With no print-queue hook, the queue is sent as the JSON text "[]".
  std::string printQueue = hooks_.collectPrintQueue ? hooks_.collectPrintQueue() : "[]";
  auto listening = repo_->HeartbeatHeavy(cfg, id, ws, scale, dimension, stats, printQueue);
  // An empty Error is passed on success, so the account state learns of successes as well as
  // failures, before the early return below.
  account_.observeServerReply(listening ? Error() : listening.error());
  if (!listening) return listening.error();
  // Only a successful reply reaches scaleWeightPusher_, and only when that pusher is set.
  if (scaleWeightPusher_) scaleWeightPusher_(*listening);
  return {};
}

std::vector<printer::Printer> Client::localPrinters() {
  // When every enumeration method fails the machine is taken to have none.
  return hooks_.listPrinters().value_or(std::vector<printer::Printer>{});
}

Error Client::syncPrinters(const std::vector<printer::Printer>& printers, const config::Config& cfg) {
  int64_t id = getComputerID();
  if (id == 0) return errNoComputerID();
  auto ids = repo_->SyncPrinters(cfg, id, printers);
  if (!ids) return ids.error();
  // An empty map in a successful reply leaves printerIDs_ as it was, and the sync still counts as
  // done.
  if (*ids) {
    // The map is built before mu_ is taken, so the lock covers only the pointer swap. Readers
    // still holding the old shared_ptr keep a whole, unchanged map.
    auto fresh = std::make_shared<const PrinterIDMap>(std::move(**ids));
    std::unique_lock lk(mu_);
    printerIDs_ = std::move(fresh);
  }
  applog::Info("Printer list synced with server");
  return {};
}

// Returns the full local list even when there is no computer ID or the sync fails, so the caller
// always gets a baseline for checkPrinterChanges. Only the selected printers are sent.
std::vector<printer::Printer> Client::initialPrinterSync(const config::Config& cfg) {
  std::vector<printer::Printer> printers = localPrinters();
  if (getComputerID() != 0) {
    if (Error err = syncPrinters(filterSelectedPrinters(printers, cfg.SelectedPrinters), cfg)) {
      applog::Warn("Initial printer sync failed: {}", err);
    }
  }
  return printers;
}

// Changes are detected on the unfiltered list, and filtering is applied only to what is sent.
// known is replaced only after the server accepts the new list.
void Client::checkPrinterChanges(std::vector<printer::Printer>& known, const config::Config& cfg) {
  std::vector<printer::Printer> current = localPrinters();
  if (!printerListChanged(known, current)) return;
  if (Error err = syncPrinters(filterSelectedPrinters(current, cfg.SelectedPrinters), cfg)) {
    // The known list stays, so the next tick tries again.
    applog::Error("Printer sync failed: {}", err);
    return;
  }
  known = std::move(current);
}

std::vector<printer::Printer> filterSelectedPrinters(const std::vector<printer::Printer>& printers,
                                                     const std::optional<std::vector<std::string>>& selected) {
  // A null or empty selection means every printer is sent.
  if (!selected || selected->empty()) return printers;
  std::set<std::string_view> wanted(selected->begin(), selected->end());
  std::vector<printer::Printer> out;
  for (const auto& p : printers) {
    if (wanted.contains(p.Name)) out.push_back(p);
  }
  return out;
}

// Compares names only. For example, known {A,B} and current {A,C} give true because C is not in
// known. A change to other fields of a printer whose name stays the same is not reported.
bool printerListChanged(const std::vector<printer::Printer>& known, const std::vector<printer::Printer>& current) {
  if (known.size() != current.size()) return true;
  std::set<std::string_view> names;
  for (const auto& p : known) names.insert(p.Name);
  for (const auto& p : current) {
    if (!names.contains(p.Name)) return true;
  }
  return false;
}

}  // namespace zenu::client
