// The members of a JSON object as the raw bytes of their values, so that a
// value is passed on or read exactly as the peer wrote it (numbers keep their
// spelling, payloads are never re-shaped).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zenu::wsserver {

class RawObject {
 public:
  // The members of text when it is one JSON object (surrounding white space
  // allowed), else nullopt. Keys are unescaped; a repeated key keeps its last value.
  static std::optional<RawObject> Scan(std::string_view text);
  std::optional<std::string_view> Get(std::string_view key) const;

 private:
  std::vector<std::pair<std::string, std::string_view>> members_;
};

}  // namespace zenu::wsserver
