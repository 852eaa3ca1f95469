// A loopback receiver for error reports: a recording HTTP server that takes
// envelopes at /api/<project>/envelope/ and splits them into their items. It
// can hold replies back, to test a sender's limits.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/fakecloud/fake_cloud.h"

namespace zenu::testing {

struct ReportItem {
  nlohmann::json header;  // {"length": .., "type": ..}
  nlohmann::json payload;
};

struct ReportEnvelope {
  std::string auth;         // the X-Sentry-Auth header
  std::string contentType;
  nlohmann::json header;    // the envelope's first line
  std::vector<ReportItem> items;
  std::string parseError;   // empty when the body was a well-formed envelope
};

class ReportSink {
 public:
  ReportSink();
  ~ReportSink();

  // A DSN that points here.
  std::string DSN(const std::string& key = "pubkey", const std::string& project = "42") const;
  std::vector<ReportEnvelope> Envelopes() const;
  bool WaitForEnvelopes(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // While held, the receiver answers no envelope until Release.
  void Hold();
  void Release();

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  FakeCloud cloud_;
};

// Splits an envelope body into its header and items.
ReportEnvelope ParseEnvelope(const std::string& body);

}  // namespace zenu::testing
