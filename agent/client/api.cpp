/*
 * Implements the client's side of the print server's REST interface over HTTP. Records write
 * themselves with a json::Writer or fill themselves from a parsed json::Value, and
 * httpServerRepository turns each repository call into one request. A server call builds its body
 * with Body (or a LogEntry) and sends it through doJSON, which adds the API key, reads at most
 * kErrorExcerpt bytes of an error reply and maps any non-200 status through statusError. The 200
 * body is then decoded with decodeAs or decodeKey. DownloadContent takes a separate path on a
 * second client with a longer time-out, never sends the API key and caps the body at 50 MiB.
 */
#include "agent/client/api.h"

#include <string_view>

#include "base/json.h"
#include "base/json_value.h"

namespace zenu::client {

// The sentinel carried as the cause of every disabled-account status error built in statusError,
// so callers can test for it with Is whatever text is wrapped around it.
const Error errCompanyDisabled = Error::New("company disabled by ZenuPrint admin");

// ---- Records.

void ServerJob::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("id", static_cast<long long>(ID));
  w.Field("title", Title);
  w.Field("printerName", PrinterName);
  w.Field("contentType", ContentType);
  w.Field("content", Content);
  // Authentication is left out when empty, so a job without content credentials is written without
  // the key rather than with an empty string.
  if (!Authentication.empty()) w.Field("authentication", Authentication);
  w.EndObject();
}

// Reads the fields in order and stops at the first failure; the tests show an absent key leaving
// its zero value, so only a value of the wrong type fails.
Error ServerJob::DecodeJSON(const json::Value& v) {
  if (Error e = json::Field(v, "id", ID)) return e;
  if (Error e = json::Field(v, "title", Title)) return e;
  if (Error e = json::Field(v, "printerName", PrinterName)) return e;
  if (Error e = json::Field(v, "contentType", ContentType)) return e;
  if (Error e = json::Field(v, "content", Content)) return e;
  return json::Field(v, "authentication", Authentication);
}

Error uriAuth::DecodeJSON(const json::Value& v) {
  if (Error e = json::Field(v, "type", Type)) return e;
  auto it = v.find("credentials");
  // Credentials are examined only when present and non-null: absent or null leaves both strings
  // empty, and anything but an object is a type error naming "credentials".
  if (it == v.end() || it->is_null()) return {};
  if (!it->is_object()) return json::TypeError(*it, "credentials", "object");
  if (Error e = json::Field(*it, "username", Credentials.Username)) return e;
  return json::Field(*it, "password", Credentials.Password);
}

// Parses the job's Authentication text as a whole JSON document; both a parse error and a decode
// error fail the result, with "authentication" as the decode label.
Result<uriAuth> ParseURIAuth(std::string_view text) {
  auto v = json::Parse(text);
  if (!v) return Fail(v.error());
  uriAuth a;
  if (Error e = json::Decode(*v, "authentication", a)) return Fail(e);
  return a;
}

Error RemoteCmd::DecodeJSON(const json::Value& v) {
  if (Error e = json::Field(v, "id", ID)) return e;
  return json::Field(v, "command", Command);
}

Error InitResponse::DecodeJSON(const json::Value& v) {
  if (Error e = json::Field(v, "status", Status)) return e;
  if (Error e = json::Field(v, "computerId", ComputerID)) return e;
  if (Error e = json::Field(v, "companyName", CompanyName)) return e;
  if (Error e = json::Field(v, "forceUpdate", ForceUpdate)) return e;
  if (Error e = json::Field(v, "latestVersion", LatestVersion)) return e;
  if (Error e = json::Field(v, "scaleListening", ScaleListening)) return e;
  if (Error e = json::Field(v, "commands", Commands)) return e;
  return json::Field(v, "printerIds", PrinterIDs);
}

void LogEntry::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("level", Level);
  w.Field("message", Message);
  if (!Context.empty()) {
    w.Key("context").BeginObject();
    // Each context value is inserted raw, not quoted, so "5" becomes the number 5 and a string
    // must arrive already quoted; the std::map yields the keys in sorted order.
    for (const auto& [k, encoded] : Context) w.Key(k).Raw(encoded);
    w.EndObject();
  }
  w.EndObject();
}

