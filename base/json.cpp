/*
 * Encodes JSON text. AppendQuoted escapes strings and formatNumber renders floating-point values.
 * Writer appends to out_ while stack_ holds one Level per open object or array; each Level records
 * whether a value has been written yet, which decides where commas and newlines go. Key sets
 * afterKey_ so the value that follows sits right after the colon. A failed number does not stop
 * writing: null stands in, the first error is kept, and Finish returns it.
 */
#include "base/json.h"

#include <charconv>
#include <cmath>

#include "base/format.h"
#include "base/utf8.h"

namespace zenu::json {

const Error ErrUnsupportedValue = Error::New("json: unsupported value");

namespace {

constexpr char kHex[] = "0123456789abcdef";

// bits picks the float64 or float32 limits; comparing against float literals for 32-bit keeps the
// test in float precision.
template <class F>
Result<std::string> formatNumber(F v, int bits) {
  if (std::isnan(v) || std::isinf(v)) {
    return Fail(Error::Wrapping(
        fmt::format("json: unsupported value: {}", std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf")),
        ErrUnsupportedValue));
  }
  F a = std::fabs(v);
  bool exp = a != 0 && ((bits == 64 && (a < 1e-6 || a >= 1e21)) ||
                        (bits == 32 && (a < 1e-6f || a >= 1e21f)));
  std::string s = exp ? ShortestScientific(v) : ShortestFixed(v);
  // With exactly two exponent digits, a leading zero after "e-" is removed: "1e-07" becomes
  // "1e-7". A three-digit exponent leaves s[n-4] not 'e', so it is left as is.
  if (exp) {
    // A negative exponent without a leading zero: e-7 rather than e-07 (e+21 stays).
    size_t n = s.size();
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
  }
  return s;
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '<': case '>': case '&':
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    auto [r, n] = utf8::Decode(s.substr(i));
    if (r == utf8::kInvalid && n == 1) {
      out += "\\ufffd";
    } else if (r == 0x2028 || r == 0x2029) {
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
}

std::string QuoteString(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuoted(out, s);
  return out;
}

Result<std::string> FormatDouble(double v) { return formatNumber(v, 64); }
Result<std::string> FormatFloat(float v) { return formatNumber(v, 32); }

Writer::Writer(std::string indent) : indent_(std::move(indent)) {}

// Indents by indent_ once per open level, so the caller must pop a level before calling this for a
// closing bracket.
void Writer::newline() {
  out_.push_back('\n');
  for (size_t i = 0; i < stack_.size(); ++i) out_ += indent_;
}

// After a key no separator is written; at top level none either. Inside a container, a comma goes
// before every value but the first, and indented mode puts each value on its own line.
void Writer::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (stack_.empty()) return;
  Level& l = stack_.back();
  if (!l.empty) out_.push_back(',');
  l.empty = false;
  if (!indent_.empty()) newline();
}

Writer& Writer::BeginObject() {
  beforeValue();
  out_.push_back('{');
  stack_.push_back({true, true});
  return *this;
}

// Must follow a matching BeginObject. The closing brace gets its own line only when something was
// written, so an empty object stays {}.
Writer& Writer::EndObject() {
  bool empty = stack_.back().empty;
  stack_.pop_back();
  if (!empty && !indent_.empty()) newline();
  out_.push_back('}');
  return *this;
}

Writer& Writer::BeginArray() {
  beforeValue();
  out_.push_back('[');
  stack_.push_back({false, true});
  return *this;
}

Writer& Writer::EndArray() {
  bool empty = stack_.back().empty;
  stack_.pop_back();
  if (!empty && !indent_.empty()) newline();
  out_.push_back(']');
  return *this;
}

// Key counts as the value slot for beforeValue; afterKey_ then stops the next value from adding a
// comma or newline.
Writer& Writer::Key(std::string_view key) {
  beforeValue();
  AppendQuoted(out_, key);
  out_ += indent_.empty() ? ":" : ": ";
  afterKey_ = true;
  return *this;
}

Writer& Writer::String(std::string_view s) {
  beforeValue();
  AppendQuoted(out_, s);
  return *this;
}

Writer& Writer::Bool(bool b) {
  beforeValue();
  out_ += b ? "true" : "false";
  return *this;
}

Writer& Writer::Null() {
  beforeValue();
  out_ += "null";
  return *this;
}

Writer& Writer::Int(int64_t v) {
  beforeValue();
  out_ += std::to_string(v);
  return *this;
}

Writer& Writer::Uint(uint64_t v) {
  beforeValue();
  out_ += std::to_string(v);
  return *this;
}

// Keeps only the first error; later failures still write null but do not replace it.
void Writer::number(const Result<std::string>& text) {
  beforeValue();
  if (!text) {
    if (!err_) err_ = text.error();
    out_ += "null";
  } else {
    out_ += *text;
  }
}

Writer& Writer::Double(double v) {
  number(FormatDouble(v));
  return *this;
}

Writer& Writer::Float(float v) {
  number(FormatFloat(v));
  return *this;
}

Writer& Writer::Raw(std::string_view encoded) {
  beforeValue();
  out_.append(encoded);
  return *this;
}

// Moves out_ out of the Writer, so call it once, after the last value is written.
Result<std::string> Writer::Finish() {
  if (err_) return Fail(err_);
  return std::move(out_);
}

}  // namespace zenu::json
