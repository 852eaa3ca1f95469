// Joins the one scale to its consumers: local WebSocket clients that subscribe
// to weights, the cloud print server (connect and disconnect events always,
// weights while it asks for them) and the web console's connect action. It
// decides when the scale's read loop runs, forwards readings, connects the
// scale at start and on resumption, and pauses it all while the account is
// disabled.
//
// Lock order: mu_ before the Scale's lock. Callbacks, HTTP calls and the local
// server's broadcasts run outside both.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "agent/client/client.h"
#include "agent/scale/scale.h"
#include "agent/ws_manager.h"
#include "base/channel.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/task_group.h"

namespace zenu {

// What the console takes from the coordinator: the Scale, and the callback it
// runs after its own successful connect to a chosen port. Unset: no console.
struct ScaleConsole {
  std::function<void(scale::Scale*)> SetScale;
  std::function<void(std::function<void()>)> SetScaleConnectCallback;
};

class scaleCoordinator {
 public:
  // device, ws, printClient and clock must outlive the coordinator; clock
  // times the once-a-second resend.
  scaleCoordinator(scale::Scale& device, wsManager& ws, client::Client& printClient,
                   Clock& clock = Clock::Real());
  // Ends the read loop it started and waits for its tasks. The client's loop
  // and the local server must no longer call it.
  ~scaleCoordinator();
  scaleCoordinator(const scaleCoordinator&) = delete;
  scaleCoordinator& operator=(const scaleCoordinator&) = delete;

  // Applies the configured model, hands out the callbacks and, unless
  // suspended, connects in the background (one scan; nothing retries).
  void Setup(const Context& ctx, const ScaleConsole& console);
  // Stops reading and disconnects the scale, remembering it for Resume.
  void Suspend();
  // Reconnects the remembered scale (or scans) in the background.
  void Resume();
  void Shutdown();

 private:
  void connect(const Context& ctx, std::optional<scale::ScaleDevice> device);
  void startReading(const Context& ctx);
  void onSubscriberChange(const Context& ctx, int count);
  void setServerScaleListening(bool listening);
  void broadcastLoop(std::shared_ptr<Channel<scale::ScaleReading>> queue);
  void cancelReadLocked();

  std::mutex mu_;  // guards the fields below up to resumeDevice_
  scale::Scale& device_;
  wsManager& ws_;
  client::Client& printClient_;
  std::optional<CancelFunc> readCancel_;
  bool serverScaleListening_ = false;
  std::optional<Context> ctx_;
  bool suspended_ = false;
  std::optional<scale::ScaleDevice> resumeDevice_;
  bool closed_ = false;  // set by Shutdown and the destructor: no new read loop, no resume

  Clock& clock_;
  TaskGroup tasks_;  // last: the connect tasks and broadcast loops
};

std::unique_ptr<scaleCoordinator> newScaleCoordinator(scale::Scale& device, wsManager& ws,
                                                      client::Client& printClient);

// The "scale_data" payload: {"raw","status","timestamp","unit","weight":{"kg"},
// "weight_scale_name"} with the time as RFC 3339 in local time.
Result<std::string> scaleDataPayload(const scale::ScaleReading& r, std::string_view scaleName);

// The account-state switch: disabled suspends the WebSocket manager, then the
// scale coordinator; enabled resumes them in the same order; then the depth
// camera's suspension follows the flag when it is set.
void applyAccountState(bool disabled, wsManager& ws, scaleCoordinator& scale,
                       const std::function<void(bool suspended)>& setDimensionSuspended);

}  // namespace zenu
