#include "agent/instance/instance.h"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>

#include "agent/instance/platform.h"
#include "base/file.h"
#include "base/format.h"
#include "base/log.h"


namespace zenu::instance {

namespace {

std::filesystem::path lockDir(const Options& o) {
  if (!o.dir.empty()) return o.dir;
  // A home folder that cannot be found leaves a relative path, as the lock
  // file is best effort.
  auto home = fs::HomeDir();
  return (home ? *home : std::filesystem::path()) / ".zenuprint";
}

}  // namespace

Instance::Instance(Options opts)
    : opts_(std::move(opts)), clock_(opts_.clock ? *opts_.clock : Clock::Real()) {}

Instance::~Instance() { Unlock(); }

bool Instance::Lock() {
  auto l = platform::Listen(opts_.port);
  if (!l) return false;
  std::filesystem::path dir = lockDir(opts_);
  (void)fs::MkdirAll(dir, 0755);
  std::filesystem::path path = dir / kLockFileName;
  platform::LockFile* file = platform::OpenLockFile(path, std::to_string(platform::ProcessId()));
  std::lock_guard lk(mu_);
  listener_ = std::shared_ptr<platform::Listener>(std::move(*l));
  lockFile_ = file;
  lockPath_ = std::move(path);
  return true;
}

void Instance::ListenForCommands(const std::function<void()>& fn) {
  std::shared_ptr<platform::Listener> l;
  {
    std::lock_guard lk(mu_);
    l = listener_;
  }
  if (!l) return;
  TaskGroup conns;
  for (;;) {
    auto c = l->Accept();
    if (!c) break;
    std::shared_ptr<platform::Conn> conn(std::move(*c));
    {
      std::lock_guard lk(mu_);
      std::erase_if(conns_, [](const auto& w) { return w.expired(); });
      if (!listener_) {
        // Unlocked between the accept and here.
        conn->Interrupt();
      }
      conns_.push_back(conn);
    }
    conns.Go("instance.conn", [this, conn, fn] { serve(conn, fn); });
  }
  conns.Wait();
}

void Instance::serve(const std::shared_ptr<platform::Conn>& conn, const std::function<void()>& fn) {
  // One deadline for the whole connection; reaching it ends the read, and a
  // line still incomplete then is dropped.
  auto deadline = clock_.AfterFunc(kConnDeadline, [conn] { conn->Interrupt(); });
  std::string buf;
  char chunk[4096];
  auto handle = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (TrimSpace(line) == kOpenDashboard && fn) fn();
  };
  for (;;) {
    auto n = conn->Read(chunk, sizeof chunk);
    if (!n) break;
    if (*n == 0) {
      if (!buf.empty()) handle(buf);  // the last line may lack its line feed
      break;
    }
    buf.append(chunk, *n);
    size_t start = 0;
    for (size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1) {
      handle(std::string_view(buf).substr(start, nl - start));
    }
    buf.erase(0, start);
    if (buf.size() >= kMaxLine) break;  // a line too long ends the connection
  }
  deadline->Stop();
}

void Instance::Unlock() {
  std::shared_ptr<platform::Listener> l;
  std::vector<std::weak_ptr<platform::Conn>> conns;
  platform::LockFile* file;
  std::filesystem::path path;
  {
    std::lock_guard lk(mu_);
    l = std::move(listener_);
    conns.swap(conns_);
    file = std::exchange(lockFile_, nullptr);
    path = std::move(lockPath_);
    lockPath_.clear();
  }
  if (l) l->Close();
  for (auto& w : conns) {
    if (auto c = w.lock()) c->Interrupt();
  }
  if (file != nullptr) {
    platform::CloseLockFile(file);
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
}

int Instance::Port() const {
  std::lock_guard lk(mu_);
  return listener_ ? listener_->Port() : 0;
}

std::filesystem::path Instance::LockFilePath() const { return lockDir(opts_) / kLockFileName; }

Error HandOver(int port, std::chrono::milliseconds limit) {
  auto c = platform::Dial(port, limit);
  if (!c) return c.error();
  return (*c)->Write(std::string(kOpenDashboard) + "\n");
}

namespace {

// The port whole-program tests give in ZENUPRINT_INSTANCE_PORT (0: any free
// port), so that they never take the real one; otherwise kPort.
int processPort() {
  const char* v = std::getenv("ZENUPRINT_INSTANCE_PORT");
  if (v == nullptr || *v == '\0') return kPort;
  int port = 0;
  auto [end, ec] = std::from_chars(v, v + std::strlen(v), port);
  if (ec != std::errc() || *end != '\0' || port < 0 || port > 65535) return kPort;
  return port;
}

Instance& process() {
  // Leaked: the lock lives as long as the process.
  static Instance* i = new Instance(Options{.port = processPort()});
  return *i;
}

}  // namespace

bool Lock() { return process().Lock(); }
void ListenForCommands(const std::function<void()>& fn) { process().ListenForCommands(fn); }
void Unlock() { process().Unlock(); }

void ShowAlreadyRunning() {
  (void)HandOver(processPort());
  log::Flush();
  platform::Exit(0);
}

}  // namespace zenu::instance
