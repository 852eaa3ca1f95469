/*
 * Parses text into a key-sorted Value and decodes scalar JSON values into typed outputs. Each
 * scalar Decode returns with no error and an untouched output on null, and on a JSON value of the
 * wrong kind returns a TypeError, whose message names the value's kind through TypeName, the field
 * and the wanted type.
 */
#include "base/json_value.h"

namespace zenu::json {

Result<Value> Parse(std::string_view text) {
  // With exceptions off and no callback, a failed parse returns a discarded value instead of
  // throwing.
  Value v = Value::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) {
    // Parse again with exceptions to get the position-bearing message.
    try {
      [[maybe_unused]] auto ignored = Value::parse(text.begin(), text.end());
    } catch (const nlohmann::json::exception& e) {
      return Fail(Errorf("invalid JSON: {}", e.what()));
    }
    // Used only if the second parse unexpectedly succeeds.
    return Fail(Error::New("invalid JSON"));
  }
  return v;
}

std::string_view TypeName(const Value& v) {
  switch (v.type()) {
    case nlohmann::detail::value_t::null: return "null";
    case nlohmann::detail::value_t::boolean: return "bool";
    // All three number kinds report as "number", so error texts do not separate integers from
    // floats.
    case nlohmann::detail::value_t::number_integer:
    case nlohmann::detail::value_t::number_unsigned:
    case nlohmann::detail::value_t::number_float: return "number";
    case nlohmann::detail::value_t::string: return "string";
    case nlohmann::detail::value_t::array: return "array";
    case nlohmann::detail::value_t::object: return "object";
    default: return "value";
  }
}

Error TypeError(const Value& v, std::string_view field, std::string_view want) {
  return Errorf("json: cannot unmarshal {} into field {} of type {}", TypeName(v), field, want);
}

Error Decode(const Value& v, std::string_view field, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return TypeError(v, field, "string");
  out = v.get<std::string>();
  return {};
}

Error Decode(const Value& v, std::string_view field, bool& out) {
  if (v.is_null()) return {};
  if (!v.is_boolean()) return TypeError(v, field, "bool");
  out = v.get<bool>();
  return {};
}

Error Decode(const Value& v, std::string_view field, double& out) {
  if (v.is_null()) return {};
  if (!v.is_number()) return TypeError(v, field, "number");
  // Integer JSON values are accepted here and converted to double.
  out = v.get<double>();
  return {};
}

Error Decode(const Value& v, std::string_view field, float& out) {
  if (v.is_null()) return {};
  if (!v.is_number()) return TypeError(v, field, "number");
  double d = v.get<double>();
  // A finite magnitude beyond the float range, such as 1e39 against about 3.4e38, is an error
  // instead of turning into infinity in the cast.
  if (std::isfinite(d) && std::fabs(d) > std::numeric_limits<float>::max()) {
    return TypeError(v, field, "float32 in range");
  }
  out = static_cast<float>(d);
  return {};
}

// Copies any value as it is, null included, with no type check; the field name is not used.
Error Decode(const Value& v, std::string_view, Value& out) {
  out = v;
  return {};
}

}  // namespace zenu::json
