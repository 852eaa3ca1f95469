// Child processes: argv only (never a shell string), no inherited handles.
// Waited children run hidden on Windows with a time limit that kills their
// process tree; detached starts are visible, unlimited and outlive the agent.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"

namespace zenu::proc {

enum class Output {
  Combined,    // standard output and standard error together (print scripts)
  StdoutOnly,  // standard output; standard error discarded (listings)
};

struct Options {
  Output output = Output::Combined;
  // Killed (with its process tree) when still running after this long.
  std::optional<Duration> timeLimit;
  // Added to (or replacing in) the inherited environment.
  std::map<std::string, std::string> env;
  // Hide the child's window (Windows); ignored on POSIX.
  bool hidden = true;
};

struct Outcome {
  bool started = false;   // false: the program could not be started (see err)
  int exitCode = -1;      // exit code; -1 when killed by a signal or not started
  bool timedOut = false;  // killed at the time limit
  std::string output;     // as chosen by Options::output
  Error err;              // why it did not start, or why it failed to be waited for
};

// Runs argv[0] (looked up on PATH) with the rest as its arguments and waits.
Outcome Run(const std::vector<std::string>& argv, const Options& opts = {});

// Starts argv without waiting: visible, unlimited, not killed with the agent.
Error StartDetached(const std::vector<std::string>& argv);

// Windows command-line quoting of one argument (CommandLineToArgvW rules), and
// the whole command line; pure functions, tested on every platform.
std::string QuoteWindowsArg(const std::string& arg);
std::string BuildWindowsCommandLine(const std::vector<std::string>& argv);

}  // namespace zenu::proc
