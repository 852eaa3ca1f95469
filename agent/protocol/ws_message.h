// The cloud print server's WebSocket messages.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_value.h"

namespace zenu::json {
class Writer;
}

namespace zenu::protocol {

// One JSON text message from the cloud print server. Zero values are left
// out when written.
struct WSMessage {
  std::string Type;     // type: "print_job", "new_jobs" or "remote_command"
  int64_t JobID = 0;    // job_id ("print_job")
  uint64_t ID = 0;      // id ("remote_command")
  std::string Command;  // command ("remote_command")

  void WriteJSON(json::Writer& w) const;
  Error DecodeJSON(const json::Value& v);
};

// Parses one message: a JSON object, or null (every field zero); anything
// else is an error.
Result<WSMessage> ParseWSMessage(std::string_view text);

}  // namespace zenu::protocol
