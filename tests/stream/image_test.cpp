/*
 * Pins down how a four-byte-per-pixel buffer and the views cut from it behave. Views share the
 * buffer's memory and stride, clip to the area they are cut from, and keep the pixels alive after
 * the original handle is gone. Sizes or cuts that leave no pixels give an empty image.
 */
#include "core/image.h"

#include <gtest/gtest.h>

namespace tarnu::core {
namespace {

TEST(Image, CreateHasPackedRowsAtOrigin) {
  Image image = Image::create(3, 2);
  EXPECT_EQ(image.x(), 0);
  EXPECT_EQ(image.y(), 0);
  EXPECT_EQ(image.width(), 3);
  EXPECT_EQ(image.height(), 2);
  EXPECT_EQ(image.stride(), 12u);
  EXPECT_EQ(image.size(), 24u);
  EXPECT_EQ(image.row(1), image.data() + 12);
}

TEST(Image, NonPositiveSizeIsEmpty) {
  for (auto [w, h] : {std::pair{0, 5}, {5, 0}, {-1, 3}}) {
    Image image = Image::create(w, h);
    EXPECT_TRUE(image.empty());
    EXPECT_EQ(image.data(), nullptr);
    EXPECT_EQ(image.size(), 0u);
  }
}

TEST(Image, SubImageSharesPixelsFromItsCorner) {
  Image whole = Image::create(10, 8);
  Image part = whole.sub(2, 3, 4, 2);
  EXPECT_EQ(part.x(), 2);
  EXPECT_EQ(part.y(), 3);
  EXPECT_EQ(part.width(), 4);
  EXPECT_EQ(part.height(), 2);
  EXPECT_EQ(part.stride(), whole.stride());
  EXPECT_EQ(part.data(), whole.data() + 3 * 40 + 2 * 4);
  // The size runs to the end of the whole buffer, not of the view: 320 - 128 = 192 bytes, though
  // the view shows only 4 × 2 pixels.
  EXPECT_EQ(part.size(), whole.size() - (3 * 40 + 2 * 4));

  // Coordinates stay those of the whole buffer, also for a sub-image of a sub-image.
  Image inner = part.sub(3, 4, 10, 10);
  // The view covers columns 2 to 5 and rows 3 to 4, so a 10 × 10 cut at (3, 4) keeps columns 3 to
  // 5 of row 4.
  EXPECT_EQ(inner.x(), 3);
  EXPECT_EQ(inner.y(), 4);
  EXPECT_EQ(inner.width(), 3);
  EXPECT_EQ(inner.height(), 1);
  EXPECT_EQ(inner.data(), whole.data() + 4 * 40 + 3 * 4);

  part.row(1)[0] = 77;
  EXPECT_EQ(whole.data()[4 * 40 + 2 * 4], 77);
}

TEST(Image, SubImageOutsideIsEmpty) {
  Image whole = Image::create(10, 8);
  EXPECT_TRUE(whole.sub(10, 0, 5, 5).empty());
  EXPECT_TRUE(whole.sub(-5, -5, 5, 5).empty());
  EXPECT_TRUE(whole.sub(2, 2, 0, 3).empty());
}

TEST(Image, SubImageKeepsBufferAlive) {
  Image part;
  {
    Image whole = Image::create(4, 4);
    whole.row(3)[12] = 9;
    part = whole.sub(3, 3, 1, 1);
  }
  EXPECT_EQ(part.data()[0], 9);
}

}  // namespace
}  // namespace tarnu::core
