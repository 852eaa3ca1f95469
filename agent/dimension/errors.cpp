/*
 * Defines the dimension error, a zenu::Error that carries a code and a message and may chain a
 * wrapped cause, along with shared sentinel errors and the user-facing message texts. NewError
 * builds such errors, and ErrorCode reads the code back from any error. The text functions round
 * their numbers to whole values with FixedV.
 */
#include "agent/dimension/errors.h"

#include <fmt/format.h>

#include "base/fixed.h"

namespace zenu::dimension {

Error::Error(std::string code, std::string msg, const zenu::Error& wrapped)
    : Code(std::move(code)), Message(std::move(msg)) {
  message = Message;
  if (wrapped) {
    // The link is shared with the wrapped error: the deleter's copy keeps it alive.
    cause = std::shared_ptr<const zenu::detail::ErrorNode>(
        wrapped.node(), [keep = wrapped](const zenu::detail::ErrorNode*) {});
  }
}

zenu::Error NewError(std::string_view code, std::string message, const zenu::Error& cause) {
  // The words are copied because message itself is moved into the Error's own Message field, while
  // Make's first argument needs the same text.
  std::string text = message;
  return zenu::Error::Make<Error>(std::move(text), std::string(code), std::move(message), cause);
}

const zenu::Error ErrNoCamera = zenu::Error::New("no camera detected");
const zenu::Error ErrNoNewFrame = zenu::Error::New("no new frame yet");
const zenu::Error ErrFrameWithoutDepth = zenu::Error::New("frame without depth");
// Unlike the three sentinels above, this one carries a code, so ErrorCode answers code::Suspended
// for it.
const zenu::Error ErrSuspended = NewError(code::Suspended, std::string(text::Suspended));

// An empty string means no error. A dimension Error gives its own code, ErrNoCamera maps to
// NoCamera, and any other error, including ErrNoNewFrame and ErrFrameWithoutDepth, maps to
// Internal.
std::string ErrorCode(const zenu::Error& err) {
  if (!err) return "";
  if (const auto* d = zenu::As<Error>(err)) return d->Code;
  if (zenu::Is(err, ErrNoCamera)) return std::string(code::NoCamera);
  return std::string(code::Internal);
}

namespace text {

std::string NoObject() {
  return fmt::format("No object detected on the table (it must stand at least {} mm above it)",
                     FixedV(kMinObjectHeightMM, 0));
}

std::string UnreadableTop(double missingPercent) {
  return fmt::format(
      "The camera can't read the top of the object: {}% of it gave no depth (glossy or very "
      "bright near the camera, or very dark)",
      FixedV(missingPercent, 0));
}

std::string TooSmall(double a, double b, double c) {
  return fmt::format("Object too small to measure: {} x {} x {} mm (one side must be at least {} mm)",
                     FixedV(a, 0), FixedV(b, 0), FixedV(c, 0), FixedV(kMinSideMM, 0));
}

std::string KeptMoving(double movedMM, double sideChangeMM) {
  return fmt::format(
      "The object kept moving (moved {} mm, sides changed by up to {} mm) — hold it still, then "
      "measure again",
      FixedV(movedMM, 0), FixedV(sideChangeMM, 0));
}

std::string BusyOrder(std::string_view orderID) {
  return fmt::format("Still measuring order {} — wait for its result", orderID);
}

// The limit is printed as it stands, not through FixedV.
std::string InvalidDelay() { return fmt::format("delay must be 0–{} seconds", kMaxDelaySeconds); }

std::string NotConnectedCause(std::string_view cause) {
  return fmt::format("Camera not connected: {}", cause);
}

std::string CalibrationInternal(std::string_view cause) {
  return fmt::format("calibration failed (internal): {}", cause);
}

}  // namespace text

}  // namespace zenu::dimension
