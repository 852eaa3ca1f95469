// The live dimension feed: one WebSocket viewer of the Coordinator's live
// frames. The viewer's messages set its paused flag; a writer task sends each
// frame's status JSON and, unless paused, a point-cloud frame it has not sent
// yet. The writer keeps one frame in flight and takes the next only once it
// has been written, so a slow viewer skips frames instead of queueing them.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "agent/dimension/live_frame.h"
#include "base/context.h"
#include "base/net/server.h"

namespace zenu::server {

class LiveFeed final : public net::WsEvents {
 public:
  // ctx ends the feed from outside (the console's shutdown).
  LiveFeed(std::shared_ptr<net::WsConn> conn, const Context& ctx);

  // The writer: subscribes, then sends frames until the viewer leaves, a
  // write fails or times out, or the feed's context ends; then closes the
  // subscription and, after it, the connection.
  void Run(const std::function<std::shared_ptr<dimension::LiveSub>()>& subscribe);

  // {"paused": bool} sets the flag; anything else is ignored.
  void OnMessage(std::string data, bool binary) override;
  // The viewer is gone: the writer ends.
  void OnClose(const net::CloseInfo& info) override;

 private:
  // Waits until what was queued has been written; false when the connection
  // ended or the feed was stopped first.
  bool written();

  std::shared_ptr<net::WsConn> conn_;
  Context ctx_ = Context::Background();
  CancelFunc cancel_;
  std::atomic<bool> paused_{false};
};

}  // namespace zenu::server
