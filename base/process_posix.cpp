// Process runner on POSIX: posix_spawnp into a process group of its own, the
// child's descriptors limited to /dev/null and the output pipe, the group
// killed at the time limit.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/process.h"

// The process's own environment array; mergedEnv copies from it for waited children, and
// StartDetached passes it unchanged to execve.
extern char** environ;

namespace zenu::proc {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Owns a descriptor.
class Fd {
 public:
  // -1 means empty. reset closes at most once and marks the object empty, so a later reset or the
  // destructor does not close a reused number; copying is deleted so only one owner closes.
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// ENOENT for a bare name gives the PATH text the tests expect, for example "exec:
// \"zenu-no-such-program\": executable file not found in $PATH"; any other code, or a name with a
// slash, gives "fork/exec prog: strerror".
Error startError(const std::string& prog, int err) {
  if (err == ENOENT && prog.find('/') == std::string::npos) {
    return Errorf("exec: \"{}\": executable file not found in $PATH", prog);
  }
  return Errorf("fork/exec {}: {}", prog, std::strerror(err));
}

// The inherited environment with env's entries added or replaced.
std::vector<std::string> mergedEnv(const std::map<std::string, std::string>& env) {
  // Each inherited "K=V" is kept unless its key (the text before the first '=') is in env, and
  // env's entries follow in map order. Example: env {HOME: /replaced} drops the inherited HOME and
  // appends HOME=/replaced.
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view kv(*e);
    if (!env.empty() && env.contains(std::string(kv.substr(0, kv.find('='))))) continue;
    out.emplace_back(kv);
  }
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// The pointers point into items' buffers, so items must outlive them and stay unchanged; the
// trailing nullptr ends the array as posix_spawnp and execve require.
std::vector<char*> pointers(std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (auto& s : items) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Spawn settings for a waited child, released on every path.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

// Rounds up, so 0.4 ms left gives 1 rather than a premature 0, and caps at 60000 so the value fits
// poll's int; the read loop recomputes it after every wake-up.
int remainingMillis(SteadyClock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
  if (left <= 0) return 0;
  return left > 60'000 ? 60'000 : static_cast<int>(left);
}

// A normal exit sets exitCode; death by signal sets signal and leaves exitCode at -1, which
// Failure turns into "signal: name".
void recordStatus(Outcome& o, int status) {
  if (WIFEXITED(status)) {
    o.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    o.signal = WTERMSIG(status);
  }
}

}  // namespace

Outcome Run(const std::vector<std::string>& argv, const Options& opts) {
  Outcome o;
  o.timeLimit = opts.timeLimit;
  if (argv.empty() || argv[0].empty()) {
    o.err = Error::New("exec: no command");
    return o;
  }
  int p[2];
  // Both ends are close-on-exec so the parent's copies reach no child; this child gets the write
  // end only through the dup2 onto 1 (and 2), which clears the flag on the new descriptor.
  if (::pipe2(p, O_CLOEXEC) != 0) {
    o.err = Errorf("pipe: {}", std::strerror(errno));
    return o;
  }
  Fd readEnd(p[0]);
  Fd writeEnd(p[1]);
  // Standard input from /dev/null: a child that reads it sees end of file at once.
  Fd devnull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (devnull.get() < 0) {
    o.err = Errorf("open /dev/null: {}", std::strerror(errno));
    return o;
  }

  SpawnSetup s;
  posix_spawn_file_actions_adddup2(&s.actions, devnull.get(), 0);
  posix_spawn_file_actions_adddup2(&s.actions, writeEnd.get(), 1);
  posix_spawn_file_actions_adddup2(&s.actions,
                                   opts.output == Output::Combined ? writeEnd.get() : devnull.get(), 2);
  // Whatever else this process has open (sockets, the instance port, files
  // opened without close-on-exec by a library) stays out of the child.
  posix_spawn_file_actions_addclosefrom_np(&s.actions, 3);
  // An empty mask and every signal at default, so blocked or ignored signals of the agent do not
  // carry over; process group 0 makes the child lead a new group whose id equals its pid, which
  // kill(-pid) targets.
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&s.attr, &none);
  posix_spawnattr_setsigdefault(&s.attr, &all);
  posix_spawnattr_setpgroup(&s.attr, 0);
  posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // A mutable copy, because pointers needs char* into the strings.
  std::vector<std::string> args(argv.begin(), argv.end());
  std::vector<std::string> envs = mergedEnv(opts.env);
  auto cargs = pointers(args);
  auto cenv = pointers(envs);
  pid_t pid = -1;
  // posix_spawnp returns the error number instead of setting errno, and searches PATH itself.
  int rc = ::posix_spawnp(&pid, argv[0].c_str(), &s.actions, &s.attr, cargs.data(), cenv.data());
  // The parent's write end must be closed before reading, or read would never see end of file and
  // the loop would run until the limit or forever.
  writeEnd.reset();
  devnull.reset();
  if (rc != 0) {
    o.err = startError(argv[0], rc);
    return o;
  }
  o.started = true;

