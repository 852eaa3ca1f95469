// A plain loopback TCP connection that sends bytes as given, for tests of
// servers facing clients that send only part of a request.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zenu::testing {

class RawConn {
 public:
  explicit RawConn(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
      err_ = Error::New(std::string("socket: ") + std::strerror(errno));
      return;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      err_ = Error::New(std::string("connect: ") + std::strerror(errno));
    }
  }
  ~RawConn() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  const Error& Err() const { return err_; }
  int Fd() const { return fd_; }

  Error Send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Error::New(std::string("send: ") + std::strerror(errno));
      }
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

  // Everything until the peer closes, or an error when limit passes first.
  Result<std::string> ReadAll(std::chrono::milliseconds limit) { return read({}, limit); }
  // What has come once it ends in marker (or the peer closed), or an error
  // when limit passes first.
  Result<std::string> ReadUntil(std::string_view marker, std::chrono::milliseconds limit) {
    return read(marker, limit);
  }

 private:
  Result<std::string> read(std::string_view marker, std::chrono::milliseconds limit) {
    std::string out;
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (!marker.empty() && out.ends_with(marker)) return out;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Fail(Error::New("read: no end within the limit; got: " + out));
      pollfd p{fd_, POLLIN, 0};
      const int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) continue;
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n == 0) return out;
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == ECONNRESET) return out;
        return Fail(Error::New(std::string("recv: ") + std::strerror(errno)));
      }
      out.append(buf, static_cast<size_t>(n));
    }
  }

  int fd_ = -1;
  Error err_;
};

}  // namespace zenu::testing
