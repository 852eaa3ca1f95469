// The one JSON writer for everything the program writes. Its rules: record keys in declared order (the caller writes them in order),
// <, > and & escaped, control characters escaped, invalid UTF-8 as U+FFFD,
// numbers in the shortest form that reads back, NaN and Inf refused.
//
// Kept light on purpose: values parsed with nlohmann are written through
// base/json_value.h, which only the files that need it include.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zenu::json {

// Sentinel behind every "unsupported value" encoding failure (NaN, ±Inf).
extern const Error ErrUnsupportedValue;

class Writer {
 public:
  // indent: "" writes compact JSON; otherwise each member and element on a line
  // of its own, indented by `indent` per level, ": " after keys, empty objects
  // and arrays as {} and [].
  explicit Writer(std::string indent = "");

  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view key);
  Writer& String(std::string_view s);
  Writer& Bool(bool b);
  Writer& Null();
  Writer& Int(int64_t v);
  Writer& Uint(uint64_t v);
  Writer& Double(double v);  // float64
  Writer& Float(float v);    // float32: shortest digits for a float
  // An already encoded JSON value, written as it stands in compact mode. The caller vouches that it is valid JSON.
  Writer& Raw(std::string_view encoded);

  // Convenience for the common "key": value pairs.
  Writer& Field(std::string_view key, std::string_view v) { return Key(key).String(v); }
  Writer& Field(std::string_view key, const char* v) { return Key(key).String(v); }
  Writer& Field(std::string_view key, const std::string& v) { return Key(key).String(v); }
  Writer& Field(std::string_view key, bool v) { return Key(key).Bool(v); }
  Writer& Field(std::string_view key, int v) { return Key(key).Int(v); }
  Writer& Field(std::string_view key, long v) { return Key(key).Int(v); }
  Writer& Field(std::string_view key, long long v) { return Key(key).Int(v); }
  Writer& Field(std::string_view key, unsigned v) { return Key(key).Uint(v); }
  Writer& Field(std::string_view key, unsigned long v) { return Key(key).Uint(v); }
  Writer& Field(std::string_view key, unsigned long long v) { return Key(key).Uint(v); }
  Writer& Field(std::string_view key, double v) { return Key(key).Double(v); }

  // The first encoding failure, if any (the text is still built, with null in
  // place of the bad value, so callers must check this before using it).
  const Error& Err() const { return err_; }
  const std::string& str() const { return out_; }
  // The finished text; fails with the first encoding error.
  Result<std::string> Finish();

 private:
  void beforeValue();
  void newline();
  // Writes an encoded number, or null and the first error.
  void number(const Result<std::string>& text);
  std::string out_;
  std::string indent_;
  struct Level {
    bool object;
    bool empty;
  };
  std::vector<Level> stack_;
  bool afterKey_ = false;
  Error err_;
};

// The quoted, escaped JSON form of s.
std::string QuoteString(std::string_view s);
void AppendQuoted(std::string& out, std::string_view s);
// The shortest text that reads back as the same double / float: fixed notation
// for 1e-6 <= |v| < 1e21, else an exponent such as 1e-7 or 1e+21; fails on NaN and ±Inf.
Result<std::string> FormatDouble(double v);
Result<std::string> FormatFloat(float v);

}  // namespace zenu::json
