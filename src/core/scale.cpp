#include "core/scale.h"

#include <pixman.h>

#include <algorithm>

namespace tarnu::core {
namespace {

struct PixmanImage {
  pixman_image_t* p;
  ~PixmanImage() {
    if (p != nullptr) pixman_image_unref(p);
  }
};

}  // namespace

int scaledHeight(int width, int height, int toWidth) {
  return std::max(1, static_cast<int>(static_cast<std::int64_t>(height) * toWidth / width));
}

void scaleOpaque(const PixelView& src, std::uint8_t* dst, int width, int height,
                 std::size_t stride) {
  // Bytes R, G, B, A are pixman's a8b8g8r8 on a little-endian machine. An x8 source into an a8
  // destination of the same order is one of pixman's fast paths and sets every alpha; a
  // conversion of the order is not, and would be many times slower. pixman only reads the
  // source, but its interface takes writable pixels.
  PixmanImage from{pixman_image_create_bits(
      PIXMAN_x8b8g8r8, src.width, src.height,
      reinterpret_cast<std::uint32_t*>(const_cast<std::uint8_t*>(src.pixels)),
      static_cast<int>(src.stride))};
  PixmanImage to{pixman_image_create_bits(PIXMAN_a8b8g8r8, width, height,
                                          reinterpret_cast<std::uint32_t*>(dst),
                                          static_cast<int>(stride))};
  pixman_transform_t t;
  pixman_transform_init_scale(&t, pixman_double_to_fixed(static_cast<double>(src.width) / width),
                              pixman_double_to_fixed(static_cast<double>(src.height) / height));
  pixman_image_set_transform(from.p, &t);
  pixman_image_set_filter(from.p, PIXMAN_FILTER_BILINEAR, nullptr, 0);
  pixman_image_set_repeat(from.p, PIXMAN_REPEAT_PAD);  // edge pixels, not transparent black
  pixman_image_composite32(PIXMAN_OP_SRC, from.p, nullptr, to.p, 0, 0, 0, 0, 0, 0, width, height);
}

}  // namespace tarnu::core
