// One open scale port read line by line. One reader at a time; Close wakes a
// waiting reader and waits for it to leave before the port is released, so no
// read can ever run on a closed (and possibly reused) descriptor.
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "agent/platform/serial.h"
#include "base/error.h"

namespace zenu::scale {

// Fails every ReadLine after Shut or Close.
extern const Error ErrConnClosed;  // "file already closed"

class serialConn {
 public:
  // Longest line kept; the rest of a longer line is dropped.
  static constexpr size_t kMaxLine = 4096;

  struct Line {
    std::string text;    // without its line end
    size_t dropped = 0;  // bytes cut off an over-long line
  };

  explicit serialConn(std::unique_ptr<platform::SerialPort> port) : port_(std::move(port)) {}
  ~serialConn() { Close(); }
  serialConn(const serialConn&) = delete;
  serialConn& operator=(const serialConn&) = delete;

  // The next line up to a line feed, with every trailing carriage return and line
  // feed cut. Fails with platform::ErrInterrupted after Interrupt, ErrConnClosed
  // after Shut, or the port's error. A partial line stays for the next call.
  Result<Line> ReadLine();
  // Ends the ReadLine waiting now (or the next one) once.
  void Interrupt();
  // Ends the ReadLine waiting now and every later one. Never blocks.
  void Shut();
  // Shuts, waits until no ReadLine runs, then closes the port (once).
  Error Close();

 private:
  std::mutex readMu_;  // held for a whole ReadLine
  std::mutex stateMu_;
  bool closed_ = false;  // guarded by stateMu_
  std::atomic<bool> shut_{false};
  std::unique_ptr<platform::SerialPort> port_;
  // The buffered reader's state, guarded by readMu_.
  std::array<char, 4096> buf_{};
  size_t start_ = 0, end_ = 0;
  std::string partial_;
  size_t dropped_ = 0;
};

}  // namespace zenu::scale