void WSStatus::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("running", Running);
  w.Field("healthy", Healthy);
  // The writer takes long long, so the int64_t fields are cast explicitly.
  w.Field("port", static_cast<long long>(Port));
  w.Field("connections", static_cast<long long>(Connections));
  w.EndObject();
}

void ScaleStatus::WriteJSON(json::Writer& w) const {
  w.BeginObject().Field("connected", Connected).Field("name", Name).EndObject();
}

void DimensionStatus::WriteJSON(json::Writer& w) const {
  w.BeginObject().Field("connected", Connected).Field("sensor_id", SensorID).EndObject();
}

namespace {

// Error replies are quoted up to this many bytes.
constexpr size_t kErrorExcerpt = 512;

// Whether a 403's excerpt names the disabled account: the key word in double
// quotes (as a JSON value or key) or the server's sentence.
bool namesDisabledAccount(std::string_view detail) {
  // The quotes are part of the match, so a body holding only the bare word account_disabled is not
  // taken as a disabled account.
  return detail.find("\"account_disabled\"") != std::string_view::npos ||
         detail.find("Account is disabled") != std::string_view::npos;
}

// The error for a reply that is not a success.
Error statusError(int status, const std::string& body) {
  // The excerpt is cut before the search, so a marker past byte 512 or straddling it goes unseen.
  // 494 spaces plus the 18-byte quoted marker end exactly at byte 512 and still match, while 500
  // spaces before {"error":"account_disabled"} push the marker's end past the cut.
  std::string detail = body.empty() ? std::string() : ": " + body.substr(0, kErrorExcerpt);
  if (status == 403 && namesDisabledAccount(detail)) {
    // The disabled error keeps the 403 status and the server's excerpt in its text while carrying
    // errCompanyDisabled as its cause.
    return http::NewStatusError(
        403, fmt::format("{} (server returned 403{})", errCompanyDisabled.Message(), detail), errCompanyDisabled);
  }
  return http::NewStatusError(status, fmt::format("server returned {}{}", status, detail));
}

// The failure of a call whose reply body is not used.
Error errorOf(const Result<std::string>& r) { return r ? Error() : r.error(); }

// Decodes the whole 200 body as T from its value-initialised state; a parse failure and a decode
// failure both fail, and what is the label passed to json::Decode.
template <class T>
Result<T> decodeAs(const std::string& body, std::string_view what) {
  auto v = json::Parse(body);
  if (!v) return Fail(v.error());
  T out{};
  if (Error e = json::Decode(*v, what, out)) return Fail(e);
  return out;
}

// One key of a reply object (its zero value when absent or null).
template <class T>
Result<T> decodeKey(const std::string& body, std::string_view key) {
  auto v = json::Parse(body);
  if (!v) return Fail(v.error());
  T out{};
  // A JSON null body yields T's zero value, and any other non-object is a type error. Inside an
  // object, an absent key also leaves the zero value, which lets FetchWSToken treat a missing
  // token as an empty one.
  if (v->is_null()) return out;
  if (!v->is_object()) return Fail(json::TypeError(*v, key, "object"));
  if (Error e = json::Field(*v, key, out)) return Fail(e);
  return out;
}

// A body object built on the spot: keys in alphabetical order (the caller
// writes them so).
class Body {
 public:
  // The object is opened on construction and closed by Finish, so callers write only fields in
  // between and must call Finish exactly once.
  Body() { w_.BeginObject(); }
  json::Writer& w() { return w_; }
  Result<std::string> Finish() {
    w_.EndObject();
    return w_.Finish();
  }

 private:
  json::Writer w_;
};

class httpServerRepository final : public ServerRepository {
 public:
  // client_ is declared before download_, so it is moved in first and download_ is derived from
  // it; swapping the two member declarations would make WithTimeout read a moved-from client.
  explicit httpServerRepository(http::Client client)
      : client_(std::move(client)), download_(client_.WithTimeout(kDownloadTimeout)) {}

