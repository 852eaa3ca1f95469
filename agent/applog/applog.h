// The level functions every part of the agent logs through, the in-memory ring
// of the last 500 process log lines and the rotating log file.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/log.h"

namespace zenu::applog {

// "[INFO]  " + text. Without arguments the text is written as it stands (a
// percent sign or brace stays literal); with arguments it is a fmt format.
inline void Info(std::string_view text) { log::Print(std::string("[INFO]  ").append(text)); }
inline void Warn(std::string_view text) { log::Print(std::string("[WARN]  ").append(text)); }
inline void Error(std::string_view text) { log::Print(std::string("[ERROR] ").append(text)); }
inline void Debug(std::string_view text) { log::Print(std::string("[DEBUG] ").append(text)); }

template <class A0, class... A>
void Info(fmt::format_string<A0, A...> f, A0&& a0, A&&... args) {
  Info(std::string_view(fmt::format(f, std::forward<A0>(a0), std::forward<A>(args)...)));
}
template <class A0, class... A>
void Warn(fmt::format_string<A0, A...> f, A0&& a0, A&&... args) {
  Warn(std::string_view(fmt::format(f, std::forward<A0>(a0), std::forward<A>(args)...)));
}
template <class A0, class... A>
void Error(fmt::format_string<A0, A...> f, A0&& a0, A&&... args) {
  Error(std::string_view(fmt::format(f, std::forward<A0>(a0), std::forward<A>(args)...)));
}
template <class A0, class... A>
void Debug(fmt::format_string<A0, A...> f, A0&& a0, A&&... args) {
  Debug(std::string_view(fmt::format(f, std::forward<A0>(a0), std::forward<A>(args)...)));
}

}  // namespace zenu::applog
