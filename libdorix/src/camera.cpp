/*
 * Builds and tears down a Camera. close stops the stream, shuts the media source down once Media
 * Foundation is running, joins the readers that shutdown releases, and then stores a "camera
 * closed" failure so that later bridge calls fail.
 */
#include "libdorix/src/camera.h"

#include "libdorix/src/queue.h"

namespace libdorix {

Camera::Camera(std::shared_ptr<Runtime> runtime, DeviceEntry description,
               std::unique_ptr<platform::MediaSource> source, BridgeOrFailure bridge)
    : runtime_(std::move(runtime)),
      description_(std::move(description)),
      source_(std::move(source)),
      bridge_(std::move(bridge)) {}

Camera::~Camera() {
  stop();
  bool lingering = false;
  {
    std::lock_guard lock(stream_lock_);
    lingering = !lingering_.empty();
  }
  // A reader still inside the platform's read leaves it when the source shuts down.
  if (lingering) close();
}

void Camera::close() {
  stop();
  // source_ is reset after shutdown, so a second close skips this step.
  if (source_) {
    (void)runtime_->ensure_media_foundation();
    source_->Shutdown();
    source_.reset();
  }
  joinLingeringReaders();
  bridge_ = LibraryError{ErrorKind::State, "camera closed"};
}

}  // namespace libdorix
