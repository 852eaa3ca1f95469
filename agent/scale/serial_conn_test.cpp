/*
 * Tests serialConn against ChunkPort, which hands out scripted chunks in order, treats kWake as a
 * one-time interruption, and fails with "EOF" once empty. readAll collects lines until the first
 * failure, so each scripted stream ends at that EOF.
 */
#include "agent/scale/serial_conn.h"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>

namespace zenu::scale {
namespace {

// Read as a wake-up rather than data.
const std::string kWake = "<wake>";

// A port that hands out scripted chunks, then reports end of file.
class ChunkPort final : public platform::SerialPort {
 public:
  explicit ChunkPort(std::deque<std::string> chunks) : chunks_(std::move(chunks)) {}
  Result<size_t> Read(std::span<char> buf) override {
    std::lock_guard lk(mu_);
    // An Interrupt made while no read is waiting is kept, and it fails the next read once.
    if (interrupted_) {
      interrupted_ = false;
      return Fail(platform::ErrInterrupted);
    }
    if (chunks_.empty()) return Fail(Error::New("EOF"));
    if (chunks_.front() == kWake) {
      chunks_.pop_front();
      return Fail(platform::ErrInterrupted);
    }
    std::string& c = chunks_.front();
    // A chunk larger than the buffer is served over several reads, with the rest left at the front
    // of the queue.
    size_t n = std::min(buf.size(), c.size());
    std::copy_n(c.data(), n, buf.data());
    c.erase(0, n);
    if (c.empty()) chunks_.pop_front();
    return n;
  }
  void Interrupt() override {
    std::lock_guard lk(mu_);
    interrupted_ = true;
  }
  Error Close() override { return {}; }

 private:
  std::mutex mu_;
  std::deque<std::string> chunks_;
  bool interrupted_ = false;
};

std::vector<std::string> readAll(serialConn& c, std::vector<size_t>* dropped = nullptr) {
  std::vector<std::string> lines;
  for (;;) {
    auto l = c.ReadLine();
    if (!l) return lines;
    lines.push_back(l->text);
    if (dropped) dropped->push_back(l->dropped);
  }
}

TEST(SerialConn, LinesAcrossChunkSplits) {
  const std::vector<std::string> want = {"1234", "ST,GS,+0001.234kg", "", "junk"};
  // The stream mixes CRLF, a bare LF, an empty line written as "\r\n" and a doubled carriage
  // return, all giving the same four lines however they are split.
  const std::string stream = "1234\r\nST,GS,+0001.234kg\n\r\njunk\r\r\n";
  struct Split {
    const char* name;
    std::deque<std::string> chunks;
  };
  std::deque<std::string> bytes;
  for (char ch : stream) bytes.emplace_back(1, ch);
  const Split splits[] = {
      {"one chunk", {stream}},
      {"one byte at a time", bytes},
      {"line end split from its line", {"1234\r", "\nST,GS,", "+0001.234kg", "\n\r", "\njunk\r\r", "\n"}},
      {"several lines per chunk", {"1234\r\nST,GS,+00", "01.234kg\n\r\njunk\r\r\n"}},
  };
  for (const auto& s : splits) {
    SCOPED_TRACE(s.name);
    serialConn c(std::make_unique<ChunkPort>(s.chunks));
    EXPECT_EQ(readAll(c), want);
  }
}

TEST(SerialConn, OverlongLineIsCutAndTheRestDropped) {
  // The 4196 x's span two chunks split at 3000, so the cut happens across reads: 4096 are kept and
  // 100 are dropped.
  std::string big(serialConn::kMaxLine + 100, 'x');
  serialConn c(std::make_unique<ChunkPort>(std::deque<std::string>{"1\n" + big.substr(0, 3000),
                                                                   big.substr(3000) + "\n2\n"}));
  std::vector<size_t> dropped;
  auto lines = readAll(c, &dropped);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "1");
  EXPECT_EQ(lines[1], std::string(serialConn::kMaxLine, 'x'));
  EXPECT_EQ(lines[2], "2");
  EXPECT_EQ(dropped, (std::vector<size_t>{0, 100, 0}));
}

TEST(SerialConn, InterruptKeepsThePartialLineAndShutEndsReading) {
  // The wake fails the first call after "12" has been buffered; the partial line survives, so the
  // next call appends "34" to make "1234".
  serialConn c(std::make_unique<ChunkPort>(std::deque<std::string>{"12", kWake, "34\n", "56\n"}));
  auto first = c.ReadLine();
  ASSERT_FALSE(first.has_value());
  EXPECT_TRUE(Is(first.error(), platform::ErrInterrupted));
  auto line = c.ReadLine();  // the next reader finishes the line
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(line->text, "1234");
  c.Shut();
  auto after = c.ReadLine();
  ASSERT_FALSE(after.has_value());
  EXPECT_TRUE(Is(after.error(), ErrConnClosed));
}

}  // namespace
}  // namespace zenu::scale
