/*
 * Applies server replies to the company-disabled flag. Only real changes, serialised by
 * accountMu_, are saved to the configuration, logged, shown in the status and passed to the
 * shell's callback.
 */
#include "agent/client/account.h"

#include "agent/applog/applog.h"
#include "agent/client/api.h"
#include "agent/config/config.h"

namespace zenu::client {

AccountState::AccountState(bool disabled, std::function<void(bool, const std::string&)> setStatus)
    : accountDisabled_(disabled), setStatus_(std::move(setStatus)) {}

void AccountState::SetAccountDisabledCallback(std::function<void(bool)> cb) {
  std::lock_guard lk(accountMu_);
  onAccountDisabledChange_ = std::move(cb);
}

// Errors other than one wrapping errCompanyDisabled leave the flag unchanged.
void AccountState::observeServerReply(const Error& err) {
  if (!err) {
    setAccountDisabled(false);
  } else if (Is(err, errCompanyDisabled)) {
    setAccountDisabled(true);
  }
}

void AccountState::setAccountDisabled(bool disabled) {
  std::lock_guard lk(accountMu_);
  // Comparing under accountMu_ makes concurrent calls with the same value act only once. The value
  // is stored before the callback runs, so the callback sees it through IsAccountDisabled.
  if (accountDisabled_.load() == disabled) return;
  accountDisabled_.store(disabled);
  // The change stands in memory even when it cannot be saved.
  if (Error e = config::Update([disabled](config::Config& c) { c.AccountDisabled = disabled; })) {
    applog::Warn("Failed to persist company disabled state: {}", e);
  }
  if (disabled) {
    applog::Warn("Server reports this company is disabled — pausing printing, WebSocket, scale and dimension");
    // The status is set only on disabling; re-enabling leaves it to the next successful server
    // call.
    if (setStatus_) setStatus_(false, "Company disabled — contact ZenuPrint support");
  } else {
    applog::Info("Company enabled again — resuming printing, WebSocket, scale and dimension");
  }
  // Runs while accountMu_ is still held.
  if (onAccountDisabledChange_) onAccountDisabledChange_(disabled);
}

}  // namespace zenu::client
