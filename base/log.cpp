/*
 * A process-wide logger: one heap Logger behind a function-local static holds the current output
 * Writer under a mutex, and Print adds a missing line feed and makes a single Write while holding
 * that mutex. Writers compose into chains: FdWriter loops on write(2), SafeWriter hides downstream
 * errors, GMT7Writer prefixes a time stamp, FanOut passes a block to several writers, and
 * MemoryWriter with Capture collects output for tests. Fatal prints, runs the optional flush hook
 * and ends the process with _exit.
 */
#include "base/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/timefmt.h"

namespace zenu::log {

namespace {

struct Logger {
  std::mutex mu;  // one line at a time: lines never interleave
  std::shared_ptr<Writer> out;
};

Logger& logger() {
  // The lambda runs once under the language's thread-safe static initialisation; the object is
  // never deleted, so logging during static destruction still finds it.
  static Logger* l = [] {
    auto* p = new Logger();  // leaked: outlives every task
    p->out = StderrWriter();
    return p;
  }();
  return *l;
}

// Atomic so that SetFlushHook and Flush can run on different threads without the logger mutex.
std::atomic<void (*)()> flushHook{nullptr};

}  // namespace

void SetOutput(std::shared_ptr<Writer> w) {
  auto& l = logger();
  std::lock_guard lk(l.mu);
  l.out = std::move(w);
}

std::shared_ptr<Writer> Output() {
  auto& l = logger();
  std::lock_guard lk(l.mu);
  // Returns a shared_ptr copy, so the caller's writer stays alive even if a later SetOutput
  // replaces it.
  return l.out;
}

void Print(std::string_view msg) {
  std::string line(msg);
  // An empty message becomes a lone "\n".
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  auto& l = logger();
  std::lock_guard lk(l.mu);
  // The write result is discarded, and a null output drops the line.
  if (l.out) (void)l.out->Write(line);
}

void SetFlushHook(void (*hook)()) { flushHook.store(hook); }

void Flush() {
  if (auto h = flushHook.load()) h();
}

void Fatal(std::string_view msg, int code) {
  Print(msg);
  Flush();
  // _exit skips atexit handlers and static destructors, which is why Flush runs first.
  _exit(code);
}

std::pair<size_t, Error> FdWriter::Write(std::string_view block) {
  size_t done = 0;
  while (done < block.size()) {
    // write may accept part of the block; the loop resumes at the first unwritten byte.
    ssize_t n = ::write(fd_, block.data() + done, block.size() - done);
    if (n < 0) {
      // A write cut short by a signal is retried, not reported.
      if (errno == EINTR) continue;
      // On failure it returns the bytes already written together with the errno text.
      return {done, Error::New(std::strerror(errno))};
    }
    done += static_cast<size_t>(n);
  }
  return {done, {}};
}

std::pair<size_t, Error> SafeWriter::Write(std::string_view block) {
  auto r = next_->Write(block);
  // Any downstream error is turned into the full length and no error.
  if (r.second) return {block.size(), {}};
  return r;
}

std::shared_ptr<Writer> StderrWriter() {
  return std::make_shared<SafeWriter>(std::make_shared<FdWriter>(2));
}

std::pair<size_t, Error> GMT7Writer::Write(std::string_view block) {
  std::string line = FormatLogStamp(ToGMT7(clock_.Now()));
  line.push_back(' ');
  line.append(block);
  // Stamp and block go out as one downstream write, so sinks cannot split them apart.
  return next_->Write(line);
}

std::pair<size_t, Error> FanOut::Write(std::string_view block) {
  for (auto& w : ws_) {
    auto [n, err] = w->Write(block);
    if (err) return {n, err};
    // A writer that takes fewer bytes than the block ends the pass, so the writers after it never
    // see the block.
    if (n != block.size()) return {n, Error::New("short write")};
  }
  return {block.size(), {}};
}

std::pair<size_t, Error> MemoryWriter::Write(std::string_view block) {
  std::lock_guard lk(mu_);
  blocks_.emplace_back(block);
  return {block.size(), {}};
}

std::string MemoryWriter::Text() const {
  std::lock_guard lk(mu_);
  std::string s;
  for (const auto& b : blocks_) s += b;
  return s;
}

std::vector<std::string> MemoryWriter::Blocks() const {
  std::lock_guard lk(mu_);
  return blocks_;
}

void MemoryWriter::Clear() {
  std::lock_guard lk(mu_);
  blocks_.clear();
}

// prev_ is initialised after mem_ and before the body runs, so it holds the output in place before
// the swap.
Capture::Capture() : mem_(std::make_shared<MemoryWriter>()), prev_(Output()) { SetOutput(mem_); }
// Puts back the output held at construction, whatever was set in between.
Capture::~Capture() { SetOutput(prev_); }

std::vector<std::string> Capture::Lines() const {
  std::vector<std::string> out;
  std::string text = Text();
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    // A trailing line feed yields no empty last line; "a\n\nb" gives "a", "" and "b".
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

}  // namespace zenu::log
