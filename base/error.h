// Errors as values: an Error is either nil (default
// constructed, false in a condition) or carries a message, an optional wrapped
// cause, an optional numeric code and an identity that sentinels are compared by.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

namespace zenu {

class Error;

namespace detail {
// One link of an error chain. Typed errors derive from it (see Error::Make and As).
struct ErrorNode {
  virtual ~ErrorNode() = default;
  std::string message;                   // the whole text, cause included
  std::shared_ptr<const ErrorNode> cause;  // what %w wrapped, if anything
  int code = 0;
};
}  // namespace detail

class Error {
 public:
  Error() = default;  // nil

  // errors.New: a fresh error; its identity is its own (use as a sentinel).
  static Error New(std::string message, int code = 0);
  // A typed error: T derives from detail::ErrorNode; find it again with As<T>.
  template <class T, class... A>
  static Error Make(std::string message, A&&... args) {
    auto n = std::make_shared<T>(std::forward<A>(args)...);
    n->message = std::move(message);
    return Error(std::move(n));
  }
  // A typed error that wraps cause (fmt.Errorf with %w into a typed error):
  // both As<T> and Is(cause) find their link.
  template <class T, class... A>
  static Error MakeWrapping(std::string message, const Error& cause, A&&... args) {
    auto n = std::make_shared<T>(std::forward<A>(args)...);
    n->message = std::move(message);
    n->cause = cause.node_;
    return Error(std::move(n));
  }
  // fmt.Errorf("<message>", ..., %w): the message is the whole text (it normally
  // ends in the cause's text); the cause stays findable by Is and As.
  static Error Wrapping(std::string message, const Error& cause, int code = 0);

  explicit operator bool() const { return node_ != nullptr; }
  bool IsNil() const { return node_ == nullptr; }
  // The text; "<nil>" for nil.
  std::string_view Message() const;
  std::string String() const { return std::string(Message()); }
  // Code of the outermost link that has a non-zero one; 0 when none does.
  int Code() const;
  Error Unwrap() const;

  // Identity, not text: two errors are the same when they are the same link.
  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

  const detail::ErrorNode* node() const { return node_.get(); }

 private:
  explicit Error(std::shared_ptr<const detail::ErrorNode> n) : node_(std::move(n)) {}
  std::shared_ptr<const detail::ErrorNode> node_;
};

// "<prefix>: <cause>", keeping the cause findable by Is and As.
Error Wrap(const Error& cause, std::string_view prefix);

template <class... A>
Error Errorf(fmt::format_string<A...> f, A&&... args) {
  return Error::New(fmt::format(f, std::forward<A>(args)...));
}
// "<formatted>: <cause>".
template <class... A>
Error Wrapf(const Error& cause, fmt::format_string<A...> f, A&&... args) {
  return Wrap(cause, fmt::format(f, std::forward<A>(args)...));
}

// errors.Is: whether target is anywhere in err's chain (by identity).
bool Is(const Error& err, const Error& target);

// errors.As: the first link of err's chain that is a T, or null.
template <class T>
const T* As(const Error& err) {
  for (const detail::ErrorNode* n = err.node(); n != nullptr; n = n->cause.get()) {
    if (auto* t = dynamic_cast<const T*>(n)) return t;
  }
  return nullptr;
}

// Streams print the message (test failure output, diagnostics).
template <class OS>
  requires requires(OS& os, std::string_view s) { os << s; }
OS& operator<<(OS& os, const Error& e) {
  os << e.Message();
  return os;
}

template <class T>
using Result = std::expected<T, Error>;

// Shorthand for returning a failure from a function returning Result<T>.
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace zenu

template <>
struct fmt::formatter<zenu::Error> : fmt::formatter<std::string_view> {
  auto format(const zenu::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Message(), ctx);
  }
};
