/*
 * Exercises the process runner against real programs: sh scripts check output capture, exit codes,
 * signal deaths and failure texts, that arguments and environment pass as data, that large output
 * drains, and that no descriptor leaks. Time-limit tests start a backgrounded grandchild and use
 * /proc to prove the whole group dies, including after the output has closed. Detached starts are
 * checked for a different parent, the working folder and error texts. Windows quoting is checked
 * on every platform against a local reader of CommandLineToArgvW's rules, with fixed and seeded
 * random argument lists.
 */
#include "base/process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "base/file.h"
#include "testing/tempdir.h"

namespace zenu::proc {
namespace {

using namespace std::chrono_literals;

// The script is one argv element after -c, so it reaches sh unchanged.
Outcome sh(const std::string& script, Options opts = {}) {
  return proc::Run({"sh", "-c", script}, opts);
}

TEST(ProcessRun, OutputExitCodeAndFailureText) {
  struct Case {
    std::string script;
    Output output;
    std::string wantOutput;
    int wantExit;
    std::string wantFailure;
  };
  // In the last case the shell signals itself, so exitCode stays -1 and the text comes from
  // strsignal in lower case.
  const Case cases[] = {
      {"echo out; echo err >&2", Output::Combined, "out\nerr\n", 0, "<nil>"},
      {"echo out; echo err >&2", Output::StdoutOnly, "out\n", 0, "<nil>"},
      {"echo failing; exit 3", Output::Combined, "failing\n", 3, "exit status 3"},
      {"kill -TERM $$", Output::Combined, "", -1, "signal: terminated"},
  };
  for (const auto& c : cases) {
    Options o;
    o.output = c.output;
    Outcome r = sh(c.script, o);
    EXPECT_TRUE(r.started) << c.script;
    EXPECT_EQ(r.output, c.wantOutput) << c.script;
    EXPECT_EQ(r.exitCode, c.wantExit) << c.script;
    EXPECT_EQ(r.Failure().Message(), c.wantFailure) << c.script;
    EXPECT_EQ(r.Ok(), c.wantFailure == "<nil>") << c.script;
  }
}

TEST(ProcessRun, MissingProgramDoesNotStart) {
  Outcome r = proc::Run({"zenu-no-such-program", "x"});
  EXPECT_FALSE(r.started);
  EXPECT_FALSE(r.Ok());
  EXPECT_EQ(r.Failure().Message(), "exec: \"zenu-no-such-program\": executable file not found in $PATH");
  EXPECT_FALSE(proc::Run({}).started);
}

TEST(ProcessRun, ArgumentsAndEnvironmentTravelAsData) {
  // Quotes, $(...), backticks, a backslash, a newline and non-ASCII bytes: any pass through a
  // shell string would run the touch or change the bytes.
  const std::string tricky = "a b'c\"d;$(touch x)`e`\\\n\xe2\x80\x99";
  Options o;
  o.env["ZENU_TEST_VALUE"] = tricky;
  o.env["HOME"] = "/replaced";
  // "sh" fills $0, so tricky becomes $1.
  Outcome r = proc::Run({"sh", "-c", "printf '%s|%s|%s' \"$1\" \"$ZENU_TEST_VALUE\" \"$HOME\"", "sh", tricky}, o);
  ASSERT_TRUE(r.Ok()) << r.Failure().Message();
  EXPECT_EQ(r.output, tricky + "|" + tricky + "|/replaced");
}

TEST(ProcessRun, LargeOutputDoesNotBlockTheChild) {
  // 3,000,000 bytes fill the pipe many times over; the child ends only if the parent keeps
  // reading, and the size is under kMaxOutput so all of it is kept.
  Outcome r = proc::Run({"head", "-c", "3000000", "/dev/zero"});
  ASSERT_TRUE(r.Ok());
  EXPECT_EQ(r.output.size(), 3000000u);
}

TEST(ProcessRun, ChildInheritsNoDescriptors) {
  // Opened without close-on-exec, as a careless library would.
  int fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 3);
  Outcome r = sh("if [ -e /proc/$$/fd/" + std::to_string(fd) + " ]; then echo leaked; else echo clean; fi");
  ::close(fd);
  EXPECT_EQ(r.output, "clean\n");
}

// kill(pid, 0) fails once the process is reaped; a zombie shows 'Z' two characters after the last
// ')' of /proc/pid/stat, where rfind skips a ')' in the command name. 200 tries of 10 ms wait
// about 2 s.
bool processGone(pid_t pid) {
  for (int i = 0; i < 200; ++i) {
    if (::kill(pid, 0) != 0) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string s;
    std::getline(stat, s);
    auto close = s.rfind(')');
    if (close != std::string::npos && close + 2 < s.size() && s[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(ProcessRun, TimeLimitKillsTheWholeGroup) {
  testing::TempDir dir;
  auto pidFile = dir.path() / "grandchild";
  Options o;
  // Long enough for a loaded machine to reach the echo; the point is the kill.
  o.timeLimit = 1s;
  auto start = std::chrono::steady_clock::now();
  // The background sleep shares the shell's group and holds the pipe; wait keeps the shell alive
  // until the kill.
  Outcome r = sh("sleep 60 & echo $! > '" + pidFile.string() + "'; echo started; wait", o);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(r.started);
  EXPECT_TRUE(r.timedOut);
  EXPECT_FALSE(r.Ok());
  EXPECT_EQ(r.output, "started\n");
  EXPECT_EQ(r.Failure().Message(), "killed at the time limit of 1s");
  // Far below the 60 s sleep, so the run ended by the kill.
  EXPECT_LT(took, 20s);
  std::ifstream in(pidFile);
  pid_t grandchild = 0;
  in >> grandchild;
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(processGone(grandchild));
}

TEST(ProcessRun, TimeLimitAppliesAfterTheOutputCloses) {
  Options o;
  o.timeLimit = 1s;
  // The redirection closes the pipe early, so only the WNOHANG wait after the read loop can
  // enforce the limit.
  Outcome r = sh("echo bye; exec >/dev/null 2>&1; sleep 60", o);
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(r.output, "bye\n");
  // A quick exit under a long limit returns from the WNOHANG poll with a clean status.
  o.timeLimit = 30s;
  r = sh("echo quick", o);
  EXPECT_TRUE(r.Ok());
  EXPECT_FALSE(r.timedOut);
}

TEST(StartDetached, RunsOutsideOurProcessTree) {
  testing::TempDir dir;
  auto out = dir.path() / "parent";
  auto tmp = dir.path() / "parent.tmp";
  // A nil Error tests false. The script writes to a temporary name and renames, so the reader
  // never sees a partial number.
  ASSERT_FALSE(StartDetached({"sh", "-c", "echo $PPID > \"$1\"; mv \"$1\" \"$2\"", "sh", tmp.string(), out.string()}));
  pid_t parent = 0;
  for (int i = 0; i < 500 && parent == 0; ++i) {
    std::ifstream in(out);
    in >> parent;
    if (parent == 0) std::this_thread::sleep_for(10ms);
  }
  ASSERT_GT(parent, 0) << "the detached program did not run";
  // A parent other than this test process shows the double fork.
  EXPECT_NE(parent, ::getpid());

  // In a given folder (with a blank in its name): a relative program path
  // still names the file from here.
  const auto work = dir.path() / "work folder";
  std::filesystem::create_directory(work);
  // A path relative to the test's folder, which would name a missing file if resolved after
  // changing into work.
  const auto script = std::filesystem::relative(dir.path() / "pwd.sh");
  ASSERT_FALSE(fs::WriteFile(dir.path() / "pwd.sh", "#!/bin/sh\npwd -P > cwd.tmp; mv cwd.tmp cwd\n", 0755));
  ASSERT_FALSE(StartDetached({script.string()}, work));
  std::string cwd;
  for (int i = 0; i < 500 && cwd.empty(); ++i) {
    std::ifstream in(work / "cwd");
    std::getline(in, cwd);
    if (cwd.empty()) std::this_thread::sleep_for(10ms);
  }
  // pwd -P resolves links, so the expectation is canonical too.
  EXPECT_EQ(cwd, std::filesystem::canonical(work).string());
  EXPECT_EQ(StartDetached({"sh", "-c", "true"}, dir.path() / "missing").Message(),
            "chdir " + (dir.path() / "missing").string() + ": No such file or directory");

  EXPECT_EQ(StartDetached({"zenu-no-such-program"}).Message(),
            "exec: \"zenu-no-such-program\": executable file not found in $PATH");
  // A non-nil Error tests true: the slash skips the search, and the exec failure comes back
  // through the pipe.
  EXPECT_TRUE(StartDetached({"/nonexistent/zenu-prog"}));
}

// CommandLineToArgvW's reading of a command line: the program name up to the
// next quote or white space, then arguments by the backslash-and-quote rules.
std::vector<std::string> parseWindowsCommandLine(const std::string& line) {
  // Reads the program name up to the closing quote or white space with no escapes, then each
  // argument by the backslash and quote rules; a doubled quote inside quotes is a literal quote.
  std::vector<std::string> out;
  size_t i = 0;
  std::string prog;
  if (i < line.size() && line[i] == '"') {
    ++i;
    while (i < line.size() && line[i] != '"') prog += line[i++];
    if (i < line.size()) ++i;
  } else {
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') prog += line[i++];
  }
  out.push_back(prog);
  for (;;) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    std::string arg;
    bool quoted = false;
    while (i < line.size()) {
      char c = line[i];
      if (!quoted && (c == ' ' || c == '\t')) break;
      // Example: three backslashes then a quote give one backslash and a literal quote; two then a
      // quote give one backslash, and the quote opens or closes quoting.
      if (c == '\\') {
        size_t n = 0;
        while (i < line.size() && line[i] == '\\') {
          ++n;
          ++i;
        }
        if (i < line.size() && line[i] == '"') {
          arg.append(n / 2, '\\');
          if (n % 2 == 1) {
            arg += '"';
            ++i;
          }
        } else {
          arg.append(n, '\\');
        }
        continue;
      }
      if (c == '"') {
        if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          arg += '"';
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      arg += c;
      ++i;
    }
    out.push_back(arg);
  }
  return out;
}

TEST(WindowsQuoting, KnownForms) {
  // A trailing backslash is doubled only when quoting follows it: "C:\\path\\" passes unchanged,
  // "C:\\my path\\" gets its last backslash doubled before the closing quote.
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"C:\\path\\", "C:\\path\\"},
      {"C:\\my path\\", "\"C:\\my path\\\\\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a\\\"b", "\"a\\\\\\\"b\""},
      {"tab\there", "\"tab\there\""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(QuoteWindowsArg(in), want) << in;
  // The program name is quoted as a whole, with its backslashes left alone.
  EXPECT_EQ(BuildWindowsCommandLine({"C:\\Program Files\\x.exe", "-a", "b c"}), "\"C:\\Program Files\\x.exe\" -a \"b c\"");
}

TEST(WindowsQuoting, RoundTripsThroughTheParser) {
  // The fixed lines cover an empty argument, a lone quote, backslash runs before quotes and a
  // trailing backslash.
  std::vector<std::vector<std::string>> lines = {
      {"powershell", "-NoProfile", "-Command", "$x = 'a \"b\" c'\nexit 0"},
      {"C:\\Program Files\\SumatraPDF\\SumatraPDF.exe", "\\\\server\\share\\", "", "\"", "\\\"", "\\\\\""},
      {"wmic", "printer", "get", "name,default", "/format:csv"},
      {"prog", "Zebra “ZD420” ‘label’ ; $env:X", "a\\\\b", "end\\"},
  };
  // A fixed seed makes failures repeatable; the alphabet of blank, tab, quote, backslash and
  // letters reaches every rule in 500 lists of four arguments up to seven characters.
  std::mt19937 rng(42);
  const std::string alphabet = "a \t\"\\b";
  for (int n = 0; n < 500; ++n) {
    std::vector<std::string> argv = {"prog"};
    for (int a = 0; a < 4; ++a) {
      std::string s;
      int len = static_cast<int>(rng() % 8);
      for (int k = 0; k < len; ++k) s += alphabet[rng() % alphabet.size()];
      argv.push_back(s);
    }
    lines.push_back(argv);
  }
  for (const auto& argv : lines) {
    std::string line = BuildWindowsCommandLine(argv);
    EXPECT_EQ(parseWindowsCommandLine(line), argv) << line;
  }
}

}  // namespace
}  // namespace zenu::proc
