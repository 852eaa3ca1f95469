// The spooler commands the cloud can ask for (clear the queues, restart the
// spooler) and the snapshot of waiting jobs the heavy heartbeat carries.
// Windows: WMIC, cmd and PowerShell, hidden and time-limited. Elsewhere the
// CUPS tools `cancel` and `lpstat` stand in.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_value.h"
#include "base/timefmt.h"

namespace zenu::json {
class Writer;
}

namespace zenu::printer {

// One waiting spooler job; every field is text.
struct PrintQueueItem {
  std::string ID;        // id
  std::string Document;  // document
  std::string Printer;   // printer
  std::string Status;    // status
  std::string Size;      // size
  std::string Owner;     // owner

  void WriteJSON(json::Writer& w) const;
  bool operator==(const PrintQueueItem&) const = default;
};

// A command's outcome: "done" or "error", and its text.
struct CommandOutcome {
  std::string status;
  std::string result;
  bool operator==(const CommandOutcome&) const = default;
};

// Time limits: a command child, and the snapshot (which delays the heavy heartbeat).
inline constexpr Duration kSpoolerCommandLimit = std::chrono::seconds(60);
inline constexpr Duration kSnapshotLimit = std::chrono::seconds(30);

class Spooler {
 public:
  virtual ~Spooler() = default;
  virtual CommandOutcome clearQueue() = 0;
  virtual CommandOutcome restartSpooler() = 0;
  // The waiting jobs; none when they cannot be listed.
  virtual std::optional<std::vector<PrintQueueItem>> queueItems() = 0;
};

// PowerShell, WMIC and cmd; runs anywhere those names are on PATH.
class WindowsSpooler final : public Spooler {
 public:
  CommandOutcome clearQueue() override;
  CommandOutcome restartSpooler() override;
  std::optional<std::vector<PrintQueueItem>> queueItems() override;
};

// `cancel -a` and `lpstat -o`; restarting is not offered.
class CupsSpooler final : public Spooler {
 public:
  CommandOutcome clearQueue() override;
  CommandOutcome restartSpooler() override;
  std::optional<std::vector<PrintQueueItem>> queueItems() override;
};

// The platform's spooler.
Spooler& defaultSpooler();

// The snapshot script's output: a JSON array of objects, or the single
// object the cmdlet writes for one job; none for anything else.
std::optional<std::vector<PrintQueueItem>> parsePrintQueueJSON(std::string_view out);
// A property as text: missing or null → ""; a whole number → its digits; any
// other number → rounded to a whole number; a string → itself; anything else
// → its compact JSON text.
std::string anyToString(const json::Value* v);
// `lpstat -o` lines: "<printer>-<id> <owner> <size> <date…>".
std::vector<PrintQueueItem> parseLpstatJobs(std::string_view out);

extern const std::string_view kPrintQueueScript;

}  // namespace zenu::printer
