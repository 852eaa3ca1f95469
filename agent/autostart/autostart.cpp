#include "agent/autostart/autostart.h"

#include <fmt/format.h>

namespace zenu::autostart {

std::string QuoteExecArg(std::string_view arg) {
  // Inside double quotes, '"', '`', '$' and '\' take a backslash; '%' is
  // doubled (field codes). The file's own string escapes come on top, so a
  // backslash ends up as four.
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  std::string out;
  for (char c : quoted) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

std::string DesktopEntry(std::string_view exePath) {
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name={}\n"
      "Exec={}\n"
      "Terminal=false\n",
      kValueName, QuoteExecArg(exePath));
}

}  // namespace zenu::autostart
