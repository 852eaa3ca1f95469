/*
 * Keeps the agent's WebSocket link to the cloud. wsLoop builds a URL from the config and a freshly
 * fetched token, dials, and hands each connection to wsReadLoop. wsReadLoop reads frames and
 * passes each one to handleWSMessage, while a pinger task keeps the link alive. The Client
 * supplies the clock, the repository, the hooks, the task group and the account state.
 * setWSConnected is flipped around each session, so the HTTP side knows when to poll. The helpers
 * in the anonymous namespace check the server URL and carry its query parameters over.
 */
#include "agent/client/cloud_ws.h"

#include <algorithm>
#include <map>

#include "agent/applog/applog.h"
#include "agent/protocol/ws_message.h"
#include "base/format.h"
#include "base/http_client.h"
#include "base/channel.h"
#include "base/task_group.h"
#include "base/ticker.h"

namespace zenu::client {

namespace {

bool isSchemeChar(char c, bool first) {
  // The first scheme character must be a letter; later ones may also be digits, '+', '-' or '.'.
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return !first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.');
}

// A host may hold letters, digits and the URL's sub-delimiters; a blank,
// a control byte or a bracket out of place makes the URL unusable.
bool validHostChar(unsigned char c) {
  // Any byte of 0x80 or above passes, so UTF-8 host names are accepted.
  if (c >= 0x80) return true;
  if (std::isalnum(c)) return true;
  return std::string_view("-._~!$&'()*+,;=:[]%").find(static_cast<char>(c)) != std::string_view::npos;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query unescaping: "+" is a blank, "%XX" a byte; a bad escape drops the pair.
std::optional<std::string> queryUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      // A '%' needs two more characters: for "a%4" (size 3), i is 1 and i + 2 is 3, which is not
      // below 3, so the string fails.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      // Skips the two hex digits just consumed.
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The authority keeps any user info and port; the path is not kept.
struct ServerURL {
  std::string scheme;
  std::string authority;
  std::string query;
};

Result<ServerURL> parseServerURL(const std::string& raw) {
  auto fail = [&raw](std::string_view why) { return Fail(Errorf("parse \"{}\": {}", raw, why)); };
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7f) return fail("net/url: invalid control character in URL");
  }
  size_t colon = raw.find(':');
  // No colon, or a colon at position 0, means the URL has no scheme.
  if (colon == std::string::npos || colon == 0) return fail("missing protocol scheme");
  for (size_t i = 0; i < colon; ++i) {
    if (!isSchemeChar(raw[i], i == 0)) return fail("first path segment in URL cannot contain colon");
  }
  ServerURL u;
  u.scheme = raw.substr(0, colon);
  std::string_view rest = std::string_view(raw).substr(colon + 1);
  // The fragment is cut off before the query is split, so a '?' inside the fragment is ignored.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with("//")) return fail("missing host");
  rest.remove_prefix(2);
  // The authority runs up to the first '/'; the rest of the path is dropped.
  u.authority = std::string(rest.substr(0, rest.find('/')));
  std::string_view host = u.authority;
  // Only the part after the last '@' is checked, so user info is not checked.
  if (size_t at = host.rfind('@'); at != std::string_view::npos) host = host.substr(at + 1);
  for (unsigned char c : host) {
    if (!validHostChar(c)) return fail(fmt::format("invalid character \"{}\" in host name", static_cast<char>(c)));
  }
  return u;
}

}  // namespace

Result<std::string> buildWSURL(Client& c, const config::Config& cfg) {
  auto token = c.repo().FetchWSToken(cfg, c.hostname());
  // Every token reply, success or error, is passed to the account state before the result is used.
  c.account().observeServerReply(token ? Error() : token.error());
  if (!token) return Fail(token.error());

  auto u = parseServerURL(cfg.ServerURL);
  if (!u) return Fail(Error::Wrapping(fmt::format("invalid server URL: {}", u.error()), u.error()));
  std::string scheme = u->scheme;
  // Lowercased so that "HTTPS" also maps to wss.
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char ch) { return std::tolower(ch); });

  // The server URL's own parameters stay; hostname and token are set; keys in sorted order.
  std::map<std::string, std::vector<std::string>> params;
  std::string_view q = u->query;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    // Empty pairs, as in "a=1&&b=2", are skipped.
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    auto key = queryUnescape(pair.substr(0, eq));
    auto value = queryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    // A pair whose key or value has a bad escape is dropped; repeated keys keep all their values
    // in order.
    if (key && value) params[*key].push_back(*value);
  }
  // These replace any hostname or token already in the server URL's query.
  params["hostname"] = {c.hostname()};
  params["token"] = {*token};
  std::string query;
  // std::map iterates keys in sorted order, so "z=1" with hostname and token gives
  // hostname=…&token=…&z=1.
  for (const auto& [key, values] : params) {
    for (const auto& v : values) {
      if (!query.empty()) query += '&';
      query += http::QueryEscape(key) + "=" + http::QueryEscape(v);
    }
  }
  // Only https maps to wss; any other scheme gets ws.
  return fmt::format("{}://{}/client/ws?{}", scheme == "https" ? "wss" : "ws", u->authority, query);
}

