// The parts of the process runner that are the same on every platform:
// failure texts and Windows command-line quoting (pure, tested here).
#include <cstring>
#include <string>

#include "base/format.h"
#include "base/process.h"

namespace zenu::proc {

Error Outcome::Failure() const {
  if (!started) return err ? err : Error::New("process did not start");
  if (err) return err;
  if (timedOut) {
    return Errorf("killed at the time limit of {}", DurationString(timeLimit.value_or(Duration{})));
  }
  if (signal != 0) {
#ifndef _WIN32
    const char* name = ::strsignal(signal);
    if (name != nullptr) return Errorf("signal: {}", AsciiLower(name));
#endif
    return Errorf("signal: {}", signal);
  }
  if (exitCode != 0) return Errorf("exit status {}", exitCode);
  return {};
}

// CommandLineToArgvW (and the C runtime) read 2n backslashes before a quote
// as n backslashes and the quote as a delimiter, 2n+1 as n and a literal
// quote; backslashes elsewhere are literal.
std::string QuoteWindowsArg(const std::string& arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) return arg;
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    out += c;
    backslashes = 0;
  }
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

// The program name is read by other rules: up to the next quote when it
// starts with one, else up to white space, with no backslash escapes. A
// Windows file name cannot hold a quote, so quoting is all it needs.
std::string BuildWindowsCommandLine(const std::vector<std::string>& argv) {
  std::string line;
  for (size_t i = 0; i < argv.size(); ++i) {
    if (i > 0) {
      line += ' ';
      line += QuoteWindowsArg(argv[i]);
      continue;
    }
    const std::string& prog = argv[0];
    if (prog.empty() || prog.find_first_of(" \t") != std::string::npos) {
      line += '"' + prog + '"';
    } else {
      line += prog;
    }
  }
  return line;
}

}  // namespace zenu::proc
