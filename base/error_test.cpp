/*
 * Tests nil errors and message formatting, and that wrapping keeps both a sentinel's identity and
 * a typed link findable by Is and As. It also tests how Code picks a link and that Result holds
 * either a value or an error.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace zenu {
namespace {

// A typed link for the As checks; Make passes no arguments to it, so status is set afterwards
// through a cast.
struct StatusError : detail::ErrorNode {
  int status = 0;
};

TEST(Error, NilAndMessages) {
  Error nil;
  EXPECT_FALSE(nil);
  EXPECT_EQ(nil.Message(), "<nil>");
  Error e = Error::New("boom");
  EXPECT_TRUE(e);
  EXPECT_EQ(fmt::format("x: {}", e), "x: boom");
}

TEST(Error, WrapKeepsIdentityAndTypeFindable) {
  const Error sentinel = Error::New("not found");
  Error typed = Error::Make<StatusError>("server returned 404");
  const_cast<StatusError*>(As<StatusError>(typed))->status = 404;

  Error chain = Wrapf(Wrap(sentinel, "load"), "config {}", 2);
  EXPECT_EQ(chain.Message(), "config 2: load: not found");
  EXPECT_TRUE(Is(chain, sentinel));
  EXPECT_FALSE(Is(chain, Error::New("not found")));  // same text, other identity
  EXPECT_EQ(As<StatusError>(chain), nullptr);

  Error wrappedTyped = Wrap(typed, "heartbeat");
  ASSERT_NE(As<StatusError>(wrappedTyped), nullptr);
  EXPECT_EQ(As<StatusError>(wrappedTyped)->status, 404);
  EXPECT_TRUE(Is(wrappedTyped, typed));
  // Unwrap returns an Error over the cause's own node, so it equals typed by identity and not
  // merely by text.
  EXPECT_EQ(wrappedTyped.Unwrap(), typed);
}

TEST(Error, CodeFromOutermostLinkThatHasOne) {
  Error inner = Error::New("inner", -5);
  EXPECT_EQ(Wrap(inner, "outer").Code(), -5);
  EXPECT_EQ(Error::Wrapping("outer", inner, -7).Code(), -7);
  EXPECT_EQ(Error::New("plain").Code(), 0);
}

TEST(Error, ResultCarriesValueOrError) {
  auto f = [](bool ok) -> Result<int> {
    if (!ok) return Fail(Error::New("no"));
    return 7;
  };
  EXPECT_EQ(*f(true), 7);
  EXPECT_EQ(f(false).error().Message(), "no");
}

}  // namespace
}  // namespace zenu