void handleWSMessage(Client& c, std::string_view data) {
  auto msg = protocol::ParseWSMessage(data);
  if (!msg) {
    applog::Error("WS message parse error: {}", msg.error());
    return;
  }
  // Messages that parse are still dropped while the account is disabled.
  if (c.IsAccountDisabled()) {
    applog::Warn("WS {} ignored: company disabled", msg->Type);
    return;
  }
  if (msg->Type == "print_job") {
    // Runs on the read loop's thread, so the next frame is read only after the hook returns.
    if (c.hooks().handleWSPrintJob) c.hooks().handleWSPrintJob(msg->JobID);
  } else if (msg->Type == "remote_command") {
    applog::Info("Remote command received: {} (id={})", msg->Command, msg->ID);
    if (c.hooks().executeCommands) {
      std::vector<RemoteCmd> cmds{{msg->ID, msg->Command}};
      // Runs on a task with a config snapshot, so the read loop is not blocked; the Client is
      // captured by reference and must outlive its tasks.
      c.tasks().Go("remote command", [&c, cmds, cfg = config::Get()] { c.hooks().executeCommands(cmds, cfg); });
    }
  } else if (msg->Type == "new_jobs") {
    c.notifyNewJobs();
  } else {
    applog::Warn("WS unknown message type: {}", msg->Type);
  }
}

void wsReadLoop(Client& c, const Context& ctx, net::WSClient& conn) {
  Clock& clock = c.clock();
  // The watcher: the root context's end closes the connection, which ends the read.
  Registration watcher = ctx.OnDone([&conn] { conn.Close(); });

  // The pinger, the only writer on the connection. Its ticks come from a
  // ticker, so a ping is due every interval however long the last one took.
  auto [pingCtx, stopPinger] = WithCancel(ctx);
  Signal pingDue;
  Ticker ticker(clock, kWSPingInterval, [&pingDue] { pingDue.Notify(); });
  TaskGroup pinger;
  pinger.Go("WS pinger", [&conn, &clock, &pingDue, pingCtx = pingCtx] {
    // Any result other than Ready ends the pinger.
    while (pingDue.Wait(pingCtx, clock, std::nullopt) == WaitResult::Ready) {
      if (Error err = conn.WritePing(kWSWriteWait)) {
        // A write failing during shutdown is expected and not logged.
        if (!pingCtx.Done()) applog::Warn("WS client ping failed: {}", err);
        // Closing after a failed ping also ends the read loop.
        conn.Close();
        return;
      }
    }
  });

  // Only pongs renew the read deadline; data messages do not.
  conn.SetPongHandler([&conn] { conn.SetReadDeadline(kWSReadWait); });
  // Without pongs, Read fails once kWSReadWait passes.
  conn.SetReadDeadline(kWSReadWait);
  for (;;) {
    auto msg = conn.Read();
    if (!msg) {
      int code = net::WSCloseCodeOf(msg.error());
      // Close codes 0, 1000 and 1001 end the loop without an error log.
      if (code != 0 && code != 1000 && code != 1001) applog::Error("WS read error: {}", msg.error());
      break;
    }
    handleWSMessage(c, *msg);
  }

  // Stop the pinger, close the connection so a pending write fails at once, and join the pinger
  // before the ticker and pingDue it uses go out of scope.
  stopPinger();
  conn.Close();
  pinger.Wait();
  ticker.Stop();
  watcher.Reset();
}

void wsLoop(Client& c, const Context& ctx, const WSOptions& opts) {
  Clock& clock = c.clock();
  Duration backoff = kWSBackoffStart;
  for (;;) {
    if (ctx.Done()) return;
    config::Config cfg = config::Get();
    // With no key, no server URL or a disabled account, the loop waits kWSIdleWait and leaves the
    // backoff as it was.
    if (cfg.APIKey.empty() || cfg.ServerURL.empty() || c.IsAccountDisabled()) {
      if (!ctx.Sleep(clock, kWSIdleWait)) return;
      continue;
    }
    auto url = buildWSURL(c, cfg);
    if (!url) {
      applog::Error("WS URL error: {}", url.error());
      // A URL error waits the current backoff without doubling it.
      if (!ctx.Sleep(clock, backoff)) return;
      continue;
    }
    applog::Info("WS connecting to server");
    auto conn = net::WSClient::Dial(
        *url, net::WSDialOptions{.clock = &clock, .handshakeTimeout = kWSHandshakeLimit, .caFile = opts.caFile});
    if (!conn) {
      applog::Warn("WS connection failed: {} (retry in {})", conn.error(), DurationString(backoff));
      if (!ctx.Sleep(clock, backoff)) return;
      // Only dial failures double the delay, from kWSBackoffStart to twice, four times and so on,
      // capped at kWSBackoffMax.
      backoff = std::min(backoff * 2, kWSBackoffMax);
      continue;
    }
    c.setWSConnected(true);
    applog::Info("WS connected — real-time job delivery active");
    wsReadLoop(c, ctx, **conn);
    // The connection is released before the client is marked disconnected.
    conn->reset();
    c.setWSConnected(false);
    applog::Warn("WS disconnected — falling back to HTTP polling");
    // After a session that connected, the next failure waits kWSBackoffStart again.
    backoff = kWSBackoffStart;
  }
}

}  // namespace zenu::client
