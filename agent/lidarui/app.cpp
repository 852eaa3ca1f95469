#include "agent/lidarui/app.h"

namespace zenu::lidarui {

App::App(std::shared_ptr<dimension::Coordinator> coord, Options opt)
    : coord_(std::move(coord)),
      opt_(std::move(opt)),
      clock_(opt_.clock != nullptr ? *opt_.clock : Clock::Real()),
      log_(clock_) {
  makeLoops();
}

App::~App() {
  raiseStop_();
  tasks_.Wait();
}

std::string App::mode() const {
  std::lock_guard lk(mu_);
  return mode_;
}

std::shared_ptr<const server::LidarPage> App::Handler() {
  auto page = std::make_shared<server::LidarPage>();
  page->http = [this](const net::Request& r) { return ServeHTTP(r); };
  page->ws = [this](std::shared_ptr<net::WsConn> c, const net::Request& r) { return serveLive(std::move(c), r); };
  return page;
}

net::Response App::ServeHTTP(const net::Request&) { return {404, "text/plain; charset=utf-8", "404 page not found\n", {}}; }

std::shared_ptr<App> New(std::shared_ptr<dimension::Coordinator> coord, Options opt) {
  auto app = std::make_shared<App>(std::move(coord), std::move(opt));
  app->logf("ready");
  app->startLoops();
  return app;
}

}  // namespace zenu::lidarui
