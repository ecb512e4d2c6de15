#include "stream/encoder.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <span>

#include "stream/wire_reader.h"

namespace tarnu::stream {
namespace {

using core::Image;
using Rect = std::array<int, 4>;  // x, y, w, h

// What a tile may lose to JPEG at quality 70, as mean absolute error per colour channel. Tiles
// full of the strokes below lose up to about 8; a shifted tile or swapped channels lose far more.
constexpr double kMaxMeanError = 10.0;

// Screen-like content: a gradient, a flat window and lines of one-pixel strokes like text. Drawn
// from the buffer's own coordinates, so a sub-image shows the same pixels as the whole.
void paint(const Image& image, int seed = 0) {
  for (int j = 0; j < image.height(); ++j) {
    std::uint8_t* p = image.row(j);
    const int y = image.y() + j;
    for (int i = 0; i < image.width(); ++i, p += 4) {
      const int x = image.x() + i;
      p[0] = static_cast<std::uint8_t>(x);
      p[1] = static_cast<std::uint8_t>(y / 2);
      p[2] = 160;
      p[3] = 255;
      if (x >= 40 && x < 900 && y >= 30 && y < 600) {
        p[0] = 240, p[1] = 240, p[2] = 236;
        const int cx = x % 8, cy = y % 14;
        const unsigned glyph =
            static_cast<unsigned>((x / 8) * 2654435761u ^ (y / 14 + seed) * 40503u);
        const bool stroke =
            (cy >= 2 && cy < 11) && (((glyph & 1) && cx == 1) || ((glyph & 2) && cx == 5) ||
                                     ((glyph & 4) && cy == 6 && cx >= 1 && cx <= 5) ||
                                     ((glyph & 8) && cy == 10 && cx >= 1 && cx <= 5));
        if (stroke) p[0] = 20, p[1] = 20, p[2] = 30;
      }
    }
  }
}

Image screen(int w, int h, int seed = 0) {
  Image image = Image::create(w, h);
  paint(image, seed);
  return image;
}

int be16(const std::uint8_t* p) { return p[0] << 8 | p[1]; }

// The one frame that the messages of one Encode make, read as a viewer reads them.
WireFrame readFrame(const std::vector<Message>& messages) {
  WireReader reader;
  std::optional<WireFrame> frame;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    frame = reader.read(messages[i]);
    EXPECT_EQ(frame.has_value(), i + 1 == messages.size()) << "message " << i;
  }
  EXPECT_EQ(reader.dropped(), 0u);
  EXPECT_TRUE(frame);
  return frame.value_or(WireFrame{});
}

struct Decoded {
  int width = 0, height = 0, subsamp = -1;
  std::vector<std::uint8_t> rgba;
};

Decoded decode(std::span<const std::uint8_t> jpeg) {
  Decoded d;
  tjhandle tj = tjInitDecompress();
  int colorspace = 0;
  if (tjDecompressHeader3(tj, jpeg.data(), jpeg.size(), &d.width, &d.height, &d.subsamp,
                          &colorspace) == 0) {
    d.rgba.resize(static_cast<std::size_t>(d.width) * d.height * 4);
    EXPECT_EQ(tjDecompress2(tj, jpeg.data(), jpeg.size(), d.rgba.data(), d.width, 0, d.height,
                            TJPF_RGBA, 0),
              0);
  }
  tjDestroy(tj);
  return d;
}

// A complete baseline file: start-of-image, a baseline start-of-frame, end-of-image.
bool isBaselineJpeg(std::span<const std::uint8_t> jpeg) {
  if (jpeg.size() < 4 || jpeg[0] != 0xFF || jpeg[1] != 0xD8) return false;
  if (jpeg[jpeg.size() - 2] != 0xFF || jpeg.back() != 0xD9) return false;
  for (std::size_t i = 2; i + 4 <= jpeg.size();) {
    if (jpeg[i] != 0xFF) return false;
    const std::uint8_t marker = jpeg[i + 1];
    if (marker == 0xC0) return true;
    if (marker >= 0xC1 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC)
      return false;
    i += 2 + be16(&jpeg[i + 2]);
  }
  return false;
}

// Checks every message of one Encode: tile headers carry the frame number, every tile is a
// baseline 4:2:0 JPEG of exactly its size and close to the frame's pixels, and the end-of-frame
// message counts them. Returns the tile rectangles in message order.
std::vector<Rect> checkMessages(const std::vector<Message>& messages, const Image& frame,
                                std::uint32_t frameNo, bool key,
                                double maxMeanError = kMaxMeanError) {
  std::vector<Rect> rects;
  if (messages.empty()) return rects;
  const WireFrame read = readFrame(messages);
  for (const WireTile& tile : read.tiles) {
    const auto [x, y, w, h] = Rect{tile.x, tile.y, tile.w, tile.h};
    EXPECT_TRUE(isBaselineJpeg(tile.jpeg));
    Decoded d = decode(tile.jpeg);
    EXPECT_EQ(d.width, w);
    EXPECT_EQ(d.height, h);
    EXPECT_EQ(d.subsamp, TJSAMP_420);
    if (d.width == w && d.height == h) {
      long error = 0;
      for (int j = 0; j < h; ++j) {
        const std::uint8_t* src = frame.row(y + j) + x * 4;
        const std::uint8_t* out = d.rgba.data() + static_cast<std::size_t>(j) * w * 4;
        for (int k = 0; k < w * 4; ++k) {
          if (k % 4 != 3) error += std::abs(src[k] - out[k]);
        }
      }
      EXPECT_LE(static_cast<double>(error) / (w * h * 3), maxMeanError) << "tile " << x << "," << y;
    }
    rects.push_back({x, y, w, h});
  }
  EXPECT_EQ(read.frameNo, frameNo);
  EXPECT_EQ(read.width, frame.width());
  EXPECT_EQ(read.height, frame.height());
  EXPECT_EQ(read.key, key);
  return rects;
}

std::vector<Rect> allTiles(int w, int h) {
  std::vector<Rect> rects;
  for (int y = 0; y < h; y += 128) {
    for (int x = 0; x < w; x += 128)
      rects.push_back({x, y, std::min(128, w - x), std::min(128, h - y)});
  }
  return rects;
}

// The frame with one byte of pixel (i, j) changed, in a buffer of its own: the encoder keeps the
// last frame as it is, so new pixels go into a new buffer, as a capture's do.
Image flipped(const Image& frame, int i, int j, int channel = 0) {
  Image copy = Image::create(frame.width(), frame.height());
  for (int row = 0; row < frame.height(); ++row) {
    std::memcpy(copy.row(row), frame.row(row), static_cast<std::size_t>(frame.width()) * 4);
  }
  copy.row(j)[i * 4 + channel] ^= 0xFF;
  return copy;
}

TEST(Encoder, WorkedExample) {
  Encoder encoder;
  Image frame = screen(300, 200);

  auto first = encoder.Encode(frame, false);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 7u);
  EXPECT_EQ(checkMessages(*first, frame, 1, true), (std::vector<Rect>{{0, 0, 128, 128},
                                                                      {128, 0, 128, 128},
                                                                      {256, 0, 44, 128},
                                                                      {0, 128, 128, 72},
                                                                      {128, 128, 128, 72},
                                                                      {256, 128, 44, 72}}));
  EXPECT_EQ(Message(first->front().begin(), first->front().begin() + 13),
            (Message{0x54, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0x80, 0, 0x80}));
  EXPECT_EQ(first->back(), (Message{0x45, 0, 0, 0, 1, 1, 0x2C, 0, 0xC8, 0, 6, 1}));

