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
  int signal = 0;         // POSIX: the signal that ended it, else 0
  bool timedOut = false;  // killed at the time limit
  std::optional<Duration> timeLimit;  // the limit it ran under
  std::string output;     // as chosen by Options::output
  Error err;              // why it did not start, or why it failed to be waited for

  // Started, not killed, exit code 0.
  bool Ok() const { return started && err.IsNil() && !timedOut && exitCode == 0; }
  // nil when Ok(); otherwise the reason: the start error,
  // "exit status 1", "signal: killed", or the time limit that ended it.
  Error Failure() const;
};

// Output kept per child; the rest is read and dropped so the child never
// blocks on a full pipe.
inline constexpr size_t kMaxOutput = 8u << 20;

// Runs argv[0] (looked up on PATH) with the rest as its arguments and waits
// until the child has exited and its output has closed; whatever is still
// pending at the time limit is killed with the child's process group (job).
Outcome Run(const std::vector<std::string>& argv, const Options& opts = {});

// Starts argv without waiting: visible, unlimited, not killed with the agent.
// The child starts in dir; empty: the agent's own working folder.
Error StartDetached(const std::vector<std::string>& argv, const std::filesystem::path& dir = {});

// Windows command-line quoting of one argument (CommandLineToArgvW rules), and
// the whole command line; pure functions, tested on every platform.
std::string QuoteWindowsArg(const std::string& arg);
std::string BuildWindowsCommandLine(const std::vector<std::string>& argv);

}  // namespace zenu::proc
