// A webhook receiver on the loopback: answers every POST to /hook with the
// given status and keeps what came.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/net/server.h"

namespace zenu::testing {

class WebhookReceiver {
 public:
  // The handler is registered before Listen. A Listen error is reported through EXPECT_FALSE but
  // does not stop construction. Serve then blocks on its own thread.
  explicit WebhookReceiver(int status) : srv_(net::Options{}) {
    srv_.Handle("/hook", [this, status](const net::Request& r) {
      // The handler runs on the server thread, so it holds the same lock as the accessors.
      std::lock_guard lk(mu_);
      bodies_.push_back(r.body);
      // A missing Content-Type is stored as an empty string, which keeps both vectors aligned by
      // index.
      contentTypes_.push_back(std::string(r.Header("Content-Type").value_or("")));
      return net::Response{.status = status, .body = "thanks"};
    });
    EXPECT_FALSE(srv_.Listen());
    th_ = std::thread([this] { srv_.Serve(); });
  }
  ~WebhookReceiver() {
    // Close comes before join so that Serve returns.
    srv_.Close();
    th_.join();
  }
  WebhookReceiver(const WebhookReceiver&) = delete;
  WebhookReceiver& operator=(const WebhookReceiver&) = delete;

  uint16_t Port() const { return srv_.BoundPort(); }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(Port()) + "/hook"; }
  // These return copies, taken under the lock.
  std::vector<std::string> bodies() {
    std::lock_guard lk(mu_);
    return bodies_;
  }
  std::vector<std::string> contentTypes() {
    std::lock_guard lk(mu_);
    return contentTypes_;
  }

 private:
  net::Server srv_;
  std::thread th_;
  std::mutex mu_;
  std::vector<std::string> bodies_, contentTypes_;
};

}  // namespace zenu::testing
