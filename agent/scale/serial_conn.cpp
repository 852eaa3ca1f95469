/*
 * Splits a serial port's byte stream into lines through a 4096-byte buffer, keeping at most
 * kMaxLine bytes of each line and counting the rest as dropped. ReadLine holds readMu_ for its
 * whole run. Close first shuts and interrupts, then takes readMu_, so the port is closed only
 * after any running read has left.
 */
#include "agent/scale/serial_conn.h"

#include <algorithm>
#include <span>

namespace zenu::scale {

const Error ErrConnClosed = Error::New("file already closed");

Result<serialConn::Line> serialConn::ReadLine() {
  std::lock_guard lk(readMu_);
  for (;;) {
    if (shut_) return Fail(ErrConnClosed);
    while (start_ < end_) {
      const char* first = buf_.data() + start_;
      const char* last = buf_.data() + end_;
      const char* nl = std::find(first, last, '\n');
      size_t len = static_cast<size_t>(nl - first);
      // The kept bytes are capped by the room left in partial_. Example: partial_ holds 4000 bytes
      // and 200 more arrive before the newline, so 96 are kept and 104 are added to dropped_.
      size_t keep = std::min(len, kMaxLine - partial_.size());
      partial_.append(first, keep);
      dropped_ += len - keep;
      // Without a line feed, the whole buffer has gone into partial_, so the reader refills.
      if (nl == last) {
        start_ = end_;
        break;
      }
      start_ += len + 1;
      Line line{std::move(partial_), dropped_};
      partial_.clear();
      dropped_ = 0;
      // Every trailing carriage return is removed, so "junk\r\r" becomes "junk" and "\r" becomes
      // an empty line.
      while (!line.text.empty() && (line.text.back() == '\r' || line.text.back() == '\n')) {
        line.text.pop_back();
      }
      return line;
    }
    start_ = end_ = 0;
    auto n = port_->Read(std::span<char>(buf_));
    if (!n) {
      // A read that fails after Shut reports ErrConnClosed instead of the port's own interruption
      // error.
      if (shut_) return Fail(ErrConnClosed);
      return Fail(n.error());
    }
    end_ = *n;
  }
}

void serialConn::Interrupt() {
  std::lock_guard lk(stateMu_);
  if (!closed_) port_->Interrupt();
}

void serialConn::Shut() {
  shut_ = true;
  Interrupt();
}

Error serialConn::Close() {
  Shut();
  // readMu_ is always taken before stateMu_; Interrupt takes only stateMu_, so a waiting reader
  // can still be woken.
  std::lock_guard rl(readMu_);
  std::lock_guard sl(stateMu_);
  if (closed_) return {};
  closed_ = true;
  return port_->Close();
}

}  // namespace zenu::scale
