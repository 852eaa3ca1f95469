// Remote commands from the cloud print server (speed test, clearing the print
// queues, an update at once, restarting the spooler) and the spooler snapshot
// for the heavy heartbeat.
#pragma once

#include <string>
#include <vector>

#include "agent/client/client.h"
#include "agent/printer/spooler.h"
#include "base/clock.h"
#include "base/http_client.h"

namespace zenu::client {

// The download the speed test times: 5,000,000 bytes.
inline constexpr const char* kSpeedTestURL = "https://speed.cloudflare.com/__down?bytes=5000000";
inline constexpr Duration kSpeedTestLimit = std::chrono::seconds(60);

struct CommandOptions {
  std::string speedTestURL = kSpeedTestURL;
  printer::Spooler* spooler = nullptr;  // none: the platform's
  Clock* clock = nullptr;               // times the speed test; none: the real clock
  std::string caFile;                   // extra trusted certificates for the speed test; tests only
};

// Starts one task per command, in list order, and returns at once.
void executeCommands(Client& c, const std::vector<RemoteCmd>& cmds, const config::Config& cfg,
                     const CommandOptions& opts = {});
// Runs one command and reports its outcome (the body of each task).
void executeCommand(Client& c, const RemoteCmd& cmd, const config::Config& cfg, const CommandOptions& opts);

printer::CommandOutcome execSpeedTest(const CommandOptions& opts);
// The speed test's outcome for bytes read in seconds.
printer::CommandOutcome speedTestOutcome(uint64_t bytes, double seconds);
printer::CommandOutcome execClearQueue(printer::Spooler& spooler);
printer::CommandOutcome execRestartSpooler(printer::Spooler& spooler);

// The snapshot: the compact JSON list of waiting jobs; "[]" when there are
// none or they cannot be listed.
std::string collectPrintQueue(printer::Spooler& spooler);
std::string collectPrintQueue();

}  // namespace zenu::client
