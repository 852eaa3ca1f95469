// A pseudo-terminal pair joined by socat, standing in for a serial scale on a
// USB adapter: the code under test opens Port(); the test writes the scale's
// bytes at the other end. Kill() ends socat (by its pid), so both ends fail as
// an unplugged adapter would.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "testing/tempdir.h"

namespace zenu::testing {

class PtyPair {
 public:
  // Starts socat; Err() tells whether it came up.
  PtyPair();
  ~PtyPair();
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;

  const Error& Err() const { return err_; }
  // The end the scale code opens (a link to the pseudo-terminal).
  const std::string& Port() const { return port_; }
  // Writes bytes as the scale would send them.
  Error Write(std::string_view bytes);
  // Ends socat and waits for it.
  void Kill();

 private:
  TempDir dir_;
  std::string port_, peer_;
  pid_t pid_ = -1;
  int peerFd_ = -1;
  Error err_;
};

}  // namespace zenu::testing
