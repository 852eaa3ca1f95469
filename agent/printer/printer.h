// Local printing: one document on a named printer, and the printer list.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace zenu::json {
class Writer;
}

namespace zenu::printer {

// One document to print; Print does not change it.
struct PrintJob {
  int64_t ID = 0;            // id (only names the temporary file)
  std::string Title;         // title
  std::string PrinterName;   // printer_name
  std::string ContentType;   // content_type (compared without regard to case)
  std::string Content;       // content: the bytes in standard base64
};

struct Printer {
  std::string Name;                                  // name
  bool IsDefault = false;                            // default
  std::map<std::string, std::string> Capabilities;  // capabilities (always empty)

  // {"name":…,"default":…,"capabilities":{}}
  void WriteJSON(json::Writer& w) const;
};

// Prints one job: (true, "") when the print child ended with exit code 0,
// else (false, failure text). Blocking; safe from many tasks at once.
std::pair<bool, std::string> Print(const PrintJob& job);

// How one print ended, for callers that retry.
struct PrintOutcome {
  bool ok = false;
  std::string message;  // the failure text when not ok
  // Killed at its time limit: the spooler may have taken some or all of it,
  // so printing it again may print it twice.
  bool cutOff = false;
};

// Print, telling a print cut off at its time limit from other failures.
PrintOutcome PrintWithOutcome(const PrintJob& job);

// The local printers. An error only when every enumeration method failed.
// No printer found gives an empty list, which callers that serialise it
// unchanged write as JSON null.
Result<std::vector<Printer>> ListPrinters();

}  // namespace zenu::printer