  auto second = encoder.Encode(frame, false);
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->empty());

  frame = flipped(frame, 130, 5);
  auto third = encoder.Encode(frame, false);
  ASSERT_TRUE(third);
  ASSERT_EQ(third->size(), 2u);
  EXPECT_EQ(checkMessages(*third, frame, 3, false), (std::vector<Rect>{{128, 0, 128, 128}}));
  EXPECT_EQ(third->back(), (Message{0x45, 0, 0, 0, 3, 1, 0x2C, 0, 0xC8, 0, 1, 0}));
}

TEST(Encoder, FrameSizesCutIntoTiles) {
  struct Case {
    int w, h;
    std::vector<Rect> tiles;
  };
  for (const Case& c : {Case{1, 1, {{0, 0, 1, 1}}}, Case{128, 128, {{0, 0, 128, 128}}},
                        Case{129, 128, {{0, 0, 128, 128}, {128, 0, 1, 128}}},
                        Case{128, 129, {{0, 0, 128, 128}, {0, 128, 128, 1}}}}) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
    Encoder encoder;
    Image frame = screen(c.w, c.h);
    auto messages = encoder.Encode(frame, false);
    ASSERT_TRUE(messages);
    EXPECT_EQ(checkMessages(*messages, frame, 1, true), c.tiles);
  }
}