  Result<std::string> DownloadContent(const std::string& url, const std::optional<uriAuth>& auth) override {
    http::Request req;
    req.url = url;
    // One byte past the cap tells "exactly 50 MiB" from "more".
    req.maxBody = kMaxDownloadBytes + 1;
    // Error replies keep no body, so a failed status is reported with the bare code, as in "server
    // returned 404".
    req.maxErrorBody = 0;
    // The type must equal "basic" exactly, so "Basic" or any other type sends no Authorization
    // header; the API key is never added here.
    if (auth && auth->Type == "basic") {
      req.basicAuth = http::BasicAuth{auth->Credentials.Username, auth->Credentials.Password};
    }
    auto resp = download_.Do(req);
    if (!resp) {
      // Transport failures are told apart by what the RequestError records: a bad URL, a read
      // failure after a 200 status, a non-200 status, or none of these, each with its own wording.
      const http::RequestError* re = As<http::RequestError>(resp.error());
      if (re != nullptr && re->malformedURL) return Fail(Wrap(resp.error(), "failed to create request"));
      if (re != nullptr && re->status == 200) return Fail(Wrap(resp.error(), "failed to read response"));
      if (re != nullptr && re->status != 0) {
        return Fail(http::NewStatusError(re->status, fmt::format("server returned {}", re->status)));
      }
      return Fail(Wrap(resp.error(), "HTTP request failed"));
    }
    if (resp->status != 200) {
      return Fail(http::NewStatusError(resp->status, fmt::format("server returned {}", resp->status)));
    }
    // With the cap at kMaxDownloadBytes + 1, a body of exactly 52428800 bytes passes and one of
    // 52428801 bytes is refused.
    if (resp->body.size() > kMaxDownloadBytes) return Fail(Error::New("file too large (>50MB)"));
    return std::move(resp->body);
  }

  Result<std::vector<RemoteCmd>> FetchCommands(const config::Config& cfg, int64_t computerID) override {
    auto body = doJSON(cfg, "GET", http::JoinURL(cfg.ServerURL, fmt::format("/client/commands?computer_id={}", computerID)),
                       std::nullopt, false);
    if (!body) return Fail(body.error());
    // The list sits under the "commands" key; a null reply or an absent key yields an empty list.
    return decodeKey<std::vector<RemoteCmd>>(*body, "commands");
  }

  Result<InitResponse> FetchInitData(const config::Config& cfg, const std::string& hostname,
                                     const std::string& version) override {
    Body b;
    // The server keys its client records on this fixed system name.
    b.w().Field("computerName", hostname).Field("hostname", hostname).Field("osType", "darwin").Field("version",
                                                                                                    version);
    auto body = doJSON(cfg, "POST", http::JoinURL(cfg.ServerURL, "/client/init"), b.Finish(), false);
    if (!body) return Fail(body.error());
    // Only a decode failure is wrapped as "init: decode response"; transport and status errors
    // pass through unchanged.
    auto r = decodeAs<InitResponse>(*body, "init");
    if (!r) return Fail(Wrap(r.error(), "init: decode response"));
    return r;
  }

  Result<ServerJob> FetchJobContent(const config::Config& cfg, int64_t jobID) override {
    auto body = doJSON(cfg, "GET", http::JoinURL(cfg.ServerURL, fmt::format("/client/jobs/{}", jobID)), std::nullopt, false);
    if (!body) return Fail(body.error());
    return decodeAs<ServerJob>(*body, "job");
  }

  Result<std::vector<ServerJob>> FetchJobs(const config::Config& cfg, const std::string& hostname) override {
    // The host name is query-escaped, so "my host&co" goes out as my+host%26co.
    auto body = doJSON(cfg, "GET",
                       http::JoinURL(cfg.ServerURL, fmt::format("/client/jobs?hostname={}", http::QueryEscape(hostname))),
                       std::nullopt, false);
    if (!body) return Fail(body.error());
    return decodeAs<std::vector<ServerJob>>(*body, "jobs");
  }