  const bool limited = opts.timeLimit.has_value();
  const auto deadline = limited ? SteadyClock::now() + *opts.timeLimit : SteadyClock::time_point::max();
  // The negative pid signals the whole group, grandchildren included, and timedOut ends the read
  // loop.
  auto killGroup = [&] {
    ::kill(-pid, SIGKILL);
    o.timedOut = true;
  };

  // Read until every writer has closed the pipe (the child and anything it
  // started that kept it) or the limit passes.
  char buf[65536];
  while (!o.timedOut) {
    pollfd pfd{readEnd.get(), POLLIN, 0};
    int timeout = limited ? remainingMillis(deadline) : -1;
    if (limited && timeout == 0) {
      killGroup();
      break;
    }
    // A timeout (n == 0) or EINTR loops back, so remainingMillis reaches 0 and the group is
    // killed.
    int n = ::poll(&pfd, 1, timeout);
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    ssize_t got = ::read(readEnd.get(), buf, sizeof buf);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      break;
    }
    // End of file: every writer has closed the pipe.
    if (got == 0) break;
    // Bytes past kMaxOutput are read and dropped; min keeps the subtraction from wrapping.
    // Example: with 10 bytes of room and 65536 read, 10 are kept.
    size_t room = kMaxOutput - std::min(kMaxOutput, o.output.size());
    o.output.append(buf, std::min(room, static_cast<size_t>(got)));
  }
  readEnd.reset();

  // The child may have closed its output and still run: keep to the limit.
  int status = 0;
  // waitpid has no timeout, so it is polled with WNOHANG, sleeping 200 µs, then 400, doubling up
  // to 20 ms, until the deadline.
  if (limited && !o.timedOut) {
    auto pause = std::chrono::microseconds(200);
    for (;;) {
      pid_t w = ::waitpid(pid, &status, WNOHANG);
      if (w == pid) {
        recordStatus(o, status);
        return o;
      }
      if (w < 0 && errno != EINTR) {
        o.err = Errorf("wait: {}", std::strerror(errno));
        return o;
      }
      if (SteadyClock::now() >= deadline) {
        killGroup();
        break;
      }
      std::this_thread::sleep_for(pause);
      pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(20));
    }
  }
  // A blocking reap, reached when unlimited or after a kill; a killed child records SIGKILL, but
  // Failure reports timedOut first.
  for (;;) {
    if (::waitpid(pid, &status, 0) == pid) break;
    if (errno != EINTR) {
      o.err = Errorf("wait: {}", std::strerror(errno));
      return o;
    }
  }
  recordStatus(o, status);
  return o;
}

