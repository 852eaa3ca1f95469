// The live half of the console: the preview and reconnect loops, the live
// socket and the live subscription. Placeholder bodies until that half lands.
#include "agent/lidarui/app.h"

namespace zenu::lidarui {

struct App::Loops {};

void App::LoopsDeleter::operator()(Loops* l) const { delete l; }

void App::makeLoops() { loops_.reset(new Loops()); }

void App::startLoops() {}

void App::autoLoop() {}

void App::hookFrames() {}

void App::unhookFrames() {}

std::shared_ptr<net::WsEvents> App::serveLive(std::shared_ptr<net::WsConn> c, const net::Request&) {
  c->Close(1011, "not available");
  return nullptr;
}

void App::updateLive() {}

ViewParts App::measurementView(const dimension::MeasurementResult&, const dimension::CalibrationResult*) {
  return {};
}

}  // namespace zenu::lidarui
