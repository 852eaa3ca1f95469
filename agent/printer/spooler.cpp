/*
 * Runs the spooler commands and the snapshot of waiting jobs, for Windows and for CUPS. Each
 * method starts one hidden, time-limited child through runLimited (the Windows clear may start a
 * second). clearQueue and restartSpooler run under kSpoolerCommandLimit and return "done" or
 * "error" with a text. queueItems runs under kSnapshotLimit, reads stdout only and passes it to
 * parsePrintQueueJSON or parseLpstatJobs; it returns none when the child fails. defaultSpooler
 * picks the implementation at compile time and keeps one instance for the whole process.
 */
#include "agent/printer/spooler.h"

#include <cstdlib>
#include <filesystem>

#include "agent/printer/windows_backend.h"
#include "base/format.h"
#include "base/json.h"
#include "base/process.h"

namespace zenu::printer {

// Jobs of printers that cannot be read are skipped, and the result is one compact JSON line.
const std::string_view kPrintQueueScript =
    "Get-Printer | ForEach-Object { Get-PrintJob -PrinterName $_.Name -ErrorAction SilentlyContinue } | "
    "Select-Object Id, DocumentName, PrinterName, JobStatus, Size, UserName | ConvertTo-Json -Compress";

namespace {

constexpr std::string_view kRestartScript = "Restart-Service -Name Spooler -Force -ErrorAction Stop";

// The Cmd is taken by value, so the output mode and the time limit are set on this call's own
// copy.
proc::Outcome runLimited(Cmd c, proc::Output output, Duration limit) {
  c.opts.output = output;
  c.opts.timeLimit = limit;
  return proc::Run(c.argv, c.opts);
}

// Why a child failed, with what it wrote.
std::string failureText(const proc::Outcome& o) {
  std::string out(TrimSpace(o.output));
  if (out.empty()) return o.Failure().String();
  return fmt::format("{}: {}", o.Failure(), out);
}

}  // namespace

// These lower-case keys differ from the PowerShell property names: DocumentName becomes document
// and UserName becomes owner.
void PrintQueueItem::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("id", ID);
  w.Field("document", Document);
  w.Field("printer", Printer);
  w.Field("status", Status);
  w.Field("size", Size);
  w.Field("owner", Owner);
  w.EndObject();
}

std::string anyToString(const json::Value* v) {
  if (v == nullptr || v->is_null()) return "";
  // Unsigned is tested before signed so that values above INT64_MAX keep every digit.
  if (v->is_number_unsigned()) return std::to_string(v->get<uint64_t>());
  if (v->is_number_integer()) return std::to_string(v->get<int64_t>());
  if (v->is_number_float()) {
    // Whole numbers print their digits; others round to the nearest whole
    // number (half to even). Never an exponent.
    return fmt::format("{:.0f}", v->get<double>());
  }
  if (v->is_string()) return v->get<std::string>();
  // Booleans, arrays and objects become compact JSON text, for example true becomes "true"; if
  // Finish fails the field is "".
  json::Writer w;
  json::WriteValue(w, *v);
  return w.Finish().value_or("");
}

std::optional<std::vector<PrintQueueItem>> parsePrintQueueJSON(std::string_view out) {
  std::string_view text = TrimSpace(out);
  // Blank output gives none rather than an empty list; only a parsed "[]" gives an empty list.
  if (text.empty()) return std::nullopt;
  auto v = json::Parse(text);
  if (!v) return std::nullopt;
  std::vector<const json::Value*> objects;
  if (v->is_array()) {
    for (const auto& e : *v) {
      // An array of anything but objects is not a job list; a null entry is
      // a job with no properties.
      if (!e.is_object() && !e.is_null()) return std::nullopt;
      objects.push_back(&e);
    }
  } else if (v->is_object()) {
    objects.push_back(&*v);
  } else {
    return std::nullopt;
  }
  // A null entry is not an object, so every lookup on it returns nullptr and all six fields become
  // "".
  auto prop = [](const json::Value& o, const char* key) -> const json::Value* {
    if (!o.is_object()) return nullptr;
    auto it = o.find(key);
    return it == o.end() ? nullptr : &*it;
  };
  std::vector<PrintQueueItem> items;
  for (const json::Value* o : objects) {
    // The values follow PrintQueueItem's field order: ID, Document, Printer, Status, Size, Owner.
    items.push_back({anyToString(prop(*o, "Id")), anyToString(prop(*o, "DocumentName")),
                     anyToString(prop(*o, "PrinterName")), anyToString(prop(*o, "JobStatus")),
                     anyToString(prop(*o, "Size")), anyToString(prop(*o, "UserName"))});
  }
  return items;
}

