// The lidar bench console's operator messages: keys with arguments, the
// message table in Thai, English and Traditional Chinese, and the operator log.
// Messages are kept as keys with arguments and rendered only when read, so one
// log shows in whichever language the reader asks for.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace zenu::lidarui {

struct msg;

// One argument of a message: a text, a whole number, a number, or a message
// of its own (rendered in the language of the message that holds it).
class Arg {
 public:
  enum class Kind { Text, Int, Number, Msg };

  Arg(std::string s) : kind_(Kind::Text), text_(std::move(s)) {}
  Arg(std::string_view s) : kind_(Kind::Text), text_(s) {}
  Arg(const char* s) : kind_(Kind::Text), text_(s) {}
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
  Arg(T v) : kind_(Kind::Int), int_(static_cast<int64_t>(v)) {}
  template <class T>
    requires std::is_floating_point_v<T>
  Arg(T v) : kind_(Kind::Number), num_(static_cast<double>(v)) {}
  Arg(msg m);

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  int64_t integer() const { return int_; }
  double number() const { return num_; }
  const msg& message() const { return *msg_; }

 private:
  Kind kind_;
  std::string text_;
  int64_t int_ = 0;
  double num_ = 0;
  std::shared_ptr<const msg> msg_;
};

// A message key and its arguments.
struct msg {
  std::string key;
  std::vector<Arg> args;

  // The text in a language ("th", "en", "zh-TW"; anything else is "th").
  std::string render(std::string_view lang) const;
};

// The languages of the table, in the order of the parallel text lists.
inline constexpr std::array<std::string_view, 3> kLanguages = {"th", "en", "zh-TW"};
inline constexpr size_t kMessageCount = 68;

// The keys, in table order.
extern const std::array<std::string_view, kMessageCount> kMessageKeys;

// Language → key → template.
using MessageTable = std::map<std::string, std::map<std::string, std::string, std::less<>>, std::less<>>;

// The console's table, built once on first use.
const MessageTable& Messages();

// The language a reader gets: the one asked for when the table has it, else "th".
std::string_view PickLanguage(std::string_view lang);

// Renders with a given table: the language's template for the key, else the
// English one, else the empty text. Without arguments the template is used as
// it is; with arguments it is filled in printf-style (%s text or message,
// %d whole number, %.0f and %.1f numbers, %% a percent sign). An argument is
// never a template itself; a placeholder without a fitting argument, or an
// argument left over, shows a marker such as "%!d(text=abc)", "%!s(MISSING)",
// "%!(EXTRA number=2)".
std::string render(const msg& m, std::string_view lang, const MessageTable& table);

// Fills a template with arguments by the rules above; nested messages are
// rendered in lang with table.
std::string formatTemplate(std::string_view tmpl, const std::vector<Arg>& args, std::string_view lang,
                           const MessageTable& table);

// The message of a dimension error code and its text.
msg codeMsg(std::string_view code, std::string_view text);
// The message of any error: codeMsg of its dimension error code and its text.
msg errMsg(const zenu::Error& err);

// One entry of the operator log.
struct logLine {
  SysTime at;
  msg m;
};

// The operator log: the last 200 entries, appended under its own lock.
class OperatorLog {
 public:
  static constexpr size_t kKeep = 200;

  explicit OperatorLog(Clock& clock = Clock::Real()) : clock_(clock) {}

  void append(msg m);
  template <class... A>
  void logf(std::string key, A&&... args) {
    append(msg{std::move(key), {Arg(std::forward<A>(args))...}});
  }

  // A copy of the entries, oldest first.
  std::vector<logLine> entries() const;
  // Each entry as its local time hh:mm:ss, two spaces and its text in lang.
  std::vector<std::string> lines(std::string_view lang) const;

 private:
  Clock& clock_;
  mutable std::mutex mu_;
  std::deque<logLine> entries_;
};

}  // namespace zenu::lidarui
