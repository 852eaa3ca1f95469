/*
 * Turns one scale line into a ScaleReading. parseLineWithModel trims the line and picks by model
 * between a custom-regex parser, a three-field comma parser and a plain number-with-unit parser.
 * Each parser strips blanks, splits off a unit, reads the number with parseDecimal and builds the
 * reading with makeReading, which converts to kilograms with toKg and stamps the caller's time.
 * parseDecimal checks the number's grammar itself before handing the digits to std::from_chars,
 * and its errors use strconv.ParseFloat-style wording. WriteJSON writes a reading with its time in
 * local RFC 3339 form.
 */
#include "agent/scale/parse.h"

#include <array>
#include <charconv>
#include <memory>
#include <vector>

#include <re2/re2.h>

#include "base/format.h"

namespace zenu::scale {
namespace {

// Tried in this order, so "kg" wins over "g".
constexpr std::array<std::string_view, 4> kUnitSuffixes = {"kg", "g", "lb", "oz"};

// Only the space character is dropped; tabs stay, so they still make the number invalid. This is
// what lets "1 234 g" read as 1234.
std::string removeBlanks(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c != ' ') out.push_back(c);
  }
  return out;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

Error syntaxError(std::string_view s) {
  return Errorf("strconv.ParseFloat: parsing {}: invalid syntax", Quote(s));
}

// One fixed wording per kind of fault in an expression, the same whatever
// the regular-expression engine's own message says.
std::string_view regexErrorText(RE2::ErrorCode code) {
  switch (code) {
    case RE2::ErrorBadEscape: return "invalid escape sequence";
    case RE2::ErrorBadCharClass: return "invalid character class";
    case RE2::ErrorBadCharRange: return "invalid character class range";
    case RE2::ErrorMissingBracket: return "missing closing ]";
    case RE2::ErrorMissingParen: return "missing closing )";
    case RE2::ErrorUnexpectedParen: return "unexpected )";
    case RE2::ErrorTrailingBackslash: return "trailing backslash at end of expression";
    case RE2::ErrorRepeatArgument: return "missing argument to repetition operator";
    case RE2::ErrorRepeatSize: return "invalid repeat count";
    case RE2::ErrorRepeatOp: return "invalid nested repetition operator";
    case RE2::ErrorBadPerlOp: return "invalid or unsupported Perl syntax";
    case RE2::ErrorBadUTF8: return "invalid UTF-8";
    case RE2::ErrorBadNamedCapture: return "invalid named capture";
    case RE2::ErrorPatternTooLarge: return "expression too large";
    // Any error code not listed here gets this text.
    default: return "internal error";
  }
}

// WeightKg is the value converted by toKg while Unit keeps the unit text as given; e.g. 500 with
// unit "g" gives 0.5 kg and unit "g".
ScaleReading makeReading(std::string status, double value, std::string_view unit,
                         std::string_view line, SysTime now) {
  return ScaleReading{std::move(status), toKg(value, unit), std::string(unit),
                      std::string(TrimSpace(line)), now};
}

// The unit suffix that ends s, or empty.
std::string_view unitSuffix(std::string_view s) {
  // Matching is case-sensitive, and order matters: "1.5kg" also ends with "g", and trying "kg"
  // first leaves "1.5" rather than the unparsable "1.5k".
  for (auto u : kUnitSuffixes) {
    if (s.ends_with(u)) return u;
  }
  return {};
}

}  // namespace

double toKg(double value, std::string_view unit) {
  // Comparison is exact, so "G" or "KG" fall through and the value comes back unchanged.
  if (unit == "g") return value / 1000;
  if (unit == "lb") return value * 0.453592;
  if (unit == "oz") return value * 0.0283495;
  return value;
}