namespace {

// execvp's search, done before forking so the child only calls what is safe
// after fork in a threaded process.
Result<std::string> lookPath(const std::string& prog) {
  // A name with a slash is used as given, relative to the current folder. An unset or empty PATH
  // falls back to a default list, and an empty entry means ".". A candidate must be a regular file
  // with execute permission.
  if (prog.find('/') != std::string::npos) return prog;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr && *path != '\0' ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    size_t colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    if (dir.empty()) dir = ".";
    std::string cand = dir + "/" + prog;
    struct stat st;
    if (::stat(cand.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(cand.c_str(), X_OK) == 0) {
      return cand;
    }
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return Fail(startError(prog, ENOENT));
}

}  // namespace

// Forks twice so the program is not our child (nothing to reap, nothing that
// ends with us) and reports an exec failure through a close-on-exec pipe.
Error StartDetached(const std::vector<std::string>& argv, const std::filesystem::path& dir) {
  if (argv.empty() || argv[0].empty()) return Error::New("exec: no command");
  auto path = lookPath(argv[0]);
  if (!path) return path.error();
  // The folder is checked here so a bad one is reported as "chdir dir: reason"; a chdir failure in
  // the child would come back as a start error instead.
  if (!dir.empty()) {
    // A relative program path names a file from here, not from dir.
    std::error_code ec;
    std::filesystem::path abs = std::filesystem::absolute(*path, ec);
    // The absolute path is computed before the child changes folder; if that fails the path stays
    // as found.
    if (!ec) *path = abs.string();
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return Errorf("chdir {}: {}", dir.string(), std::strerror(errno));
    if (!S_ISDIR(st.st_mode)) return Errorf("chdir {}: {}", dir.string(), std::strerror(ENOTDIR));
  }
  const char* workDir = dir.empty() ? nullptr : dir.c_str();
  std::vector<std::string> args(argv.begin(), argv.end());
  auto cargs = pointers(args);
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return Errorf("pipe: {}", std::strerror(errno));
  Fd readEnd(p[0]);
  Fd writeEnd(p[1]);
  Fd devnull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (devnull.get() < 0) return Errorf("open /dev/null: {}", std::strerror(errno));
  // Everything the child uses is prepared before fork, so the child touches only this memory.
  const char* file = path->c_str();
  const int nullFd = devnull.get();
  const int errFd = writeEnd.get();

  pid_t mid = ::fork();
  if (mid < 0) return Errorf("fork: {}", std::strerror(errno));
  if (mid == 0) {
    // Only async-signal-safe calls from here on.
    ::setsid();
    pid_t grand = ::fork();
    // The middle process exits at once (1 if the second fork failed), so the grandchild gets a new
    // parent and only the middle one is reaped here.
    if (grand != 0) ::_exit(grand < 0 ? 1 : 0);
    ::dup2(nullFd, 0);
    ::dup2(nullFd, 1);
    ::dup2(nullFd, 2);
    // Descriptors 3 and up are marked close-on-exec rather than closed, so errFd stays open until
    // execve succeeds and the parent then reads end of file. If close_range fails, the loop marks
    // 3..4095 instead.
    if (::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */) != 0) {
      for (int fd = 3; fd < 4096; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
    }
    // execve returns only on failure; a failed chdir skips it and reports its own errno the same
    // way.
    if (workDir == nullptr || ::chdir(workDir) == 0) ::execve(file, cargs.data(), environ);
    int e = errno;
    (void)!::write(errFd, &e, sizeof e);
    ::_exit(127);
  }
  // Closing the parent's copy lets the read below end when the grandchild's execve closes the last
  // one.
  writeEnd.reset();
  devnull.reset();
  int status = 0;
  while (::waitpid(mid, &status, 0) < 0 && errno == EINTR) {
  }
  int execErr = 0;
  ssize_t got;
  do {
    // Blocks until the grandchild execs (end of file) or writes its errno; a full int read means
    // the start failed.
    got = ::read(readEnd.get(), &execErr, sizeof execErr);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof execErr)) return startError(argv[0], execErr);
  // A nonzero exit of the middle process means the second fork failed.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return Error::New("fork: could not start the program");
  return {};
}

}  // namespace zenu::proc
