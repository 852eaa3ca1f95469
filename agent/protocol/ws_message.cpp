/*
 * Writes a WSMessage as a JSON object, leaving out its zero fields, and reads one back.
 * ParseWSMessage parses the text, turns JSON null into an all-zero message, rejects any other
 * non-object, and hands objects to DecodeJSON.
 */
#include "agent/protocol/ws_message.h"

#include "base/json.h"

namespace zenu::protocol {

void WSMessage::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("type", Type);
  // A zero JobID or ID writes no key, and decoding text without the key leaves the field at 0, so
  // zero values still round-trip.
  if (JobID != 0) w.Field("job_id", static_cast<long long>(JobID));
  if (ID != 0) w.Field("id", static_cast<unsigned long long>(ID));
  if (!Command.empty()) w.Field("command", Command);
  w.EndObject();
}

Error WSMessage::DecodeJSON(const json::Value& v) {
  // Decoding stops at the first field that fails and returns its error.
  if (Error e = json::Field(v, "type", Type)) return e;
  if (Error e = json::Field(v, "job_id", JobID)) return e;
  if (Error e = json::Field(v, "id", ID)) return e;
  return json::Field(v, "command", Command);
}

Result<WSMessage> ParseWSMessage(std::string_view text) {
  auto v = json::Parse(text);
  if (!v) return Fail(v.error());
  WSMessage m;
  if (v->is_null()) return m;  // no message: every field at its zero value
  if (!v->is_object()) return Fail(Errorf("json: cannot unmarshal {} into a WSMessage", json::TypeName(*v)));
  if (Error e = m.DecodeJSON(*v)) return Fail(e);
  return m;
}

}  // namespace zenu::protocol
