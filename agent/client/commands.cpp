/*
 * Runs the remote commands the cloud sends and builds the spooler snapshot for the heavy
 * heartbeat. executeCommands starts one background task per command on the client's task group.
 * Each task runs executeCommand, which picks the action by exact command name, logs the command
 * and its outcome, and reports that outcome to the server through the client's repository. The
 * speed test times a download on the steady clock. Clearing the queue and restarting the spooler
 * are left to a Spooler: the one given in the options, or the platform default.
 */
#include "agent/client/commands.h"

#include "base/format.h"
#include "base/json.h"
#include "base/log.h"

namespace zenu::client {

namespace {

printer::Spooler& spoolerOf(const CommandOptions& opts) {
  return opts.spooler != nullptr ? *opts.spooler : printer::defaultSpooler();
}

}  // namespace

void executeCommands(Client& c, const std::vector<RemoteCmd>& cmds, const config::Config& cfg,
                     const CommandOptions& opts) {
  for (const RemoteCmd& cmd : cmds) {
    // The lambda copies cmd, cfg and opts, so each task keeps its own after the caller's vector
    // and config are gone. Only the Client is held by reference, so it must outlive its tasks.
    c.tasks().Go("remote command", [&c, cmd, cfg, opts] { executeCommand(c, cmd, cfg, opts); });
  }
}

void executeCommand(Client& c, const RemoteCmd& cmd, const config::Config& cfg, const CommandOptions& opts) {
  log::Print(fmt::format("📡 Executing remote command: {} (id={})", cmd.Command, cmd.ID));
  printer::CommandOutcome out;
  // Names compare exactly, so "Speed_Test" falls to the last branch and is reported as an unknown
  // command.
  if (cmd.Command == "speed_test") {
    out = execSpeedTest(opts);
  } else if (cmd.Command == "clear_queue") {
    out = execClearQueue(spoolerOf(opts));
  } else if (cmd.Command == "force_update") {
    // The update callback is only started as its own task; "done" means it was triggered, not that
    // the update finished.
    if (const auto& cb = c.onForceUpdate()) {
      c.tasks().Go("force update", cb);
      out = {"done", "Update triggered"};
    } else {
      out = {"error", "No update handler registered"};
    }
  } else if (cmd.Command == "restart_spooler") {
    out = execRestartSpooler(spoolerOf(opts));
  } else {
    out = {"error", "Unknown command: " + cmd.Command};
  }
  log::Print(fmt::format("📡 Command {} result: {} — {}", cmd.Command, out.status, out.result));
  // A failed report is only logged; the outcome is not sent again.
  if (Error err = c.repo().ReportCommandResult(cfg, cmd.ID, out.status, out.result)) {
    log::Print(fmt::format("❌ Failed to report command result: {}", err));
  }
}

printer::CommandOutcome speedTestOutcome(uint64_t bytes, double seconds) {
  // A zero duration would divide by zero. For example, 5,000,000 bytes in 2 s is 5.0 MB, and 8 × 5
  // / 2 gives 20.0 Mbps.
  if (seconds == 0) return {"error", "Test too fast to measure"};
  double mb = static_cast<double>(bytes) / 1e6;
  return {"done", fmt::format("{:.1f} Mbps ({:.1f} MB in {:.1f}s)", 8 * mb / seconds, mb, seconds)};
}

printer::CommandOutcome execSpeedTest(const CommandOptions& opts) {
  Clock& clock = opts.clock != nullptr ? *opts.clock : Clock::Real();
  const SteadyTime start = clock.Steady();
  // The whole body or nothing: a read that fails part-way is a failed test.
  static const http::Client base(http::Client::Options{.timeout = kSpeedTestLimit});
  // The shared client is built once for all calls; a CA file gets a separate client for this call
  // only.
  const http::Client client =
      opts.caFile.empty() ? base : http::Client(http::Client::Options{.timeout = kSpeedTestLimit, .caFile = opts.caFile});
  http::Request req;
  req.url = opts.speedTestURL;
  // Caps the body at 64 MiB (64 << 20 bytes).
  req.maxBody = size_t{64} << 20;
  auto resp = client.Do(req);
  if (!resp) return {"error", fmt::format("Download failed: {}", resp.error())};
  if (resp->status != 200) return {"error", fmt::format("Download failed: server returned {}", resp->status)};
  // Steady time, so a step of the wall clock during the download leaves the rate unchanged.
  const double seconds = std::chrono::duration<double>(clock.Steady() - start).count();
  return speedTestOutcome(resp->body.size(), seconds);
}

printer::CommandOutcome execClearQueue(printer::Spooler& spooler) { return spooler.clearQueue(); }
printer::CommandOutcome execRestartSpooler(printer::Spooler& spooler) { return spooler.restartSpooler(); }

std::string collectPrintQueue(printer::Spooler& spooler) {
  auto items = spooler.queueItems();
  // A listing failure and an empty list both give "[]", so the two cannot be told apart
  // downstream.
  if (!items || items->empty()) return "[]";
  json::Writer w;
  w.BeginArray();
  for (const auto& item : *items) item.WriteJSON(w);
  w.EndArray();
  return w.Finish().value_or("[]");
}

std::string collectPrintQueue() { return collectPrintQueue(printer::defaultSpooler()); }

}  // namespace zenu::client
