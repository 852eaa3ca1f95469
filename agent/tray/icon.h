// Reading the carried ICO file: the image stored for a given size. Header only,
// as the platform backends use it too.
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

namespace detail {
inline uint32_t le16(const unsigned char* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }
inline uint32_t le32(const unsigned char* p) { return le16(p) | le16(p + 2) << 16; }
}  // namespace detail

// The images of an ICO file, in directory order; empty when the bytes are not
// a well-formed icon (bad header, an image outside the file).
inline std::vector<IconImage> ReadIcon(std::span<const unsigned char> ico) {
  using detail::le16;
  using detail::le32;
  // ICONDIR: reserved 0, type 1, count; then 16-byte entries.
  if (ico.size() < 6 || le16(ico.data()) != 0 || le16(ico.data() + 2) != 1) return {};
  const size_t count = le16(ico.data() + 4);
  if (ico.size() < 6 + 16 * count) return {};
  std::vector<IconImage> out;
  for (size_t i = 0; i < count; i++) {
    const unsigned char* e = ico.data() + 6 + 16 * i;
    const size_t size = le32(e + 8);
    const size_t offset = le32(e + 12);
    if (offset > ico.size() || size > ico.size() - offset || size == 0) return {};
    // A stored 0 means 256.
    out.push_back(IconImage{.width = e[0] == 0 ? 256 : e[0],
                            .height = e[1] == 0 ? 256 : e[1],
                            .bitsPerPixel = static_cast<int>(le16(e + 6)),
                            .data = ico.subspan(offset, size)});
  }
  return out;
}

// The smallest image at least size pixels wide, else the largest; null when
// the icon has no image.
inline const IconImage* PickImage(const std::vector<IconImage>& images, int size) {
  const IconImage* best = nullptr;
  for (const auto& im : images) {
    if (best == nullptr) {
      best = &im;
    } else if (im.width >= size) {
      if (best->width < size || im.width < best->width) best = &im;
    } else if (best->width < size && im.width > best->width) {
      best = &im;
    }
  }
  return best;
}

}  // namespace zenu::tray