TEST(Encoder, SizeChangeForcesKeyFrame) {
  Encoder encoder;
  ASSERT_TRUE(encoder.Encode(screen(300, 200), false));
  Image taller = screen(200, 300);
  auto messages = encoder.Encode(taller, false);
  ASSERT_TRUE(messages);
  EXPECT_EQ(checkMessages(*messages, taller, 2, true), allTiles(200, 300));
}

TEST(Encoder, OnlyPixelsCountNotTheBufferAroundThem) {
  Encoder encoder;
  Image part = screen(300, 200).sub(0, 0, 300, 199);
  ASSERT_TRUE(encoder.Encode(part, false));
  // Same size and pixels in a wider, longer buffer: nothing to send.
  Image wider = screen(400, 260).sub(0, 0, 300, 199);
  ASSERT_NE(wider.stride(), part.stride());
  auto same = encoder.Encode(wider, false);
  ASSERT_TRUE(same);
  EXPECT_TRUE(same->empty());
  // Its last pixel changed, in the last tile only.
  wider = flipped(screen(400, 260), 299, 198).sub(0, 0, 300, 199);
  auto messages = encoder.Encode(wider, false);
  ASSERT_TRUE(messages);
  EXPECT_EQ(checkMessages(*messages, wider, 3, false), (std::vector<Rect>{{256, 128, 44, 71}}));
}

TEST(Encoder, KeyOnUnchangedFrameSendsEveryTile) {
  Encoder encoder;
  Image frame = screen(300, 200);
  ASSERT_TRUE(encoder.Encode(frame, false));
  auto messages = encoder.Encode(frame, true);
  ASSERT_TRUE(messages);
  EXPECT_EQ(checkMessages(*messages, frame, 2, true), allTiles(300, 200));
}

TEST(Encoder, ALowerQualityGivesSmallerTilesOfTheSamePicture) {
  Image frame = screen(300, 200);
  Encoder full, low;
  auto atFull = full.Encode(frame, true);
  auto atLow = low.Encode(frame, true, 25);
  ASSERT_TRUE(atFull && atLow);
  ASSERT_EQ(atFull->size(), atLow->size());
  std::size_t fullBytes = 0, lowBytes = 0;
  for (std::size_t i = 0; i + 1 < atFull->size(); ++i) {
    fullBytes += (*atFull)[i].size();
    lowBytes += (*atLow)[i].size();
  }
  EXPECT_LT(lowBytes, fullBytes * 3 / 4);
  // Quality 25 loses up to about 13 on these strokes.
  EXPECT_EQ(checkMessages(*atLow, frame, 1, true, 2 * kMaxMeanError), allTiles(300, 200));
}

TEST(Encoder, UnchangedFramesSendNothingButUseTheirNumber) {
  Encoder encoder;
  Image frame = screen(300, 200);
  auto first = encoder.Encode(frame, false);
  ASSERT_TRUE(first);
  EXPECT_EQ(readFrame(*first).frameNo, 1u);
  auto unchanged = encoder.Encode(screen(300, 200), false);  // equal pixels, other buffer
  ASSERT_TRUE(unchanged);
  EXPECT_TRUE(unchanged->empty());
  frame = flipped(frame, 299, 199);
  auto third = encoder.Encode(frame, false);
  ASSERT_TRUE(third);
  EXPECT_EQ(checkMessages(*third, frame, 3, false), (std::vector<Rect>{{256, 128, 44, 72}}));
}

