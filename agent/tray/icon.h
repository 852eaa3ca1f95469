// Reading the carried ICO file: the image stored for a given size.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace zenu::tray {

struct IconImage {
  int width = 0;
  int height = 0;
  int bitsPerPixel = 0;
  std::span<const unsigned char> data;  // PNG, or a BMP without its file header
};

// The images of an ICO file, in directory order; empty when the bytes are not
// a well-formed icon (bad header, an image outside the file).
std::vector<IconImage> ReadIcon(std::span<const unsigned char> ico);

// The smallest image at least size pixels wide, else the largest; none when
// the icon has no image.
const IconImage* PickImage(const std::vector<IconImage>& images, int size);

}  // namespace zenu::tray
