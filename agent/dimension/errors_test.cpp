/*
 * Checks three things: that ErrorCode finds a dimension code through any number of wraps, that a
 * dimension Error's text is its Message alone while its cause stays findable with Is and As, and
 * that the formatted texts come out with their numbers rounded as shown.
 */
#include "agent/dimension/errors.h"

#include <gtest/gtest.h>

namespace zenu::dimension {
namespace {

TEST(ErrorCode, FindsTheCodeThroughTheChain) {
  // Built once outside the table, so the "wrapped busy" case checks a dimension Error found
  // beneath an ordinary Wrap.
  const zenu::Error busy = NewError(code::Busy, text::BusyOrder("A-17"));
  struct Case {
    const char* name;
    zenu::Error err;
    std::string want;
  } cases[] = {
      {"no error", {}, ""},
      {"no camera wrapped twice", zenu::Wrap(zenu::Wrap(ErrNoCamera, "open"), "connect"), "no_camera"},
      {"wrapped busy", zenu::Wrap(busy, "measure"), "busy"},
      {"plain error", zenu::Errorf("anything at all"), "internal"},
      {"plain error named like a code", zenu::Errorf("no_camera"), "internal"},
      {"suspended through a wrap", zenu::Wrap(ErrSuspended, "measure"), "suspended"},
      {"dimension error wrapping no camera",
       zenu::Wrap(NewError(code::NotConnected, text::NotConnectedCause("gone"), ErrNoCamera), "x"),
       "not_connected"},
      {"repeated frame is not a lost camera", zenu::Wrap(ErrNoNewFrame, "capture"), "internal"},
      {"frame without depth is not a lost camera", ErrFrameWithoutDepth, "internal"},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorCode(c.err), c.want) << c.name;
}

TEST(Error, TextIsTheMessageAloneAndCauseStaysFindable) {
  const zenu::Error cause = zenu::Wrap(ErrNoCamera, "probe");
  const zenu::Error e = NewError(code::NotConnected, "Camera not connected: probe: no camera detected", cause);
  EXPECT_EQ(e.Message(), "Camera not connected: probe: no camera detected");
  EXPECT_TRUE(zenu::Is(e, ErrNoCamera));
  // As finds the dimension record even with one more Wrap around it.
  const auto* d = zenu::As<Error>(zenu::Wrap(e, "outer"));
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->Code, "not_connected");
  EXPECT_EQ(d->Message, e.Message());

  EXPECT_EQ(ErrSuspended.Message(), "company disabled — box measurement is paused");
  EXPECT_EQ(ErrNoCamera.Message(), "no camera detected");
  EXPECT_EQ(ErrNoNewFrame.Message(), "no new frame yet");
  EXPECT_EQ(ErrFrameWithoutDepth.Message(), "frame without depth");
}

TEST(Texts, FormattedTexts) {
  EXPECT_EQ(text::NoObject(), "No object detected on the table (it must stand at least 25 mm above it)");
  // Rounding is half to even: 12.5 gives 12 and 30.49 gives 30 here, 3.5 gives 4 and 62.6 gives 63
  // below.
  EXPECT_EQ(text::TooSmall(12.5, 30.49, 7),
            "Object too small to measure: 12 x 30 x 7 mm (one side must be at least 50 mm)");
  EXPECT_EQ(text::UnreadableTop(62.6),
            "The camera can't read the top of the object: 63% of it gave no depth (glossy or very "
            "bright near the camera, or very dark)");
  EXPECT_EQ(text::KeptMoving(14.2, 3.5),
            "The object kept moving (moved 14 mm, sides changed by up to 4 mm) — hold it still, "
            "then measure again");
  // The 30 comes from kMaxDelaySeconds.
  EXPECT_EQ(text::InvalidDelay(), "delay must be 0–30 seconds");
  EXPECT_EQ(text::BusyOrder("ORD-9"), "Still measuring order ORD-9 — wait for its result");
}

}  // namespace
}  // namespace zenu::dimension