Result<double> parseDecimal(std::string_view s) {
  size_t i = 0;
  bool negative = false;
  // The sign is consumed here and applied at the end, because from_chars is given only the text
  // after it and std::from_chars rejects a leading '+'.
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  const size_t mantStart = i;
  size_t intDigits = 0, fracDigits = 0;
  while (i < s.size() && isDigit(s[i])) ++i, ++intDigits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && isDigit(s[i])) ++i, ++fracDigits;
  }
  // At least one digit is needed on either side of the point: ".5" and "5." pass, while "." and ""
  // fail.
  if (intDigits + fracDigits == 0) return Fail(syntaxError(s));
  const size_t mantEnd = i;
  int64_t exp = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool expNeg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) expNeg = s[i++] == '-';
    // An exponent marker must be followed by digits, so "1e" and "1e+" are syntax errors.
    if (i == s.size() || !isDigit(s[i])) return Fail(syntaxError(s));
    for (; i < s.size() && isDigit(s[i]); ++i) {
      // Stops growing exp once it reaches 100000, so a long run of exponent digits cannot overflow
      // int64_t.
      if (exp < 100000) exp = exp * 10 + (s[i] - '0');  // far past any double's range
    }
    if (expNeg) exp = -exp;
  }
  // Any text left after the number is an error; e.g. "1,5" stops at the comma, and "NaN" or
  // "0x1p3" stop at their first character.
  if (i != s.size()) return Fail(syntaxError(s));

  double v = 0;
  // The grammar has already been checked, so from_chars only ever sees unsigned decimal text here.
  auto [end, ec] = std::from_chars(s.data() + mantStart, s.data() + s.size(), v,
                                   std::chars_format::general);
  if (end != s.data() + s.size()) return Fail(syntaxError(s));
  if (ec == std::errc::result_out_of_range) {
    // Overflow is an error; underflow is zero.
    // The decimal exponent of the first significant digit tells which.
    std::string_view mant = s.substr(mantStart, mantEnd - mantStart);
    // lead is the power of ten of the first nonzero digit: intDigits-1, minus one per leading
    // zero. For "1e400", lead 0 plus exp 400 is >= 0, so it overflows. For "0.001e-400", lead is
    // -3 and the sum is -403, so it underflows.
    int64_t lead = static_cast<int64_t>(intDigits) - 1;
    for (char c : mant) {
      if (c == '.') continue;
      if (c != '0') break;
      --lead;
    }
    if (lead + exp >= 0) {
      return Fail(Errorf("strconv.ParseFloat: parsing {}: value out of range", Quote(s)));
    }
    // The sign is still applied below, so "-1e-400" gives -0.0.
    v = 0;
  } else if (ec != std::errc()) {
    return Fail(syntaxError(s));
  }
  return negative ? -v : v;
}

Result<ScaleReading> parseLineWithModel(std::string_view line, std::string_view model,
                                        std::string_view customRegex,
                                        std::string_view defaultUnit, SysTime now) {
  // Trimming first makes a line of only blanks or a bare "\r" an "empty line" error for every
  // model, the custom one included.
  line = TrimSpace(line);
  if (line.empty()) return Fail(Error::New("empty line"));
  if (model == kModelCustom) {
    if (customRegex.empty()) return Fail(Error::New("no custom regex configured"));
    return parseWithRegex(line, customRegex, defaultUnit, now);
  }
  if (model == kModelCommaSeparated) {
    // At most three fields; the third keeps any further commas.
    size_t c1 = line.find(',');
    // The second comma is searched for only when a first exists, and a missing one fails the line;
    // e.g. "ST,GS,1,5kg" splits into "ST", "GS" and "1,5kg".
    size_t c2 = c1 == std::string_view::npos ? c1 : line.find(',', c1 + 1);
    if (c2 == std::string_view::npos) {
      return Fail(Errorf("expected comma-separated format: {}", line));
    }
    return parseCommaSeparated(line.substr(0, c1), line.substr(c1 + 1, c2 - c1 - 1),
                               line.substr(c2 + 1), line, now);
  }
  // Every other model name, known or not, uses the plain number format.
  return parseSimpleNumericWithUnit(line, defaultUnit, now);
}

