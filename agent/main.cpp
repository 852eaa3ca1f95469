// ZenuPrint: the tray agent's entry point.
#include <csignal>
#include <memory>

#include "agent/applog/applog.h"
#include "base/context.h"
#include "base/log.h"

int main() {
  using namespace zenu;
  log::SetOutput(std::make_shared<log::GMT7Writer>(log::StderrWriter()));
  log::Print("[INFO]  ZenuPrint Client starting...");
  return 0;
}
