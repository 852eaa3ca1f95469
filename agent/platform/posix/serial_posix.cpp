// Serial ports on POSIX systems: termios, with poll on the port and an eventfd
// so that Interrupt can end a waiting read. libserialport is not used to open:
// it cannot open a pseudo-terminal.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "agent/platform/serial.h"

namespace zenu::platform {
namespace {

// The system's error text with its first letter in lower case ("no such file or
// directory"), unless the first word is an abbreviation in capitals.
std::string errnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

Error opError(std::string_view op, const std::string& name, int err) {
  return Errorf("{} {}: {}", op, name, errnoText(err));
}

class PosixSerialPort final : public SerialPort {
 public:
  PosixSerialPort(std::string name, int fd, int wake) : name_(std::move(name)), fd_(fd), wake_(wake) {}
  ~PosixSerialPort() override { Close(); }

  Result<size_t> Read(std::span<char> buf) override {
    for (;;) {
      pollfd fds[2] = {{wake_, POLLIN, 0}, {fd_, POLLIN, 0}};
      int n = ::poll(fds, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(opError("poll", name_, errno));
      }
      // The wake-up wins over data: the data stays for the next reader.
      if (fds[0].revents & POLLIN) {
        uint64_t count;
        [[maybe_unused]] auto r = ::read(wake_, &count, sizeof count);
        return Fail(ErrInterrupted);
      }
      if (fds[1].revents & POLLNVAL) return Fail(Errorf("read {}: file already closed", name_));
      if (fds[1].revents == 0) continue;
      // POLLIN, POLLHUP or POLLERR: the read tells data from failure.
      ssize_t got = ::read(fd_, buf.data(), buf.size());
      if (got > 0) return static_cast<size_t>(got);
      if (got == 0) return Fail(Errorf("read {}: EOF", name_));
      if (errno == EINTR || errno == EAGAIN) continue;
      return Fail(opError("read", name_, errno));
    }
  }

  void Interrupt() override {
    uint64_t one = 1;
    [[maybe_unused]] auto r = ::write(wake_, &one, sizeof one);
  }

  Error Close() override {
    Error err;
    if (fd_ >= 0) {
      if (::close(fd_) != 0) err = opError("close", name_, errno);
      fd_ = -1;
    }
    if (wake_ >= 0) {
      ::close(wake_);
      wake_ = -1;
    }
    return err;
  }

 private:
  std::string name_;
  int fd_;
  int wake_;
};

}  // namespace

std::vector<std::string> ConfiguredSerialPorts() {
  std::vector<std::string> out;
  const char* v = std::getenv("ZENUPRINT_SERIAL_PORTS");
  if (v == nullptr) return out;
  std::string_view rest(v);
  while (!rest.empty()) {
    size_t colon = rest.find(':');
    std::string_view one = rest.substr(0, colon);
    // Only a path that exists, as a real port is listed only while plugged in.
    if (!one.empty() && ::access(std::string(one).c_str(), F_OK) == 0) out.emplace_back(one);
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return out;
}

Result<std::unique_ptr<SerialPort>> OpenSerialPort(const std::string& name) {
  int fd = ::open(name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Fail(opError("open", name, errno));
  auto fail = [&](std::string_view op) {
    int err = errno;
    ::close(fd);
    return Fail(opError(op, name, err));
  };
  if (!::isatty(fd)) {
    errno = ENOTTY;
    return fail("open");
  }
  // Keep other programs from opening the scale's port while we read it.
  if (::ioctl(fd, TIOCEXCL) != 0) return fail("lock");
  termios t{};
  if (::tcgetattr(fd, &t) != 0) return fail("get attributes of");
  ::cfmakeraw(&t);
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
  t.c_cflag |= CS8 | CLOCAL | CREAD;
  t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  if (::cfsetispeed(&t, B9600) != 0 || ::cfsetospeed(&t, B9600) != 0) return fail("set speed of");
  if (::tcsetattr(fd, TCSANOW, &t) != 0) return fail("set attributes of");
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return fail("eventfd for");
  return std::unique_ptr<SerialPort>(std::make_unique<PosixSerialPort>(name, fd, wake));
}

}  // namespace zenu::platform
