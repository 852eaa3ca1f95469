#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "agent/platform/hostname.h"

namespace zenu::platform {

Result<std::string> Hostname() {
  // Host names are at most 255 bytes; one more guarantees the terminator.
  char buf[257] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) {
    return Fail(Errorf("gethostname: {}", std::strerror(errno)));
  }
  return std::string(buf);
}

}  // namespace zenu::platform
