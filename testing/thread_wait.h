// What a thread of this process is waiting in, from the system call the
// kernel shows for it: lets a test go on only once another thread has really
// gone to sleep (in a read, a condition variable or a lock).
#pragma once

#ifdef __linux__
#include <sys/syscall.h>
#include <sys/types.h>

#include <fstream>
#include <string>

namespace zenu::testing {

// Whether thread `tid` is blocked in a futex wait (a condition variable or a lock).
inline bool BlockedInFutex(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long nr = -1;
  return (in >> nr) && nr == SYS_futex;
}

// Whether thread `tid` sleeps in a futex wait with a time limit (a condition
// variable waited on for a while, as a read with a time-out does; a lock taken
// waits without one).
inline bool InTimedWait(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long nr = -1;
  std::string uaddr, op, val, timeout;
  if (!(in >> nr >> uaddr >> op >> val >> timeout)) return false;
  return nr == SYS_futex && std::stoull(timeout, nullptr, 16) != 0;
}

}  // namespace zenu::testing
#endif
