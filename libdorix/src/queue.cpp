#include "libdorix/src/queue.h"

#include "libdorix/src/camera.h"

namespace libdorix {

Status Camera::start(uint32_t width, uint32_t height, uint32_t /*skip*/) {
  std::lock_guard lock(stream_lock_);
  if (stream_) return Fail(ErrorKind::State, "stream already running");
  if (width == 0 || height == 0 || width % 2 != 0 || height % 2 != 0) {
    return Fail(ErrorKind::Argument,
                "bad frame size " + std::to_string(width) + "x" + std::to_string(height));
  }
  return Fail(ErrorKind::Io, "streaming is not available in this build");
}

LibResult<FrameInfo> Camera::read_frame(std::span<uint8_t> /*buffer*/,
                                          std::optional<uint32_t> /*timeout_ms*/) {
  std::lock_guard lock(stream_lock_);
  if (!stream_) return Fail(ErrorKind::State, "stream not running");
  return Fail(ErrorKind::Io, "streaming is not available in this build");
}

void Camera::stop() {
  std::shared_ptr<Stream> stream;
  {
    std::lock_guard lock(stream_lock_);
    stream = std::move(stream_);
  }
}

}  // namespace libdorix