TEST(Encoder, EveryByteOfAPixelCounts) {
  // Alpha takes part in the comparison although JPEG drops it.
  for (int channel = 0; channel < 4; ++channel) {
    SCOPED_TRACE(channel);
    Encoder encoder;
    Image frame = screen(300, 200);
    ASSERT_TRUE(encoder.Encode(frame, false));
    frame = flipped(frame, 5, 190, channel);
    auto messages = encoder.Encode(frame, false);
    ASSERT_TRUE(messages);
    EXPECT_EQ(checkMessages(*messages, frame, 2, false), (std::vector<Rect>{{0, 128, 128, 72}}));
  }
}

TEST(Encoder, ChangesInSeveralTilesComeInTileOrder) {
  Encoder encoder;
  Image frame = screen(300, 200);
  ASSERT_TRUE(encoder.Encode(frame, false));
  frame = flipped(frame, 299, 150);
  frame = flipped(frame, 0, 0);
  frame = flipped(frame, 140, 127);
  auto messages = encoder.Encode(frame, false);
  ASSERT_TRUE(messages);
  EXPECT_EQ(checkMessages(*messages, frame, 2, false),
            (std::vector<Rect>{{0, 0, 128, 128}, {128, 0, 128, 128}, {256, 128, 44, 72}}));
}

// A packed copy of a tile compressed on its own, for comparison with what the encoder sent.
std::vector<std::uint8_t> compressPacked(const Image& frame, const Rect& r) {
  auto [x, y, w, h] = r;
  std::vector<std::uint8_t> packed(static_cast<std::size_t>(w) * h * 4);
  for (int j = 0; j < h; ++j) std::memcpy(&packed[j * w * 4], frame.row(y + j) + x * 4, w * 4);
  tjhandle tj = tjInitCompress();
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  EXPECT_EQ(tjCompress2(tj, packed.data(), w, 0, h, TJPF_RGBA, &jpeg, &size, TJSAMP_420, 70, 0), 0);
  std::vector<std::uint8_t> out(jpeg, jpeg + size);
  tjFree(jpeg);
  tjDestroy(tj);
  return out;
}

TEST(Encoder, SubImageUsesOnlyItsOwnBytes) {
  Image whole = screen(500, 400);
  Image frame = whole.sub(37, 21, 300, 200);
  ASSERT_GT(frame.stride(), 4u * 300);
  Encoder encoder;
  auto first = encoder.Encode(frame, false);
  ASSERT_TRUE(first);
  // Positions start at the frame's corner.
  ASSERT_EQ(checkMessages(*first, frame, 1, true), allTiles(300, 200));
  const WireFrame read = readFrame(*first);
  for (std::size_t i = 0; i < read.tiles.size(); ++i) {
    const WireTile& tile = read.tiles[i];
    auto expected = compressPacked(frame, {tile.x, tile.y, tile.w, tile.h});
    EXPECT_TRUE(std::ranges::equal(tile.jpeg, expected)) << "tile " << i;
  }

  // Pixels of the larger buffer outside the frame: beside its rows, above and below it.
  whole = flipped(whole, 36, 50);
  whole = flipped(whole, 337, 50);
  whole = flipped(whole, 100, 20);
  whole = flipped(whole, 100, 221);
  frame = whole.sub(37, 21, 300, 200);
  auto outside = encoder.Encode(frame, false);
  ASSERT_TRUE(outside);
  EXPECT_TRUE(outside->empty());

  whole = flipped(whole, 37 + 299, 21 + 199);
  frame = whole.sub(37, 21, 300, 200);
  auto inside = encoder.Encode(frame, false);
  ASSERT_TRUE(inside);
  EXPECT_EQ(checkMessages(*inside, frame, 3, false), (std::vector<Rect>{{256, 128, 44, 72}}));
}

