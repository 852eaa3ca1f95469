// The cloud WebSocket: one connection to the cloud print server, authorised
// by a short-lived token, that brings jobs and remote commands at once. While
// it is down the session polls over HTTP.
#pragma once

#include <string>
#include <string_view>

#include "agent/client/client.h"
#include "base/net/ws_client.h"

namespace zenu::client {

// The loop's timings.
inline constexpr Duration kWSBackoffStart = std::chrono::seconds(1);
inline constexpr Duration kWSBackoffMax = std::chrono::seconds(30);
inline constexpr Duration kWSIdleWait = std::chrono::seconds(5);  // while not configured or disabled
inline constexpr Duration kWSReadWait = std::chrono::seconds(60);  // renewed by every pong
inline constexpr Duration kWSPingInterval = std::chrono::seconds(25);
inline constexpr Duration kWSWriteWait = std::chrono::seconds(10);
inline constexpr Duration kWSHandshakeLimit = std::chrono::seconds(45);

struct WSOptions {
  std::string caFile;  // extra trusted certificates; tests only
};

// Runs until ctx ends: fetch a token, dial, read until the connection ends,
// and again; dial failures back off 1 s doubling to 30 s.
void wsLoop(Client& c, const Context& ctx, const WSOptions& opts = {});
// The URL of the next connection: ws or wss on the server's host, path
// "/client/ws", the server URL's own query plus hostname and token, keys
// sorted. Fetching the token updates the account state.
Result<std::string> buildWSURL(Client& c, const config::Config& cfg);
// One connection's life: reads until it fails, pinging meanwhile; returns
// after the pinger has ended.
void wsReadLoop(Client& c, const Context& ctx, net::WSClient& conn);
void handleWSMessage(Client& c, std::string_view data);

}  // namespace zenu::client
