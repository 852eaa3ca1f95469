/*
 * Builds and inspects chains of shared, immutable error nodes. New and Wrapping allocate a fresh
 * node, and Wrapping links it to the cause's node. Wrap prefixes the cause's message. Code, Unwrap
 * and Is follow the cause pointers from the outside in. Identity is the node's address, so copies
 * of one Error compare equal.
 */
#include "base/error.h"

namespace zenu {

Error Error::New(std::string message, int code) {
  auto n = std::make_shared<detail::ErrorNode>();
  n->message = std::move(message);
  n->code = code;
  return Error(std::move(n));
}

Error Error::Wrapping(std::string message, const Error& cause, int code) {
  auto n = std::make_shared<detail::ErrorNode>();
  n->message = std::move(message);
  n->cause = cause.node_;
  n->code = code;
  return Error(std::move(n));
}

std::string_view Error::Message() const {
  if (!node_) return "<nil>";
  return node_->message;
}

int Error::Code() const {
  // Outermost link first: Wrap(New("inner", -5), "outer") has code 0 on its own link, so the walk
  // goes on and reaches -5.
  for (const detail::ErrorNode* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (n->code != 0) return n->code;
  }
  return 0;
}

Error Error::Unwrap() const {
  if (!node_) return {};
  return Error(node_->cause);
}

Error Wrap(const Error& cause, std::string_view prefix) {
  std::string msg;
  msg.reserve(prefix.size() + 2 + cause.Message().size());
  msg.append(prefix).append(": ").append(cause.Message());
  return Error::Wrapping(std::move(msg), cause);
}

bool Is(const Error& err, const Error& target) {
  // A nil target matches only a nil err, because no link in a chain is null.
  if (!target) return !err;
  for (const detail::ErrorNode* n = err.node(); n != nullptr; n = n->cause.get()) {
    if (n == target.node()) return true;
  }
  return false;
}

}  // namespace zenu
