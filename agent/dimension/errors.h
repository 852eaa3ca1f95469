// Errors of box dimensioning. Every failure reaches its users (the device
// socket, the consoles, the webhook, saved files) as a short snake_case code
// beside an English text; this header is the one table of both.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace zenu::dimension {

// The package's error record, found through any wrapping with As<Error>.
// Its text is Message alone.
struct Error : zenu::detail::ErrorNode {
  Error(std::string code, std::string msg, const zenu::Error& wrapped = {});
  std::string Code;     // one of the codes below
  std::string Message;  // the text for the operator
};

// A dimension error as an ordinary error value. The optional cause stays
// findable by Is/As (the text is still Message alone).
zenu::Error NewError(std::string_view code, std::string message, const zenu::Error& cause = {});

// Every failure meaning that the camera is absent or gone wraps this, so
// callers test for it by identity: "no camera detected".
extern const zenu::Error ErrNoCamera;
// A capture found the same frame as the last accepted one: "no new frame yet".
extern const zenu::Error ErrNoNewFrame;
// A capture found a frame without any depth sample of 100 mm or more:
// "frame without depth".
extern const zenu::Error ErrFrameWithoutDepth;
// The account is disabled: {suspended, "company disabled — box measurement is paused"}.
extern const zenu::Error ErrSuspended;

// The code of any error: "" for none; the Code of a dimension Error anywhere in
// the chain; "no_camera" when the chain holds ErrNoCamera; else "internal".
std::string ErrorCode(const zenu::Error& err);

// ---- The codes.
namespace code {
inline constexpr std::string_view NotCalibrated = "not_calibrated";
inline constexpr std::string_view NoObject = "no_object";
inline constexpr std::string_view OutOfView = "out_of_view";
inline constexpr std::string_view UnreadableTop = "unreadable_top";
inline constexpr std::string_view NoTopSurface = "no_top_surface";
inline constexpr std::string_view TooSmall = "too_small";
inline constexpr std::string_view NotStable = "not_stable";
inline constexpr std::string_view Busy = "busy";
inline constexpr std::string_view InvalidDelay = "invalid_delay";
inline constexpr std::string_view Suspended = "suspended";
inline constexpr std::string_view NotConnected = "not_connected";
inline constexpr std::string_view NoCamera = "no_camera";
inline constexpr std::string_view CameraAccess = "camera_access";
inline constexpr std::string_view Calibration = "calibration";
inline constexpr std::string_view Internal = "internal";
}  // namespace code

// The limits the texts name, so the measurement and the texts cannot drift apart.
inline constexpr double kMinObjectHeightMM = 25;  // no_object: lowest height above the table
inline constexpr double kMinSideMM = 50;          // too_small: one side must reach this
inline constexpr int kMaxDelaySeconds = 30;       // invalid_delay: longest order delay

// ---- The texts, by code. Camera access errors carry the camera library's own
// text; the calibration refusals live with the table calibration.
namespace text {
// not_calibrated
inline constexpr std::string_view NotCalibrated =
    "Not calibrated — calibrate on the Dimension page with the table empty";
inline constexpr std::string_view PleaseCalibrate = "Please calibrate first!";
// no_object
std::string NoObject();
// out_of_view
inline constexpr std::string_view OutOfView =
    "The object runs off the edge of the camera view — move it to the middle of the table";
inline constexpr std::string_view OutOfFrame =
    "The object runs off the measuring frame — move it to the middle of the frame";
// unreadable_top: the share of the top without depth, in percent.
std::string UnreadableTop(double missingPercent);
// no_top_surface
inline constexpr std::string_view NoTopSurface = "Could not find the top of the object";
// too_small: the three measured sides in mm.
std::string TooSmall(double a, double b, double c);
// not_stable
inline constexpr std::string_view NoNewPicture =
    "No new picture from the camera in time — check the camera, then measure again";
std::string KeptMoving(double movedMM, double sideChangeMM);
// busy
std::string BusyOrder(std::string_view orderID);
inline constexpr std::string_view Busy = "Another measurement is in progress — wait for its result";
// invalid_delay
std::string InvalidDelay();
// suspended
inline constexpr std::string_view Suspended = "company disabled — box measurement is paused";
// not_connected
inline constexpr std::string_view NotConnected =
    "Camera not connected — press Connect on the Dimension page";
std::string NotConnectedCause(std::string_view cause);
// no_camera
inline constexpr std::string_view NoCamera =
    "No camera detected — check the camera's USB cable, then press Connect";
// calibration
inline constexpr std::string_view FrameChanged =
    "The measuring frame changed while calibrating — calibrate again";
// internal
std::string CalibrationInternal(std::string_view cause);
inline constexpr std::string_view NoMeasurement = "no measurement";
}  // namespace text

}  // namespace zenu::dimension
