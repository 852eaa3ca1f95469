#include "testing/reportsink/report_sink.h"

namespace zenu::testing {

ReportEnvelope ParseEnvelope(const std::string& body) {
  ReportEnvelope e;
  size_t pos = body.find('\n');
  if (pos == std::string::npos) {
    e.parseError = "no envelope header";
    return e;
  }
  e.header = nlohmann::json::parse(body.substr(0, pos), nullptr, false);
  if (e.header.is_discarded()) e.parseError = "bad envelope header";
  pos++;
  while (pos < body.size() && e.parseError.empty()) {
    size_t nl = body.find('\n', pos);
    if (nl == std::string::npos) {
      e.parseError = "item header without line end";
      break;
    }
    ReportItem item;
    item.header = nlohmann::json::parse(body.substr(pos, nl - pos), nullptr, false);
    if (item.header.is_discarded() || !item.header.contains("length")) {
      e.parseError = "bad item header";
      break;
    }
    size_t len = item.header["length"].get<size_t>();
    pos = nl + 1;
    if (pos + len > body.size()) {
      e.parseError = "item shorter than its length";
      break;
    }
    item.payload = nlohmann::json::parse(body.substr(pos, len), nullptr, false);
    if (item.payload.is_discarded()) e.parseError = "bad item payload";
    pos += len;
    if (pos < body.size() && body[pos] == '\n') pos++;
    e.items.push_back(std::move(item));
  }
  return e;
}

ReportSink::ReportSink() {
  cloud_.Handle("POST", "/api/42/envelope/", [this](const RecordedRequest&) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !held_; });
    return Reply::JSON(200, R"({"id":"ok"})");
  });
}

ReportSink::~ReportSink() {
  Release();
  cloud_.Stop();
}

std::string ReportSink::DSN(const std::string& key, const std::string& project) const {
  return "http://" + key + "@127.0.0.1:" + std::to_string(cloud_.Port()) + "/" + project;
}

std::vector<ReportEnvelope> ReportSink::Envelopes() const {
  std::vector<ReportEnvelope> out;
  for (const auto& r : cloud_.Requests()) {
    ReportEnvelope e = ParseEnvelope(r.body);
    e.auth = r.Header("X-Sentry-Auth").value_or("");
    e.contentType = r.Header("Content-Type").value_or("");
    out.push_back(std::move(e));
  }
  return out;
}

bool ReportSink::WaitForEnvelopes(size_t n, std::chrono::milliseconds limit) const {
  return cloud_.WaitForRequests(n, limit);
}

void ReportSink::Hold() {
  std::lock_guard lk(mu_);
  held_ = true;
}

void ReportSink::Release() {
  std::lock_guard lk(mu_);
  held_ = false;
  cv_.notify_all();
}

}  // namespace zenu::testing
