// The web console's port: 19999, or the one whole-program tests give in
// ZENUPRINT_CONSOLE_PORT so that programs under test run side by side.
#pragma once

#include <charconv>
#include <cstdlib>
#include <cstring>

namespace zenu::instance {

inline constexpr int kConsolePort = 19999;

inline int ConsolePort() {
  const char* v = std::getenv("ZENUPRINT_CONSOLE_PORT");
  if (v == nullptr || *v == '\0') return kConsolePort;
  int port = 0;
  auto [end, ec] = std::from_chars(v, v + std::strlen(v), port);
  if (ec != std::errc() || *end != '\0' || port <= 0 || port > 65535) return kConsolePort;
  return port;
}

}  // namespace zenu::instance
