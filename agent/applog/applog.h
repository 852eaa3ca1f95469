// The level functions every part of the agent logs through, the in-memory ring
// of the last 500 process log lines and the rotating log file behind it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"

namespace zenu::json {
class Writer;
}

namespace zenu::applog {

// "[INFO]  " + text. Without arguments the text is written as it stands (a
// percent sign or brace stays literal); with arguments it is a fmt format.
inline void Info(std::string_view text) { log::Print(std::string("[INFO]  ").append(text)); }
inline void Warn(std::string_view text) { log::Print(std::string("[WARN]  ").append(text)); }
inline void Error(std::string_view text) { log::Print(std::string("[ERROR] ").append(text)); }
inline void Debug(std::string_view text) { log::Print(std::string("[DEBUG] ").append(text)); }

template <class A0, class... A>
void Info(fmt::format_string<A0, A...> f, A0&& a0, A&&... args) {
  Info(std::string_view(fmt::format(f, std::forward<A0>(a0), std::forward<A>(args)...)));
}
template <class A0, class... A>
void Warn(fmt::format_string<A0, A...> f, A0&& a0, A&&... args) {
  Warn(std::string_view(fmt::format(f, std::forward<A0>(a0), std::forward<A>(args)...)));
}
template <class A0, class... A>
void Error(fmt::format_string<A0, A...> f, A0&& a0, A&&... args) {
  Error(std::string_view(fmt::format(f, std::forward<A0>(a0), std::forward<A>(args)...)));
}
template <class A0, class... A>
void Debug(fmt::format_string<A0, A...> f, A0&& a0, A&&... args) {
  Debug(std::string_view(fmt::format(f, std::forward<A0>(a0), std::forward<A>(args)...)));
}

// One parsed process log line.
struct Entry {
  std::string Time;     // time: the 19-character stamp, or empty
  std::string Level;    // level: "INFO", "WARN" or "ERROR"
  std::string Message;  // message
  void WriteJSON(json::Writer& w) const;
  bool operator==(const Entry&) const = default;
};

Entry parseLine(std::string_view line);

// The last `capacity` lines, with a running count of every line ever stored.
class Ring {
 public:
  static constexpr size_t kCapacity = 500;
  explicit Ring(size_t capacity = kCapacity) : cap_(capacity) {}
  void Add(Entry e);
  // Lines numbered from cursor on that are still held, and the running count.
  std::pair<std::vector<Entry>, int64_t> GetSince(int64_t cursor) const;

 private:
  size_t cap_;
  mutable std::shared_mutex mu_;
  std::vector<Entry> buf_;  // circular once full
  size_t head_ = 0;         // index of the oldest entry when full
  int64_t total_ = 0;
};

// A size-rotating log file: before a write that would pass maxBytes the file is
// renamed "<name>-<UTC 2006-01-02T15-04-05.000>.<ext>", compressed with gzip in
// the background and old copies beyond maxBackups deleted. A single block larger
// than maxBytes is refused. An existing file is appended to.
class RotatingFile final : public log::Writer {
 public:
  struct Options {
    std::filesystem::path path;
    int64_t maxBytes = 5 * 1048576;
    size_t maxBackups = 3;
    bool compress = true;
    Clock* clock = &Clock::Real();
  };
  explicit RotatingFile(Options o);
  ~RotatingFile() override;
  std::pair<size_t, zenu::Error> Write(std::string_view block) override;
  // Waits until background compression and clean-up have caught up (tests, exit).
  void WaitIdle();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Makes the log folder and the file writer; only the first call acts. A folder
// that cannot be made is reported on the process log (standard error only at
// that point) and the agent runs without a file.
void Init(const std::filesystem::path& folder);
// The writer the shell puts first in the process log's fan-out: stores each
// line in the ring, then passes it to the file.
std::shared_ptr<log::Writer> RingWriter();
std::pair<std::vector<Entry>, int64_t> GetSince(int64_t cursor);
// ~/.zenuprint/logs/zenuprint.log, whether or not it exists.
std::filesystem::path LogFilePath();
// Finishes background file work before the process ends.
void FlushFile();

}  // namespace zenu::applog