TEST(Encoder, FrameNumberWrapsToZero) {
  Encoder encoder;
  encoder.setFrameNoForTesting(4'294'967'294u);
  Image frame = screen(100, 100);
  auto last = encoder.Encode(frame, false);
  ASSERT_TRUE(last);
  checkMessages(*last, frame, 4'294'967'295u, true);
  EXPECT_EQ(last->back(), (Message{0x45, 0xFF, 0xFF, 0xFF, 0xFF, 0, 100, 0, 100, 0, 1, 1}));
  auto wrapped = encoder.Encode(frame, true);
  ASSERT_TRUE(wrapped);
  checkMessages(*wrapped, frame, 0, true);
  EXPECT_EQ(Message(wrapped->front().begin(), wrapped->front().begin() + 5),
            (Message{0x54, 0, 0, 0, 0}));
}

TEST(Encoder, EmptyFrameFailsAndChangesNothing) {
  Encoder encoder;
  Image frame = screen(300, 200);
  ASSERT_TRUE(encoder.Encode(frame, false));
  for (const Image& empty : {Image(), frame.sub(0, 0, 0, 10), frame.sub(0, 0, 10, 0)}) {
    auto result = encoder.Encode(empty, true);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "empty frame");
  }
  // Neither the reference nor the frame number moved.
  auto unchanged = encoder.Encode(frame, false);
  ASSERT_TRUE(unchanged);
  EXPECT_TRUE(unchanged->empty());
  frame = flipped(frame, 0, 0);
  auto next = encoder.Encode(frame, false);
  ASSERT_TRUE(next);
  EXPECT_EQ(readFrame(*next).frameNo, 3u);
  EXPECT_FALSE(readFrame(*next).key);
}

TEST(Encoder, HelperThreadsSendTheSameMessages) {
  Encoder serial(1);
  Encoder parallel(4);
  Image frame = screen(1000, 700);
  Image scrolled = screen(1000, 700, 3);
  Image resized = screen(700, 1000);
  auto encodeBoth = [&](const Image& f, bool key) {
    auto one = serial.Encode(f, key);
    auto many = parallel.Encode(f, key);
    EXPECT_TRUE(one && many);
    if (one && many) {
      EXPECT_TRUE(*one == *many);
    }
    return many ? *many : std::vector<Message>{};
  };
  auto first = encodeBoth(frame, false);
  EXPECT_EQ(checkMessages(first, frame, 1, true), allTiles(1000, 700));
  // Text scrolled inside the window: many tiles, but not all.
  auto many = encodeBoth(scrolled, false);
  EXPECT_GT(many.size(), 10u);
  EXPECT_LT(many.size(), first.size());
  checkMessages(many, scrolled, 2, false);
  EXPECT_TRUE(encodeBoth(scrolled, false).empty());
  scrolled = flipped(scrolled, 999, 699);
  scrolled = flipped(scrolled, 0, 0);
  EXPECT_EQ(checkMessages(encodeBoth(scrolled, false), scrolled, 4, false),
            (std::vector<Rect>{{0, 0, 128, 128}, {896, 640, 104, 60}}));
  checkMessages(encodeBoth(scrolled, true), scrolled, 5, true);
  EXPECT_EQ(checkMessages(encodeBoth(resized, false), resized, 6, true), allTiles(700, 1000));
}

TEST(Encoder, FrameWiderThanSixteenBitsFails) {
  Encoder encoder;
  auto result = encoder.Encode(Image::create(65536, 1), false);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "frame too large");
  Image frame = screen(65535, 1);
  auto widest = encoder.Encode(frame, false);
  ASSERT_TRUE(widest);
  EXPECT_EQ(readFrame(*widest).frameNo, 1u);
  EXPECT_EQ(readFrame(*widest).tiles.size(), 512u);
}

// Noise compresses badly: its JPEG at quality 70 is far larger than a small limit.
core::Image noise(int w, int h) {
  auto image = core::Image::create(w, h);
  std::uint32_t x = 12345;
  for (int y = 0; y < h; ++y) {
    for (int i = 0; i < w * 4; ++i) {
      x = x * 1664525u + 1013904223u;
      image.row(y)[i] = static_cast<std::uint8_t>(x >> 24);
    }
  }
  return image;
}

