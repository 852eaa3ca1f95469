/*
 * Splits one JSON object into its members by skipping over values structurally, keeping each key
 * unescaped and each value as a view of the input bytes. ValidJSON checks a whole text without
 * building it, and DecodeScalarField parses just one member when it is not a list or an object.
 */
#include "agent/wsserver/raw_json.h"

#include "base/error.h"
#include "base/json_value.h"

namespace zenu::wsserver {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

void skipSpace(std::string_view s, size_t& i) {
  while (i < s.size() && isSpace(s[i])) i++;
}

// Moves i past the string that starts at s[i] (a quote).
bool skipString(std::string_view s, size_t& i) {
  // A backslash skips the byte after it, so an escaped quote does not end the string.
  for (i++; i < s.size(); i++) {
    if (s[i] == '\\') {
      i++;
    } else if (s[i] == '"') {
      i++;
      return true;
    }
  }
  return false;
}

// Moves i past the value that starts at s[i].
bool skipValue(std::string_view s, size_t& i) {
  if (i >= s.size()) return false;
  if (s[i] == '"') return skipString(s, i);
  // Opening and closing brackets of either kind are counted, with strings skipped so brackets
  // inside them do not count; the value ends on the byte that brings the depth back to zero.
  if (s[i] == '{' || s[i] == '[') {
    int depth = 0;
    while (i < s.size()) {
      char c = s[i];
      if (c == '"') {
        if (!skipString(s, i)) return false;
        continue;
      }
      if (c == '{' || c == '[') depth++;
      if (c == '}' || c == ']') depth--;
      i++;
      if (depth == 0) return true;
    }
    return false;
  }
  // A scalar runs until white space, a comma or a closing bracket; an empty run is refused.
  size_t start = i;
  while (i < s.size() && !isSpace(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']') i++;
  return i > start;
}

}  // namespace

std::optional<RawObject> RawObject::Scan(std::string_view s) {
  size_t i = 0;
  skipSpace(s, i);
  if (i >= s.size() || s[i] != '{') return std::nullopt;
  i++;
  RawObject obj;
  skipSpace(s, i);
  if (i < s.size() && s[i] == '}') {
    i++;
  } else {
    for (;;) {
      skipSpace(s, i);
      if (i >= s.size() || s[i] != '"') return std::nullopt;
      size_t ks = i;
      if (!skipString(s, i)) return std::nullopt;
      auto key = json::Parse(s.substr(ks, i - ks));
      if (!key || !key->is_string()) return std::nullopt;
      skipSpace(s, i);
      if (i >= s.size() || s[i] != ':') return std::nullopt;
      i++;
      skipSpace(s, i);
      size_t vs = i;
      if (!skipValue(s, i)) return std::nullopt;
      // The value is a view into s, so s must outlive the RawObject.
      obj.members_.emplace_back(key->get<std::string>(), s.substr(vs, i - vs));
      skipSpace(s, i);
      if (i < s.size() && s[i] == ',') {
        i++;
        continue;
      }
      if (i < s.size() && s[i] == '}') {
        i++;
        break;
      }
      return std::nullopt;
    }
  }
  skipSpace(s, i);
  // Anything but white space after the closing brace refuses the whole text.
  if (i != s.size()) return std::nullopt;
  return obj;
}

bool ValidJSON(std::string_view raw) {
  // Checked without building the value: a message of nested lists would
  // otherwise cost many times its size.
  return json::Value::accept(raw.begin(), raw.end());
}

Error DecodeScalarField(const RawObject& obj, std::string_view key, json::Value& out) {
  auto raw = obj.Get(key);
  if (!raw || *raw == "null") return {};
  if (!raw->empty() && (raw->front() == '{' || raw->front() == '[')) return Errorf("{} is not a single value", key);
  auto v = json::Parse(*raw);
  if (!v) return v.error();
  out = std::move(*v);
  return {};
}

std::optional<std::string_view> RawObject::Get(std::string_view key) const {
  // Searching from the back makes the last of any repeated keys win.
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    if (it->first == key) return it->second;
  }
  return std::nullopt;
}

}  // namespace zenu::wsserver
