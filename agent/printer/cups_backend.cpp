/*
 * Runs the CUPS command-line tools as child processes. printFile builds an `lp` argument list,
 * adding `-o raw` for raw jobs, and runs it with combined output under the print time limit.
 * listPrinters runs `lpstat -d -e` under the C locale and hands its stdout to parseLpstat. Both
 * add opts_.env to the child's environment.
 */
#include "agent/printer/cups_backend.h"

#include "base/format.h"

namespace zenu::printer {

proc::Outcome CupsBackend::printFile(Method method, const std::filesystem::path& file, const std::string& printer) {
  std::vector<std::string> argv = {"lp", "-d", printer};
  if (method == Method::Raw) {
    argv.push_back("-o");
    argv.push_back("raw");
  }
  argv.push_back(file.string());
  proc::Options o;
  o.output = proc::Output::Combined;
  o.timeLimit = opts_.printLimit;
  o.env = opts_.env;
  return proc::Run(argv, o);
}

Result<std::vector<Printer>> CupsBackend::listPrinters() {
  proc::Options o;
  o.output = proc::Output::StdoutOnly;
  o.timeLimit = opts_.listLimit;
  o.env = opts_.env;
  // The default's line is translated; the parser reads the C locale's words.
  o.env["LC_ALL"] = "C";
  o.env["LANG"] = "C";
  proc::Outcome out = proc::Run({"lpstat", "-d", "-e"}, o);
  if (!out.Ok()) return Fail(Wrap(out.Failure(), "failed to list printers"));
  return parseLpstat(out.output);
}

// Defaults are marked only after every line is read, so the default's line may come before or
// after its queue. A default naming no listed queue marks none; for example, "gone" with only
// "zebra" listed.
std::vector<Printer> parseLpstat(std::string_view out) {
  constexpr std::string_view kDefault = "system default destination:";
  constexpr std::string_view kNoDefault = "no system default destination";
  std::vector<Printer> printers;
  std::string def;
  while (!out.empty()) {
    size_t nl = out.find('\n');
    std::string_view line = TrimSpace(out.substr(0, nl));
    // A last line without a newline is still read, and the loop then ends on the empty view.
    out = nl == std::string_view::npos ? std::string_view{} : out.substr(nl + 1);
    if (line.empty() || line == kNoDefault) continue;
    if (line.starts_with(kDefault)) {
      def = TrimSpace(line.substr(kDefault.size()));
      continue;
    }
    Printer p;
    p.Name = line;
    printers.push_back(std::move(p));
  }
  for (auto& p : printers) p.IsDefault = !def.empty() && p.Name == def;
  return printers;
}

}  // namespace zenu::printer