  Result<std::string> FetchWSToken(const config::Config& cfg, const std::string& hostname) override {
    Body b;
    b.w().Field("hostname", hostname);
    auto body = doJSON(cfg, "POST", http::JoinURL(cfg.ServerURL, "/client/ws-token"), b.Finish(), false);
    if (!body) {
      const http::RequestError* re = As<http::RequestError>(body.error());
      // A malformed server URL is worded as a request-building failure; every other failure,
      // status errors included, keeps its cause under the "ws-token" prefix, so a disabled account
      // still matches errCompanyDisabled.
      if (re != nullptr && re->malformedURL) return Fail(Wrap(body.error(), "ws-token: build request"));
      return Fail(Wrap(body.error(), "ws-token"));
    }
    auto token = decodeKey<std::string>(*body, "token");
    if (!token) return Fail(Wrap(token.error(), "ws-token: decode response"));
    // An absent token decodes as empty, so both a missing and an empty token end here.
    if (token->empty()) return Fail(Error::New("ws-token: empty token in response"));
    return token;
  }

  Result<bool> HeartbeatHeavy(const config::Config& cfg, int64_t computerID, const std::optional<WSStatus>& ws,
                              const std::optional<ScaleStatus>& scale,
                              const std::optional<DimensionStatus>& dimension, const sysinfo::Stats& stats,
                              const std::string& printQueue) override {
    Body b;
    json::Writer& w = b.w();
    // Keys are written in alphabetical order, and each optional record is left out entirely when
    // absent rather than written as null.
    w.Field("computer_id", static_cast<long long>(computerID));
    if (dimension) dimension->WriteJSON(w.Key("dimensionStatus"));
    w.Field("printQueue", printQueue);
    if (scale) scale->WriteJSON(w.Key("scaleStatus"));
    stats.WriteJSON(w.Key("systemStats"));
    if (ws) ws->WriteJSON(w.Key("wsStatus"));
    // This call, HeartbeatLight and SyncPrinters pass with404, so a 404 from them carries the
    // fixed short text and no body excerpt.
    auto body = doJSON(cfg, "POST", http::JoinURL(cfg.ServerURL, "/client/heartbeat/heavy"), b.Finish(), true);
    if (!body) return Fail(body.error());
    // A reply that cannot be read still counts as a heartbeat.
    return decodeKey<bool>(*body, "scaleListening").value_or(false);
  }

  Error HeartbeatLight(const config::Config& cfg, int64_t computerID) override {
    Body b;
    b.w().Field("computer_id", static_cast<long long>(computerID));
    // errorOf discards the reply body; only whether the call failed is returned.
    return errorOf(doJSON(cfg, "POST", http::JoinURL(cfg.ServerURL, "/client/heartbeat/light"), b.Finish(), true));
  }

  Error PushScaleEvent(const config::Config& cfg, const std::string& hostname, const std::string& event,
                       const std::string& name) override {
    Body b;
    b.w().Field("event", event).Field("hostname", hostname).Field("name", name);
    return errorOf(doJSON(cfg, "POST", http::JoinURL(cfg.ServerURL, "/client/scale-event"), b.Finish(), false));
  }

  Error PushScaleWeight(const config::Config& cfg, const std::string& hostname, double weightKg,
                        const std::string& status, const std::string& unit, const std::string& raw) override {
    Body b;
    b.w().Field("hostname", hostname).Field("raw", raw).Field("status", status).Field("unit", unit).Field(
        "weight_kg", weightKg);
    return errorOf(doJSON(cfg, "POST", http::JoinURL(cfg.ServerURL, "/client/scale-weight"), b.Finish(), false));
  }

  Error ReportCommandResult(const config::Config& cfg, uint64_t commandID, const std::string& status,
                            const std::string& result) override {
    Body b;
    b.w().Field("command_id", static_cast<unsigned long long>(commandID)).Field("result", result).Field("status",
                                                                                                      status);
    return errorOf(doJSON(cfg, "POST", http::JoinURL(cfg.ServerURL, "/client/command-result"), b.Finish(), false));
  }

