// The cloud WebSocket: one connection to the cloud print server, authorised
// by a short-lived token, that brings jobs and remote commands at once. While
// it is down the session polls over HTTP.
#pragma once

#include <string>
#include <string_view>

#include "agent/client/client.h"
#include "base/net/ws_client.h"

namespace zenu::client {

using namespace std::chrono_literals;

// The loop's timings.
inline constexpr Duration kWSBackoffStart = 1s;
inline constexpr Duration kWSBackoffMax = 30s;
inline constexpr Duration kWSIdleWait = 5s;       // while not configured or disabled
inline constexpr Duration kWSReadWait = 60s;      // renewed by every pong
inline constexpr Duration kWSPingInterval = 25s;
inline constexpr Duration kWSWriteWait = 10s;
inline constexpr Duration kWSHandshakeLimit = 45s;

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
