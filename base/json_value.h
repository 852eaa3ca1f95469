// nlohmann values through the house writer, and strict typed decoding: a
// missing key or null leaves the zero value,
// a value of the wrong type is an error, unknown keys are ignored.
// Include only from .cpp files: nlohmann is heavy.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/json.h"

namespace zenu::json {

using Value = nlohmann::json;          // objects keep keys sorted (alphabetical)
using OrderedValue = nlohmann::ordered_json;  // objects keep insertion order

template <class J>
void WriteValue(Writer& w, const J& v) {
  switch (v.type()) {
    case nlohmann::detail::value_t::null:
    case nlohmann::detail::value_t::discarded:
      w.Null();
      break;
    case nlohmann::detail::value_t::boolean: w.Bool(v.template get<bool>()); break;
    case nlohmann::detail::value_t::number_integer: w.Int(v.template get<int64_t>()); break;
    case nlohmann::detail::value_t::number_unsigned: w.Uint(v.template get<uint64_t>()); break;
    case nlohmann::detail::value_t::number_float: w.Double(v.template get<double>()); break;
    case nlohmann::detail::value_t::string: w.String(v.template get_ref<const std::string&>()); break;
    case nlohmann::detail::value_t::binary: w.Null(); break;
    case nlohmann::detail::value_t::array:
      w.BeginArray();
      for (const auto& e : v) WriteValue(w, e);
      w.EndArray();
      break;
    case nlohmann::detail::value_t::object:
      w.BeginObject();
      for (auto it = v.begin(); it != v.end(); ++it) {
        w.Key(it.key());
        WriteValue(w, it.value());
      }
      w.EndObject();
      break;
  }
}

// Text of v, compact unless indent is given; fails on NaN/Inf.
template <class J>
Result<std::string> Marshal(const J& v, std::string indent = "") {
  Writer w(std::move(indent));
  WriteValue(w, v);
  return w.Finish();
}

// Parses text; a syntax error becomes an Error naming the position.
Result<Value> Parse(std::string_view text);

// The JSON type name used in decoding errors ("string", "number", "object", ...).
std::string_view TypeName(const Value& v);

Error TypeError(const Value& v, std::string_view field, std::string_view want);

// ---- Typed decoding. Decode(v, field, out) reads v into out; `field` only
// names the place in error texts.
Error Decode(const Value& v, std::string_view field, std::string& out);
Error Decode(const Value& v, std::string_view field, bool& out);
Error Decode(const Value& v, std::string_view field, double& out);
Error Decode(const Value& v, std::string_view field, float& out);
Error Decode(const Value& v, std::string_view field, Value& out);  // any JSON

// Declared up front so the templates below find each other whatever the nesting.
template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
Error Decode(const Value& v, std::string_view field, I& out);
template <class T>
Error Decode(const Value& v, std::string_view field, std::optional<T>& out);
template <class T>
Error Decode(const Value& v, std::string_view field, std::vector<T>& out);
template <class T>
Error Decode(const Value& v, std::string_view field, std::map<std::string, T>& out);
template <class T>
  requires requires(T t, const Value& v) { { t.DecodeJSON(v) } -> std::same_as<Error>; }
Error Decode(const Value& v, std::string_view field, T& out);

template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
Error Decode(const Value& v, std::string_view field, I& out) {
  if (v.is_null()) return {};
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<I>::max())) return TypeError(v, field, "integer in range");
    out = static_cast<I>(u);
    return {};
  }
  if (v.is_number_integer()) {
    int64_t s = v.get<int64_t>();
    if constexpr (std::is_unsigned_v<I>) {
      if (s < 0) return TypeError(v, field, "unsigned integer");
      if (static_cast<uint64_t>(s) > static_cast<uint64_t>(std::numeric_limits<I>::max()))
        return TypeError(v, field, "integer in range");
    } else {
      if (s < static_cast<int64_t>(std::numeric_limits<I>::min()) ||
          s > static_cast<int64_t>(std::numeric_limits<I>::max()))
        return TypeError(v, field, "integer in range");
    }
    out = static_cast<I>(s);
    return {};
  }
  return TypeError(v, field, "integer");
}

template <class T>
Error Decode(const Value& v, std::string_view field, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  T t{};
  if (Error e = Decode(v, field, t)) return e;
  out = std::move(t);
  return {};
}

template <class T>
Error Decode(const Value& v, std::string_view field, std::vector<T>& out) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_array()) return TypeError(v, field, "array");
  std::vector<T> items;
  items.reserve(v.size());
  for (const auto& e : v) {
    T t{};
    if (Error err = Decode(e, field, t)) return err;
    items.push_back(std::move(t));
  }
  out = std::move(items);
  return {};
}

template <class T>
Error Decode(const Value& v, std::string_view field, std::map<std::string, T>& out) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_object()) return TypeError(v, field, "object");
  for (auto it = v.begin(); it != v.end(); ++it) {
    T t{};
    if (Error err = Decode(it.value(), field, t)) return err;
    out[it.key()] = std::move(t);
  }
  return {};
}

// Records: a type with `Error DecodeJSON(const Value&)` as a member.
template <class T>
  requires requires(T t, const Value& v) { { t.DecodeJSON(v) } -> std::same_as<Error>; }
Error Decode(const Value& v, std::string_view field, T& out) {
  if (v.is_null()) return {};
  if (!v.is_object()) return TypeError(v, field, "object");
  return out.DecodeJSON(v);
}

// Reads key of object obj into out; absent or null leaves out unchanged
// (decoding fills in the existing value).
template <class T>
Error Field(const Value& obj, std::string_view key, T& out) {
  auto it = obj.find(key);
  if (it == obj.end()) return {};
  if (it->is_null()) {
    if constexpr (requires { out.reset(); }) out.reset();
    return {};
  }
  return Decode(*it, key, out);
}

}  // namespace zenu::json