  Error SendLog(const config::Config& cfg, const std::string& hostname, const std::string& level,
                const std::string& message, const std::map<std::string, std::string>& context) override {
    // LogEntry writes its own whole object, so a bare Writer replaces Body, and the keys come out
    // as level, message, context rather than sorted.
    json::Writer w;
    LogEntry{level, message, context}.WriteJSON(w);
    return errorOf(doJSON(cfg, "POST",
                          http::JoinURL(cfg.ServerURL, fmt::format("/client/log?hostname={}", http::QueryEscape(hostname))),
                          w.Finish(), false));
  }

  Result<std::optional<PrinterIDMap>> SyncPrinters(const config::Config& cfg, int64_t computerID,
                                                   const std::vector<printer::Printer>& printers) override {
    Body b;
    json::Writer& w = b.w();
    w.Field("computer_id", static_cast<long long>(computerID));
    w.Key("printers");
    // An empty list is sent as null, not as an empty array.
    if (printers.empty()) {
      w.Null();
    } else {
      w.BeginArray();
      for (const auto& p : printers) p.WriteJSON(w);
      w.EndArray();
    }
    auto body = doJSON(cfg, "POST", http::JoinURL(cfg.ServerURL, "/client/printers/sync"), b.Finish(), true);
    if (!body) return Fail(body.error());
    // A reply with no printerIds, or a null reply, yields an empty optional rather than an empty
    // map.
    return decodeKey<std::optional<PrinterIDMap>>(*body, "printerIds");
  }

  Error UpdateJobStatus(const config::Config& cfg, int64_t jobID, const std::string& status,
                        const std::string& errorText) override {
    Body b;
    // The error text is sent even when empty.
    b.w().Field("error", errorText).Field("status", status);
    return errorOf(
        doJSON(cfg, "POST", http::JoinURL(cfg.ServerURL, fmt::format("/client/jobs/{}/status", jobID)), b.Finish(), false));
  }

 private:
  // One exchange: the body of a 200 reply, or the error. with404 gives a 404
  // the short text the session looks for (heartbeats, printer sync).
  Result<std::string> doJSON(const config::Config& cfg, std::string method, std::string url,
                             std::optional<Result<std::string>> body, bool with404) {
    // body is absent for GET calls; when present it is a Body's Finish result, and a failed build
    // fails the call before anything is sent.
    http::Request req;
    req.method = std::move(method);
    req.url = std::move(url);
    if (body) {
      if (!*body) return Fail(body->error());
      req.body = std::move(**body);
      req.headers.emplace_back("Content-Type", "application/json");
    }
    // The API key is the whole Authorization value, with no scheme prefix.
    req.headers.emplace_back("Authorization", cfg.APIKey);
    // Error replies are read only up to the excerpt length that statusError quotes.
    req.maxErrorBody = kErrorExcerpt;
    auto resp = client_.Do(req);
    if (!resp) return Fail(resp.error());
    if (resp->status == 200) {
      // A truncated 200 reply fails rather than being decoded from a partial body.
      if (resp->truncated) {
        return Fail(Errorf("server reply larger than {} bytes", static_cast<unsigned long long>(req.maxBody)));
      }
      return std::move(resp->body);
    }
    // With the rule, a 404 gets the fixed short text and no excerpt; without it, the 404 goes
    // through statusError like any other status.
    if (with404 && resp->status == 404) return Fail(http::NewStatusError(404, "server returned 404"));
    return Fail(statusError(resp->status, resp->body));
  }

  // client_ carries every server call; download_ is derived from it with the 60-second time-out
  // and is used only by DownloadContent.
  http::Client client_;
  http::Client download_;
};

}  // namespace

// Returns the repository as a shared pointer so several owners can hold it.
std::shared_ptr<ServerRepository> NewHTTPServerRepository(http::Client client) {
  return std::make_shared<httpServerRepository>(std::move(client));
}

}  // namespace zenu::client
