// A WebSocket client over a plain TCP connection, for tests that must send
// faster than a server reads: sends never wait past a limit, and they report
// how much the network took, so a test can see where a server stops reading.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "testing/raw_conn.h"

namespace zenu::testing {

// The upgrade request of a client without an Origin, as a local program sends it.
inline std::string WsUpgradeRequest(uint16_t port, std::string_view path = "/") {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
         "Sec-WebSocket-Version: 13\r\n\r\n";
}

// One masked text frame (a client's frames must be masked).
inline std::string WsTextFrame(std::string_view payload) {
  std::string f;
  f.push_back(static_cast<char>(0x81));
  const uint64_t n = payload.size();
  if (n < 126) {
    f.push_back(static_cast<char>(0x80 | n));
  } else if (n <= 0xffff) {
    f.push_back(static_cast<char>(0x80 | 126));
    f.push_back(static_cast<char>(n >> 8));
    f.push_back(static_cast<char>(n & 0xff));
  } else {
    f.push_back(static_cast<char>(0x80 | 127));
    for (int i = 7; i >= 0; i--) f.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  }
  const unsigned char key[4] = {0x12, 0x34, 0x56, 0x78};
  f.append(reinterpret_cast<const char*>(key), 4);
  for (uint64_t i = 0; i < n; i++) f.push_back(static_cast<char>(payload[i] ^ key[i % 4]));
  return f;
}

class RawWs {
 public:
  // Connects and upgrades; Err() tells whether that worked.
  explicit RawWs(uint16_t port) : conn_(port) {
    if (conn_.Err()) return;
    if (Error e = conn_.Send(WsUpgradeRequest(port))) {
      err_ = e;
      return;
    }
    auto head = conn_.ReadUntil("\r\n\r\n", std::chrono::seconds(5));
    if (!head) {
      err_ = head.error();
    } else if (head->rfind("HTTP/1.1 101", 0) != 0) {
      err_ = Error::New("upgrade refused: " + *head);
    }
  }
  const Error& Err() const { return conn_.Err() ? conn_.Err() : err_; }
  RawConn& Conn() { return conn_; }

  // Sends bytes until all are taken, or until the network has taken nothing
  // for stall; returns how many were taken.
  size_t SendUntilStalled(std::string_view bytes, std::chrono::milliseconds stall) {
    size_t taken = 0;
    while (taken < bytes.size()) {
      const ssize_t n = ::send(conn_.Fd(), bytes.data() + taken, bytes.size() - taken, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        taken += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;
      pollfd p{conn_.Fd(), POLLOUT, 0};
      if (::poll(&p, 1, static_cast<int>(stall.count())) <= 0) break;
    }
    return taken;
  }

 private:
  RawConn conn_;
  Error err_;
};

}  // namespace zenu::testing
