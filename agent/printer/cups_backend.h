// Printing through CUPS, this machine's stand-in for the Windows spooler:
// `lp` for jobs and `lpstat` for the printer list, argv only.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "agent/printer/backend.h"

namespace zenu::printer {

class CupsBackend final : public PrintBackend {
 public:
  struct Options {
    // Added to the children's environment (CUPS_SERVER names a scheduler).
    std::map<std::string, std::string> env;
    Duration printLimit = kPrintTimeLimit;
    Duration listLimit = kListTimeLimit;
  };
  explicit CupsBackend(Options opts) : opts_(std::move(opts)) {}

  // Raw and text jobs go to the queue unfiltered (-o raw); CUPS renders PDF.
  proc::Outcome printFile(Method method, const std::filesystem::path& file, const std::string& printer) override;
  Result<std::vector<Printer>> listPrinters() override;

 private:
  Options opts_;
};

// The output of `lpstat -d -e`: one destination per line, and the default
// destination's line. CUPS names hold no blanks, so the two cannot be confused.
std::vector<Printer> parseLpstat(std::string_view out);

}  // namespace zenu::printer
