// The process logger, writing lines as given (no prefix of its own): one write per
// call, a line feed appended when missing, writes serialised. Its output is a
// chain of writers that the shell sets up: a GMT+7 stamp writer over a fan-out
// of the log ring and standard error.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/error.h"

namespace zenu::log {

// A byte sink: returns the count written and an error.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual std::pair<size_t, Error> Write(std::string_view block) = 0;
};

// Where the process logger writes; standard error (through a SafeWriter) until set.
void SetOutput(std::shared_ptr<Writer> w);
std::shared_ptr<Writer> Output();

// One log call: one write of msg, with "\n" appended when it lacks one.
void Print(std::string_view msg);
template <class... A>
void Printf(fmt::format_string<A...> f, A&&... args) {
  Print(fmt::format(f, std::forward<A>(args)...));
}
// Writes the line, flushes the log file, ends the process with code.
[[noreturn]] void Fatal(std::string_view msg, int code = 1);

// Called by Fatal and the other exit paths before _exit (the rotating file's flush).
void SetFlushHook(void (*hook)());
void Flush();

// Writes to a file descriptor (2 = standard error).
class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  std::pair<size_t, Error> Write(std::string_view block) override;

 private:
  int fd_;
};

// Reports success for every write: a failing downstream write still answers
// the full length and no error.
class SafeWriter final : public Writer {
 public:
  explicit SafeWriter(std::shared_ptr<Writer> next) : next_(std::move(next)) {}
  std::pair<size_t, Error> Write(std::string_view block) override;

 private:
  std::shared_ptr<Writer> next_;
};

std::shared_ptr<Writer> StderrWriter();

// Puts "2006/01/02 15:04:05 " in GMT+7 before each block: one downstream write.
class GMT7Writer final : public Writer {
 public:
  explicit GMT7Writer(std::shared_ptr<Writer> next, Clock& clock = Clock::Real())
      : next_(std::move(next)), clock_(clock) {}
  std::pair<size_t, Error> Write(std::string_view block) override;

 private:
  std::shared_ptr<Writer> next_;
  Clock& clock_;
};

// Writes to each writer in turn; stops at the first error or short write.
class FanOut final : public Writer {
 public:
  explicit FanOut(std::vector<std::shared_ptr<Writer>> ws) : ws_(std::move(ws)) {}
  std::pair<size_t, Error> Write(std::string_view block) override;

 private:
  std::vector<std::shared_ptr<Writer>> ws_;
};

// Collects everything written; for tests.
class MemoryWriter final : public Writer {
 public:
  std::pair<size_t, Error> Write(std::string_view block) override;
  std::string Text() const;
  std::vector<std::string> Blocks() const;
  void Clear();

 private:
  mutable std::mutex mu_;
  std::vector<std::string> blocks_;
};

// Swaps the process logger's output for a MemoryWriter for a test's lifetime.
class Capture {
 public:
  Capture();
  ~Capture();
  std::string Text() const { return mem_->Text(); }
  std::vector<std::string> Lines() const;
  bool Contains(std::string_view s) const { return Text().find(s) != std::string::npos; }
  void Clear() { mem_->Clear(); }

 private:
  std::shared_ptr<MemoryWriter> mem_;
  std::shared_ptr<Writer> prev_;
};

}  // namespace zenu::log