// Document and Status stay empty. A line is skipped when it has fewer than three fields or its
// first field has no dash with text on both sides.
std::vector<PrintQueueItem> parseLpstatJobs(std::string_view out) {
  std::vector<PrintQueueItem> items;
  while (!out.empty()) {
    size_t nl = out.find('\n');
    std::string_view line = out.substr(0, nl);
    // The last line may lack a newline; npos then empties the rest so the loop ends.
    out = nl == std::string_view::npos ? std::string_view() : out.substr(nl + 1);
    std::vector<std::string_view> fields;
    for (size_t i = 0; i < line.size();) {
      while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
      size_t start = i;
      while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
      if (i > start) fields.push_back(line.substr(start, i - start));
    }
    if (fields.size() < 3) continue;
    // The last dash splits the first field, so printer names may contain dashes: "Office-Laser-17
    // alice 1024 …" gives printer "Office-Laser", id "17", owner "alice", size "1024".
    size_t dash = fields[0].rfind('-');
    if (dash == std::string_view::npos || dash == 0 || dash + 1 == fields[0].size()) continue;
    PrintQueueItem item;
    item.Printer = std::string(fields[0].substr(0, dash));
    item.ID = std::string(fields[0].substr(dash + 1));
    item.Owner = std::string(fields[1]);
    item.Size = std::string(fields[2]);
    items.push_back(std::move(item));
  }
  return items;
}

// ---- Windows.

CommandOutcome WindowsSpooler::clearQueue() {
  // The filter "name like '%'" matches every printer.
  proc::Outcome o = runLimited(hiddenCmd("wmic", {"printer", "where", "name like '%'", "call", "CancelAllJobs"}),
                               proc::Output::Combined, kSpoolerCommandLimit);
  if (o.Ok()) return {"done", fmt::format("Queue cleared: {}", TrimSpace(o.output))};

  // WMIC failed: empty the spool folder itself, and say so only when it is empty.
  const char* root = std::getenv("SystemRoot");
  if (root == nullptr || *root == '\0') return {"error", "Queue clear failed: SystemRoot is not set"};
  const std::filesystem::path spool = std::filesystem::path(root) / "System32" / "spool" / "PRINTERS";
  const std::string pattern = utf8(spool / "*");
  proc::Outcome del = runLimited(hiddenCmd("cmd", {"/c", "del", "/Q", "/F", pattern}), proc::Output::Combined,
                                 kSpoolerCommandLimit);
  // del's exit code is not checked: only a failure to start or a timeout stops here, and the count
  // of files left below decides the result.
  if (!del.started || del.timedOut) return {"error", fmt::format("Queue clear failed: {}", del.Failure())};
  std::error_code ec;
  size_t left = 0;
  // The error_code forms turn an unreadable folder into an error outcome instead of an exception.
  // Only regular files are counted.
  for (auto it = std::filesystem::directory_iterator(spool, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file()) ++left;
  }
  if (ec) return {"error", fmt::format("Queue clear failed: {}", ec.message())};
  if (left > 0) return {"error", fmt::format("Queue clear failed: {} spool files remain", left)};
  return {"done", "Queue cleared via file delete"};
}

CommandOutcome WindowsSpooler::restartSpooler() {
  proc::Outcome o = runLimited(powershellCmd(Script{std::string(kRestartScript), {}}), proc::Output::Combined,
                               kSpoolerCommandLimit);
  if (o.Ok()) return {"done", "Spooler restarted successfully"};
  std::string out(TrimSpace(o.output));
  // The error shows the child's trimmed output, or the failure itself when there was no output.
  return {"error", fmt::format("Restart failed: {}", out.empty() ? o.Failure().String() : out)};
}

std::optional<std::vector<PrintQueueItem>> WindowsSpooler::queueItems() {
  // Stdout only, so text on PowerShell's error stream cannot break the JSON.
  proc::Outcome o = runLimited(powershellCmd(Script{std::string(kPrintQueueScript), {}}), proc::Output::StdoutOnly,
                               kSnapshotLimit);
  if (!o.Ok()) return std::nullopt;
  return parsePrintQueueJSON(o.output);
}

// ---- CUPS.

CommandOutcome CupsSpooler::clearQueue() {
  // `cancel -a` cancels every job; its trimmed output goes into the done text.
  proc::Outcome o = runLimited(hiddenCmd("cancel", {"-a"}), proc::Output::Combined, kSpoolerCommandLimit);
  if (o.Ok()) return {"done", fmt::format("Queue cleared: {}", TrimSpace(o.output))};
  return {"error", fmt::format("Queue clear failed: {}", failureText(o))};
}

// Nothing is run; this always reports an error.
CommandOutcome CupsSpooler::restartSpooler() { return {"error", "Restart failed: not supported on this platform"}; }

std::optional<std::vector<PrintQueueItem>> CupsSpooler::queueItems() {
  proc::Outcome o = runLimited(hiddenCmd("lpstat", {"-o"}), proc::Output::StdoutOnly, kSnapshotLimit);
  // A failing lpstat gives none, while empty output from a successful run gives an empty list.
  if (!o.Ok()) return std::nullopt;
  return parseLpstatJobs(o.output);
}

Spooler& defaultSpooler() {
  // Never destroyed: a command may still run on some task while the process exits.
#ifdef _WIN32
  static auto* spooler = new WindowsSpooler();
#else
  // The function-local static is set up once even when several threads make the first call
  // together.
  static auto* spooler = new CupsSpooler();
#endif
  return *spooler;
}

}  // namespace zenu::printer
