// The envelope, the box-measure fields and the log previews.
#include <charconv>
#include <cmath>

#include "agent/wsserver/raw_json.h"
#include "agent/wsserver/wsserver.h"
#include "base/format.h"
#include "base/json.h"
#include "base/json_value.h"
#include "base/utf8.h"

namespace zenu::wsserver {

// Type is always written, even when empty; cmd and payload are written only when non-empty, and
// the payload is inserted raw, so its member order and spelling stay as given.
Result<std::string> Message::Encode() const {
  json::Writer w;
  w.BeginObject().Field("type", Type);
  if (!Cmd.empty()) w.Field("cmd", Cmd);
  if (!Payload.empty()) w.Key("payload").Raw(Payload);
  w.EndObject();
  return w.Finish();
}

namespace {

// The text of a JSON string given as its raw quoted form.
std::optional<std::string> unquote(std::string_view raw) {
  auto v = json::Parse(raw);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// An absent or null member leaves out untouched and is no error; any other non-string, such as
// {"type":5}, is an error that names the key.
Error stringField(const RawObject& obj, std::string_view key, std::string& out) {
  auto raw = obj.Get(key);
  if (!raw || *raw == "null") return {};
  auto s = unquote(*raw);
  if (!s) return Errorf("{} is not a string", key);
  out = std::move(*s);
  return {};
}

}  // namespace

Result<Message> ParseMessage(std::string_view raw) {
  // The text is validated first because RawObject::Scan only skips over values and does not check
  // their spelling.
  if (!ValidJSON(raw)) return Fail(Error::New("not JSON"));
  std::string_view body = TrimSpace(raw);
  if (body == "null") return Message{};
  auto obj = RawObject::Scan(body);
  if (!obj) return Fail(Error::New("not a JSON object"));
  Message m;
  if (Error e = stringField(*obj, "type", m.Type)) return Fail(e);
  if (Error e = stringField(*obj, "cmd", m.Cmd)) return Fail(e);
  // The payload keeps the peer's raw bytes, a literal null included.
  if (auto p = obj->Get("payload")) m.Payload = std::string(*p);
  return m;
}

// Strings come back unescaped and trimmed, numbers in their written spelling such as 1.5e3, and
// anything else as an empty string.
std::string JSONText(std::optional<std::string_view> raw) {
  if (!raw || raw->empty() || *raw == "null") return "";
  char c = raw->front();
  if (c == '"') {
    auto s = unquote(*raw);
    return s ? std::string(TrimSpace(*s)) : "";
  }
  if (c == '-' || (c >= '0' && c <= '9')) return std::string(*raw);
  return "";
}

namespace {

// Absent or null gives 0. A boolean, object or list gives -1, as does any value that is not a
// whole number within ±1000000. For example, " 7 " gives 7, 2.5 and 1000001 give -1, and "" gives
// 0.
int64_t delayFrom(std::optional<std::string_view> raw) {
  if (!raw || *raw == "null") return 0;
  char c = raw->front();
  if (c != '"' && c != '-' && (c < '0' || c > '9')) return -1;  // true, objects, lists
  std::string text = JSONText(raw);
  if (text.empty()) return 0;
  std::string_view t = text;
  // std::from_chars takes no leading plus, so one is dropped; a lone "+" is kept and then fails
  // the parse.
  if (t.size() > 1 && t.front() == '+') t.remove_prefix(1);
  double d = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
  if (ec != std::errc() || end != t.data() + t.size()) return -1;
  if (!std::isfinite(d) || d != std::trunc(d) || std::fabs(d) > 1000000) return -1;
  return static_cast<int64_t>(d);
}

// hasDelay marks the key as present, so a null delay still selects its level.
struct BoxFields {
  std::string order;
  std::optional<std::string_view> delay;
  bool hasDelay = false;
  std::string timestamp;
};

BoxFields readBoxFields(const RawObject& obj) {
  BoxFields f;
  f.order = JSONText(obj.Get("order_number"));
  f.delay = obj.Get("delay");
  f.hasDelay = f.delay.has_value();
  f.timestamp = JSONText(obj.Get("timestamp"));
  return f;
}

}  // namespace

// The top level is used when it has order text or a delay key. Failing that, the payload object is
// tried by the same rule, else an empty request results. A timestamp alone selects nothing.
BoxMeasureRequest ParseBoxMeasure(std::string_view raw) {
  auto top = RawObject::Scan(TrimSpace(raw));
  if (!top) return {};
  auto use = [](const BoxFields& f) {
    return BoxMeasureRequest{f.order, delayFrom(f.delay), f.timestamp};
  };
  BoxFields t = readBoxFields(*top);
  if (!t.order.empty() || t.hasDelay) return use(t);
  if (auto payload = top->Get("payload")) {
    if (auto inner = RawObject::Scan(*payload)) {
      BoxFields p = readBoxFields(*inner);
      if (!p.order.empty() || p.hasDelay) return use(p);
    }
  }
  return {};
}

// Line breaks become spaces. Past 140 characters the text is cut on a character boundary and the
// input's total byte count is appended.
std::string Preview(std::string_view raw) {
  constexpr size_t kMax = 140;
  std::string s;
  s.reserve(raw.size());
  size_t runes = 0;
  size_t cut = std::string::npos;  // byte length of the first kMax runes
  for (size_t i = 0; i < raw.size();) {
    auto [r, n] = utf8::Decode(raw.substr(i));
    if (n == 0) break;
    // Records the output length just before the 141st character is added; that is the cut point.
    if (runes == kMax) cut = s.size();
    if (r == '\n' || r == '\r') {
      s.push_back(' ');
    } else {
      s.append(raw.substr(i, n));
    }
    runes++;
    i += n;
  }
  if (runes <= kMax) return s;
  s.resize(cut);
  return fmt::format("{}…({} bytes total)", s, raw.size());
}

// Pads the chosen name to 20 characters and never cuts it: status, at 6 characters, gets 14
// spaces.
std::string MsgSummary(const Message& m, std::string_view raw) {
  std::string name = !m.Cmd.empty() ? m.Cmd : !m.Type.empty() ? m.Type : "(no cmd)";
  size_t runes = 0;
  // Advancing at least one byte per step keeps the count finite even on bytes that do not decode.
  for (size_t i = 0; i < name.size(); runes++) i += std::max<size_t>(1, utf8::Decode(std::string_view(name).substr(i)).second);
  if (runes < 20) name.append(20 - runes, ' ');
  return fmt::format("cmd={} {}", name, Preview(raw));
}

}  // namespace zenu::wsserver