Result<ScaleReading> parseWithRegex(std::string_view line, std::string_view expr,
                                    std::string_view defaultUnit, SysTime now) {
  RE2::Options opts;
  // The expression is compiled for each line; with logging off, a bad expression shows only in the
  // returned error.
  opts.set_log_errors(false);
  RE2 re(expr, opts);
  if (!re.ok()) {
    return Fail(Errorf("invalid regex: error parsing regexp: {}: `{}`",
                       regexErrorText(re.error_code()), re.error_arg()));
  }
  const int groups = re.NumberOfCapturingGroups();
  // Slot 0 holds the whole match and slots 1..groups hold the capturing groups.
  std::vector<re2::StringPiece> match(static_cast<size_t>(groups) + 1);
  if (!re.Match(line, 0, line.size(), RE2::UNANCHORED, match.data(), groups + 1)) {
    return Fail(Errorf("regex did not match: {}", line));
  }
  // Walk every group: when a name repeats, the last group bearing it counts
  // (the name map would give the first).
  std::string_view weightText, unitText;
  const auto& names = re.CapturingGroupNames();  // index -> name
  for (int i = 1; i <= groups; ++i) {
    auto it = names.find(i);
    if (it == names.end()) continue;
    const re2::StringPiece& m = match[static_cast<size_t>(i)];
    if (it->second == "weight") weightText = std::string_view(m.data(), m.size());
    if (it->second == "unit") unitText = std::string_view(m.data(), m.size());
  }
  // Empty when no group is named weight, when it matched nothing, or when a later same-named group
  // did not take part, since its empty piece overwrites an earlier match.
  if (weightText.empty()) return Fail(Error::New("regex has no 'weight' group match"));
  // Blanks inside the capture are dropped, so "1 500" reads as 1500.
  std::string number = removeBlanks(TrimSpace(weightText));
  auto value = parseDecimal(number);
  if (!value) return Fail(Wrapf(value.error(), "failed to parse weight '{}'", number));
  std::string_view unit = unitText.empty() ? defaultUnit : unitText;
  // Readings from a custom expression are marked stable; there is no status group.
  return makeReading("stable", *value, unit, line, now);
}

Result<ScaleReading> parseCommaSeparated(std::string_view status, std::string_view ignored,
                                         std::string_view value, std::string_view line,
                                         SysTime now) {
  (void)ignored;
  // Only an exact "ST" after trimming counts as stable; any other text, empty included, is
  // unstable.
  std::string st = TrimSpace(status) == "ST" ? "stable" : "unstable";
  value = TrimSpace(value);
  std::string_view unit = unitSuffix(value);
  if (unit.empty()) {
    // This format falls back to kg, not to a caller's default unit, which it is never given.
    unit = "kg";
  } else {
    value.remove_suffix(unit.size());
  }
  // e.g. "+0001.234kg" gives unit "kg" and number "+0001.234", which reads as 1.234.
  std::string number = removeBlanks(TrimSpace(value));
  auto v = parseDecimal(number);
  if (!v) return Fail(Wrapf(v.error(), "failed to parse weight '{}'", number));
  return makeReading(std::move(st), *v, unit, line, now);
}

Result<ScaleReading> parseSimpleNumericWithUnit(std::string_view line,
                                                std::string_view defaultUnit, SysTime now) {
  // Blanks are removed before the unit is looked for, so "2 lb" splits into "2" and "lb".
  std::string rest = removeBlanks(line);
  std::string_view unit = unitSuffix(rest);
  if (unit.empty()) {
    unit = defaultUnit;
  } else {
    rest.resize(rest.size() - unit.size());
  }
  auto v = parseDecimal(rest);
  // The message quotes the trimmed line, not the blank-free text: for "12.5 KG" the outer text
  // says "12.5 KG" while the inner error says "12.5KG".
  if (!v) return Fail(Wrapf(v.error(), "failed to parse weight '{}'", TrimSpace(line)));
  return makeReading("stable", *v, unit, line, now);
}

void ScaleReading::WriteJSON(json::Writer& w) const {
  // The timestamp is turned into local time before formatting, so its text depends on the
  // process's time zone.
  w.BeginObject()
      .Field("status", Status)
      .Field("weight_kg", WeightKg)
      .Field("unit", Unit)
      .Field("raw", Raw)
      .Field("timestamp", FormatRFC3339Nano(ToLocal(Timestamp)))
      .EndObject();
}

}  // namespace zenu::scale
