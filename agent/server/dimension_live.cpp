/*
 * Serves the console's live dimension WebSocket. The route check refuses the upgrade with 404
 * while no coordinator is attached. Each accepted connection gets a LiveFeed, and its Run loop
 * goes on the server's task group. Run waits for each frame to be written before it takes the
 * next. Viewer messages only set the paused flag. Closing cancels the feed's context, which ends
 * Run's waits.
 */
#include "agent/server/dimension_live.h"

#include "agent/dimension/coordinator.h"
#include "agent/server/server.h"
#include "base/channel.h"
#include "base/json_value.h"

namespace zenu::server {

LiveFeed::LiveFeed(std::shared_ptr<net::WsConn> conn, const Context& ctx) : conn_(std::move(conn)) {
  // The feed's context derives from the given one (the server's feeds_), so shutdown ends it, and
  // cancel_ lets OnClose and Run end it too.
  std::tie(ctx_, cancel_) = WithCancel(ctx);
}

void LiveFeed::OnMessage(std::string data, bool) {
  auto v = json::Parse(data);
  if (!v || !v->is_object()) return;
  auto it = v->find("paused");
  if (it == v->end() || !it->is_boolean()) return;
  paused_.store(it->get<bool>());
}

void LiveFeed::OnClose(const net::CloseInfo&) { cancel_(); }

bool LiveFeed::written() {
  auto done = std::make_shared<Channel<Error>>(1);
  // The one-slot channel with TrySend means the callback never blocks, even after Recv has given
  // up.
  if (conn_->OnSent([done](const Error& e) { done->TrySend(e); })) return false;
  auto err = done->Recv(ctx_);
  // An empty result means ctx_ ended first; only a delivered, empty Error counts as written.
  return err.has_value() && !*err;
}

void LiveFeed::Run(const std::function<std::shared_ptr<dimension::LiveSub>()>& subscribe) {
  std::shared_ptr<dimension::LiveSub> sub;
  // A feed closed before its task started never subscribes; sub stays null, so only Abort and
  // cancel_ run.
  if (!ctx_.Done()) sub = subscribe();
  // A frame with no JSON still sends one text message, empty.
  static const auto kEmpty = std::make_shared<const std::string>();
  uint64_t lastBinary = 0;  // the seq of the last point-cloud frame sent
  while (sub != nullptr) {
    auto f = sub->Frames().Recv(ctx_);
    if (!f) break;
    if (conn_->SendText(f->JSON != nullptr ? f->JSON : kEmpty)) break;
    // Equal Seq means the same cloud, so a frame with seq 7 after seq 7 sends only JSON; while
    // paused lastBinary is kept, so resuming sends the current cloud.
    if (f->Binary != nullptr && !f->Binary->empty() && f->Seq != lastBinary && !paused_.load()) {
      if (conn_->SendBinary(f->Binary)) break;
      lastBinary = f->Seq;
    }
    if (!written()) break;
  }
  if (sub != nullptr) sub->Close();
  conn_->Abort();
  cancel_();
}

// ---- The console's route

namespace {
constexpr std::string_view kLivePath = "/api/dimension/live";
}

void Server::dimensionLiveRoute(net::Server& s) {
  upgradeRoute(s, UpgradeRoute{
                      .path = std::string(kLivePath),
                      .check = [this](const net::Request&) -> std::optional<net::Response> {
                        if (dimension_.load() != nullptr) return std::nullopt;
                        return net::Response{404, "text/plain; charset=utf-8", "dimension not available\n", {}};
                      },
                      .accept = [this](std::shared_ptr<net::WsConn> c, const net::Request&) {
                        return acceptDimensionLive(std::move(c));
                      },
                  });
}

std::shared_ptr<net::WsEvents> Server::acceptDimensionLive(std::shared_ptr<net::WsConn> c) {
  auto d = dimension_.load();
  if (d == nullptr) {
    c->Close(1011, "dimension not available");
    return nullptr;
  }
  auto feed = std::make_shared<LiveFeed>(c, feeds_);
  // Subscribing builds the current frame: on the feed's task, not the I/O thread.
  tasks_.Go("dimension live feed", [feed, d] { feed->Run([&d] { return d->SubscribeLive(); }); });
  return feed;
}

}  // namespace zenu::server
