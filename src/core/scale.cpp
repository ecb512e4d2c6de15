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

// On a little-endian machine bytes R, G, B, X are pixman's x8b8g8r8 and B, G, R, X its x8r8g8b8;
// the destination's a8b8g8r8 makes pixman write R, G, B and an opaque alpha in the same pass.
pixman_format_code_t formatOf(PixelOrder order) {
  return order == PixelOrder::kBgrx ? PIXMAN_x8r8g8b8 : PIXMAN_x8b8g8r8;
}

}  // namespace

int scaledHeight(int width, int height, int toWidth) {
  return std::max(1, static_cast<int>(static_cast<std::int64_t>(height) * toWidth / width));
}

void scaleToRgba(const PixelView& src, std::uint8_t* dst, int width, int height,
                 std::size_t stride) {
  // pixman only reads the source, but its interface takes writable pixels.
  PixmanImage from{pixman_image_create_bits(
      formatOf(src.order), src.width, src.height,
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
