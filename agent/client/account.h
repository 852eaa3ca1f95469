// The client's account state: whether the server has disabled this company.
// The flag is mirrored in the configuration so it survives a restart, and each
// real change is logged, shown in the status and announced to the shell.
//
// Lock order: accountMu before the configuration's lock and before the
// client's status lock; the shell's callback runs under accountMu and must not
// change the account state itself.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>

#include "base/error.h"

namespace zenu::client {

class AccountState {
 public:
  // setStatus is the client's status setter (connected flag, message).
  AccountState(bool disabled, std::function<void(bool, const std::string&)> setStatus);

  // The flag, read atomically; never blocks.
  bool IsAccountDisabled() const { return accountDisabled_.load(); }
  void SetAccountDisabledCallback(std::function<void(bool)> cb);

  // After an init, heartbeat or WebSocket token call: success enables the
  // account, an error wrapping errCompanyDisabled disables it, any other
  // error leaves it as it is.
  void observeServerReply(const Error& err);
  void setAccountDisabled(bool disabled);

 private:
  std::mutex accountMu_;
  std::atomic<bool> accountDisabled_;
  std::function<void(bool)> onAccountDisabledChange_;  // guarded by accountMu_
  std::function<void(bool, const std::string&)> setStatus_;
};

}  // namespace zenu::client
