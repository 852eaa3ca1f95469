// Starts a program as a child process for whole-program tests: its own
// environment, standard error captured, signals, and a bounded wait.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace zenu::testing {

// Spawns the child in the constructor while a reader thread gathers its standard error under a
// mutex. Wait polls for the exit, and the destructor kills an unreaped child and joins the reader.
// It owns a pid, a descriptor and a thread, hence not copyable.
class ChildProcess {
 public:
  // argv[0] is a path; env entries replace or add to this process's environment.
  ChildProcess(std::vector<std::string> argv, const std::map<std::string, std::string>& env) {
    // Copies this process's environment into a map. Entries without '=' are dropped, and assigning
    // env afterwards lets a given name override the inherited one.
    std::map<std::string, std::string> all;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string kv(*e);
      auto eq = kv.find('=');
      if (eq != std::string::npos) all[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : env) all[k] = v;
    std::vector<std::string> envStrings;
    for (const auto& [k, v] : all) envStrings.push_back(k + "=" + v);
    std::vector<char*> envp, args;
    // The pointers point into envStrings and argv, which stay alive through posix_spawn.
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
    for (auto& s : argv) args.push_back(s.data());
    args.push_back(nullptr);

    int fds[2];
    // If the pipe fails, pid_ stays −1: Started() is false and no reader runs.
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The pipe's ends are close-on-exec but the dup2 copy is not, so only fd 2 stays open in the
    // child.
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    // Standard input comes from /dev/null, so the child never reads the test's input.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    // The child starts with no blocked signals, whatever the calling thread blocks.
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    if (posix_spawn(&pid_, args[0], &fa, &attr, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(fds[1]);
    // With the write end closed here, the reader sees end of file once the child's copies of fd 2
    // close.
    err_ = fds[0];
    reader_ = std::thread([this] {
      char buf[4096];
      ssize_t n;
      // Appends under mu_ because Stderr() reads from another thread.
      while ((n = ::read(err_, buf, sizeof buf)) > 0) {
        std::lock_guard lk(mu_);
        stderr_.append(buf, static_cast<size_t>(n));
      }
    });
  }
  ~ChildProcess() {
    // Kills only a started child that was never reaped, then waits up to 10 s to reap it.
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      Wait(std::chrono::seconds(10));
    }
    if (reader_.joinable()) reader_.join();
    if (err_ >= 0) ::close(err_);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool Started() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }
  void Signal(int sig) { ::kill(pid_, sig); }

  // The exit code (or 128 + signal), or none when it did not end within limit.
  std::optional<int> Wait(std::chrono::milliseconds limit) {
    // Returns the cached status, since waitpid can reap a child only once.
    if (status_) return status_;
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int st = 0;
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        // A child killed by SIGKILL reports 128 + 9 = 137.
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        // Joining after the exit means Stderr() holds all output once Wait returns a value.
        if (reader_.joinable()) reader_.join();
        return status_;
      }
      // The deadline is checked after a poll, so a zero limit still polls once; polls repeat every
      // 10 ms.
      if (std::chrono::steady_clock::now() >= end) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  std::string Stderr() const {
    std::lock_guard lk(mu_);
    return stderr_;
  }
  // Waits (up to limit) until standard error holds text.
  bool WaitForStderr(const std::string& text, std::chrono::milliseconds limit) const {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      // Each check copies the whole captured text under the lock.
      if (Stderr().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  pid_t pid_ = -1;
  int err_ = -1;
  std::thread reader_;
  mutable std::mutex mu_;
  std::string stderr_;
  std::optional<int> status_;
};

}  // namespace zenu::testing