TEST(EncoderMessageLimit, OversizedTileIsCompressedAgainSmallerWithTheSameHeader) {
  auto frame = noise(200, 100);
  auto unlimited = Encoder(1).Encode(frame, true);
  ASSERT_TRUE(unlimited);
  ASSERT_EQ(unlimited->size(), 3u);                      // two tiles and the end of frame
  const std::size_t limit = (*unlimited)[0].size() - 1;  // the first tile does not fit
  auto limited = Encoder(1, limit).Encode(frame, true);
  ASSERT_TRUE(limited);
  ASSERT_EQ(limited->size(), 3u);
  for (const auto& m : *limited) EXPECT_LE(m.size(), limit);
  const auto& tile = (*limited)[0];
  EXPECT_TRUE(std::equal(tile.begin(), tile.begin() + kTileHeaderSize, (*unlimited)[0].begin()));
  EXPECT_LT(tile.size(), (*unlimited)[0].size());
  ASSERT_GT(tile.size(), kTileHeaderSize + 2);
  EXPECT_EQ(tile[kTileHeaderSize], 0xFF);  // a whole JPEG follows the header
  EXPECT_EQ(tile[kTileHeaderSize + 1], 0xD8);
  EXPECT_EQ((*limited)[2], (*unlimited)[2]);  // the end of frame is the same
}

TEST(EncoderMessageLimit, TileThatFitsAtNoQualityIsAnError) {
  EXPECT_FALSE(Encoder(1, 100).Encode(noise(64, 64), true));
}

}  // namespace
}  // namespace tarnu::stream

namespace tarnu::stream {
namespace {

// The reader hands out tiles byte for byte as they came; a frame whose tiles do not add up to its
// end-of-frame message is dropped, and the next frame still comes.
TEST(WireReaderTiles, TilesComeOutUnchangedAndAFrameMissingOneIsDropped) {
  Encoder encoder;
  Image frame = screen(300, 200);
  auto key = encoder.Encode(frame, false);
  ASSERT_TRUE(key);
  frame = flipped(frame, 130, 5);
  auto delta = encoder.Encode(frame, false);
  ASSERT_TRUE(delta);

  WireReader reader;
  std::optional<WireFrame> read;
  for (const Message& m : *key) read = reader.read(m);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->kind, WireFrame::Kind::kTiles);
  ASSERT_EQ(read->tiles.size(), key->size() - 1);
  for (std::size_t i = 0; i < read->tiles.size(); ++i) {
    const Message& m = (*key)[i];
    EXPECT_EQ(read->tiles[i].jpeg, Message(m.begin() + kTileHeaderSize, m.end())) << i;
  }
  EXPECT_EQ(read->messages, key->size());
  std::size_t bytes = 0;
  for (const Message& m : *key) bytes += m.size();
  EXPECT_EQ(read->bytes, bytes);

  struct Case {
    const char* what;
    std::vector<Message> messages;
    std::size_t dropped;
  } cases[] = {
      {"a tile lost", {(*key)[0], (*key)[1], (*key)[3], (*key)[4], (*key)[5], key->back()}, 1},
      {"the end lost", {(*key)[0], (*key)[1], (*key)[2]}, 1},
      // Frame 1 unfinished, and the end of frame 2 without its tile.
      {"the end of another frame", {(*key)[0], delta->back()}, 2},
  };
  for (const Case& c : cases) {
    WireReader fresh;
    for (const Message& m : c.messages) EXPECT_FALSE(fresh.read(m)) << c.what;
    std::optional<WireFrame> next;
    for (const Message& m : *delta) next = fresh.read(m);
    ASSERT_TRUE(next) << c.what;
    EXPECT_EQ(next->frameNo, 2u) << c.what;
    ASSERT_EQ(next->tiles.size(), 1u) << c.what;
    EXPECT_EQ(next->tiles[0].x, 128) << c.what;
    EXPECT_EQ(fresh.dropped(), c.dropped) << c.what;
  }
}

}  // namespace
}  // namespace tarnu::stream
