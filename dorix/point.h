// One point of a camera point cloud. Clouds are lists of it, one per pixel,
// row by row; kept in a header of its own so the dimension code can use clouds
// without the camera processing.
#pragma once

namespace dorix {

// Millimetres in the camera's frame: X grows with the picture column, Y with
// the row, Z along the optical axis. Z is 0 for a pixel without depth.
struct DXPointCloudData {
  float X = 0;
  float Y = 0;
  float Z = 0;
};

}  // namespace dorix
