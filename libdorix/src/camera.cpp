#include "libdorix/src/camera.h"

namespace libdorix {

Camera::Camera(std::shared_ptr<Runtime> runtime, DeviceEntry description,
               std::unique_ptr<platform::MediaSource> source, BridgeOrFailure bridge)
    : runtime_(std::move(runtime)),
      description_(std::move(description)),
      source_(std::move(source)),
      bridge_(std::move(bridge)) {}

Camera::~Camera() = default;

void Camera::close() {
  stop();
  if (source_) {
    (void)runtime_->ensure_media_foundation();
    source_->Shutdown();
    source_.reset();
  }
  bridge_ = LibraryError{ErrorKind::State, "camera closed"};
}

}  // namespace libdorix
