/*
 * Follows video from the choice of a codec to the picture a viewer sees. Synthetic desktop
 * pictures go through the encoder, and the result is either decoded with libvpx and compared with
 * the source by PSNR, or split into messages and put together again by the reader. The encoder
 * tests run once for VP9 and once for VP8. Encoder and decoder both carry the previous picture
 * from call to call, so one decoder has to see a stream's frames in order, starting at a key
 * frame.
 */
#include <gtest/gtest.h>
#include <libyuv/convert_argb.h>
#include <turbojpeg.h>
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>

#include <cmath>
#include <cstring>
#include <string>

#include "stream/codec.h"
#include "stream/encoder.h"
#include "stream/video_encoder.h"
#include "stream/video_messages.h"
#include "stream/wire_reader.h"

namespace tarnu::stream {
namespace {

using core::Image;

TEST(PickCodec, FirstKnownNameInTheViewersOrder) {
  // Names match exactly: capitals or a trailing space make a name unknown, so "vp9 ,vp8" gives
  // VP8. Unknown and empty entries are passed over, and a list with no known name falls back to
  // tiles.
  struct Case {
    const char* codecs;
    Codec want;
  } cases[] = {
      {"vp9,vp8", Codec::kVp9},     {"vp8,vp9", Codec::kVp8},  {"av1,h264,vp8", Codec::kVp8},
      {"tiles,vp9", Codec::kTiles}, {"", Codec::kTiles},       {"av1", Codec::kTiles},
      {"VP9,vp8", Codec::kVp8},     {"vp9 ,vp8", Codec::kVp8}, {",,vp9", Codec::kVp9},
  };
  for (const Case& c : cases) EXPECT_EQ(pickCodec(c.codecs), c.want) << c.codecs;
  // Each codec's own name has to lead back to it, or a name announced by one side would pick
  // something else on the other.
  for (Codec codec : {Codec::kTiles, Codec::kVp9, Codec::kVp8}) {
    EXPECT_EQ(pickCodec(codecName(codec)), codec) << codecName(codec);
  }
  EXPECT_EQ(codecName(Codec::kVp9), "vp9");
}

TEST(VideoMessages, WorkedExample) {
  const EncodedFrame frame{
      .data = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5}, .key = true, .width = 1920, .height = 1080};
  // Room for three bytes after the header: the frame comes in two pieces.
  const auto messages = videoMessages(frame, 0x01020304, 0x0005F0E1D2C3B4A5, 26 + 3);
  ASSERT_EQ(messages.size(), 2u);
  // Numbers are big-endian, so 1920 is 0x07 0x80. The header takes 1 + 1 + 4 + 2 + 2 + 8 + 4 + 4 =
  // 26 bytes and is repeated in full in both pieces; only the offset differs. The size is that of
  // the whole frame, 5, not of the piece.
  EXPECT_EQ(messages[0], (Message{0x56, 0x01,                                      // V, key
                                  0x01, 0x02, 0x03, 0x04,                          // frame
                                  0x07, 0x80, 0x04, 0x38,                          // 1920×1080
                                  0x00, 0x05, 0xF0, 0xE1, 0xD2, 0xC3, 0xB4, 0xA5,  // capture
                                  0x00, 0x00, 0x00, 0x05,                          // size
                                  0x00, 0x00, 0x00, 0x00,                          // offset
                                  0xA1, 0xA2, 0xA3}));
  EXPECT_EQ(messages[1], (Message{0x56, 0x01, 0x01, 0x02, 0x03, 0x04, 0x07, 0x80, 0x04,
                                  0x38, 0x00, 0x05, 0xF0, 0xE1, 0xD2, 0xC3, 0xB4, 0xA5,
                                  0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x03,  // offset 3
                                  0xA4, 0xA5}));
  const EncodedFrame delta{.data = {7}, .width = 2, .height = 2};
  const auto one = videoMessages(delta, 2, 0, kNoMessageLimit);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0][1], 0);  // no key flag
  EXPECT_EQ(one[0].size(), kVideoHeaderSize + 1);
}

std::vector<std::uint8_t> counting(std::size_t n) {
  std::vector<std::uint8_t> data(n);
  // With i * 7 alone the bytes would repeat every 256; the i / 251 term shifts them, so bytes 256
  // apart differ and a misplaced piece shows up in a comparison.
  for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  return data;
}

TEST(WireReader, FrameLargerThanOneMessageArrivesWhole) {
  constexpr std::size_t kLimit = 64 * 1024;
  const EncodedFrame frame{.data = counting(150'000), .key = true, .width = 1920, .height = 1080};
  const auto messages = videoMessages(frame, 9, 1'700'000'000'123'456, kLimit);
  // Each message has room for 65536 - 26 = 65510 bytes of data, so 150000 bytes split into 65510,
  // 65510 and 18980.
  ASSERT_EQ(messages.size(), 3u);
  WireReader reader;
  std::optional<WireFrame> out;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    EXPECT_LE(messages[i].size(), kLimit);
    out = reader.read(messages[i]);
    // The reader hands out a frame only with its last piece; the earlier reads give nothing.
    EXPECT_EQ(out.has_value(), i + 1 == messages.size()) << i;
  }
  ASSERT_TRUE(out);
  EXPECT_EQ(out->kind, WireFrame::Kind::kVideo);
  EXPECT_EQ(out->frameNo, 9u);
  EXPECT_TRUE(out->key);
  EXPECT_EQ(out->width, 1920);
  EXPECT_EQ(out->height, 1080);
  EXPECT_EQ(out->captureMicros, 1'700'000'000'123'456u);
  EXPECT_EQ(out->data, frame.data);
  EXPECT_EQ(out->messages, 3u);
  EXPECT_EQ(out->bytes, frame.data.size() + 3 * kVideoHeaderSize);
  EXPECT_EQ(reader.dropped(), 0u);
}

// Frame 1 in four pieces, then frame 2 whole: whatever goes wrong with frame 1, frame 2 comes.
TEST(WireReader, PiecesThatDoNotLineUpAreDropped) {
  const EncodedFrame first{.data = counting(40), .width = 64, .height = 48};
  const EncodedFrame second{.data = counting(9), .key = true, .width = 64, .height = 48};
  // Ten data bytes per message cut the 40 bytes into four equal pieces, at offsets 0, 10, 20 and
  // 30.
  const auto pieces = videoMessages(first, 1, 0, kVideoHeaderSize + 10);
  ASSERT_EQ(pieces.size(), 4u);
  Message stretched = pieces[1];
  // Bytes 18 to 21 hold the frame size, so changing the lowest one turns 40 into 41.
  stretched[21] = 41;  // claims a larger frame than the first piece did
  Message otherFrame = pieces[1];
  // Bytes 2 to 5 hold the frame number; this turns frame 1 into frame 7 and leaves the rest of the
  // piece intact.
  otherFrame[5] = 7;
  struct Case {
    const char* what;
    std::vector<Message> messages;
  } cases[] = {
      {"the second piece lost", {pieces[0], pieces[2], pieces[3]}},
      {"the first piece lost", {pieces[1], pieces[2], pieces[3]}},
      {"a piece twice", {pieces[0], pieces[1], pieces[1], pieces[2], pieces[3]}},
      {"out of order", {pieces[0], pieces[2], pieces[1], pieces[3]}},
      {"another size", {pieces[0], stretched, pieces[2], pieces[3]}},
      {"another frame's piece", {pieces[0], otherFrame, pieces[2], pieces[3]}},
      {"the last piece lost", {pieces[0], pieces[1], pieces[2]}},
  };
  for (const Case& c : cases) {
    WireReader reader;
    for (const Message& m : c.messages) EXPECT_FALSE(reader.read(m)) << c.what;
    auto next = reader.read(videoMessages(second, 2, 0, kNoMessageLimit)[0]);
    ASSERT_TRUE(next) << c.what;
    EXPECT_EQ(next->frameNo, 2u) << c.what;
    EXPECT_EQ(next->data, second.data) << c.what;
    // One broken frame counts once, even where several of its pieces are refused. The count is
    // read after frame 2 because a missing last piece shows only when something else arrives in
    // its place.
    EXPECT_EQ(reader.dropped(), 1u) << c.what;
  }
  // Messages that cannot be parsed at all count one drop each, unlike the stray pieces above.
  WireReader reader;
  EXPECT_FALSE(reader.read(Message{0x56, 0, 1}));  // shorter than a header
  EXPECT_FALSE(reader.read(Message{}));
  EXPECT_FALSE(reader.read(Message{'X', 1, 2, 3}));
  EXPECT_EQ(reader.dropped(), 3u);
}

// A picture like a desktop: a gradient, a pale window with lines of one-pixel strokes like text,
// shifted down by `scroll` rows as a page scrolling.
Image desktop(int w, int h, int scroll = 0) {
  Image image = Image::create(w, h);
  for (int j = 0; j < h; ++j) {
    std::uint8_t* p = image.row(j);
    // Only the strokes follow y. The gradient and the window's edges follow j, so scrolling moves
    // the text inside a window that stands still.
    const int y = j + scroll;
    for (int x = 0; x < w; ++x, p += 4) {
      p[0] = static_cast<std::uint8_t>(40 + x * 100 / w);
      p[1] = static_cast<std::uint8_t>(80 + j * 80 / h);
      p[2] = 170;
      p[3] = 255;
      if (x < w / 8 || x >= w * 7 / 8 || j < h / 10 || j >= h * 9 / 10) continue;
      p[0] = 245, p[1] = 245, p[2] = 240;
      const int cx = x % 8, cy = y % 16;
      // Hashes the 8 × 16 cell, and its four low bits switch on one stroke each. Cell column 1,
      // row 0 gives 2654435761, whose low bits are 0001: a single vertical stroke at cx 1. The row
      // comes from the scrolled y, so a glyph keeps its shape as it moves. The unsigned factors
      // make the overflow wrap, which is well defined.
      const unsigned glyph = static_cast<unsigned>((x / 8) * 2654435761u ^ (y / 16) * 40503u);
      const bool stroke = cy >= 3 && cy < 12 &&
                          (((glyph & 1) && cx == 1) || ((glyph & 2) && cx == 5) ||
                           ((glyph & 4) && cy == 7 && cx >= 1 && cx <= 5) ||
                           ((glyph & 8) && cy == 11 && cx >= 1 && cx <= 5));
      if (stroke) p[0] = 25, p[1] = 25, p[2] = 35;
    }
  }
  return image;
}

// PSNR over the colour channels of two RGBA pictures of one size.
double psnr(const Image& a, const std::vector<std::uint8_t>& b) {
  double sum = 0;
  for (int j = 0; j < a.height(); ++j) {
    const std::uint8_t* p = a.row(j);
    // The first picture is read through row() because its stride may exceed its width; the second
    // must have packed rows and the same size.
    const std::uint8_t* q = b.data() + static_cast<std::size_t>(j) * a.width() * 4;
    for (int k = 0; k < a.width() * 4; ++k) {
      if (k % 4 == 3) continue;
      const double d = p[k] - q[k];
      sum += d * d;
    }
  }
  const double mse = sum / (3.0 * a.width() * a.height());
  // Identical pictures would divide by zero, so they get a fixed high score. Otherwise a mean
  // squared error of 65.025 gives 10 · log10(1000) = 30 dB.
  return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

// What a viewer shows: libvpx's decoder, the picture back in RGBA.
class Decoder {
 public:
  explicit Decoder(Codec codec) {
    // Zero width and height leave the decoder to learn the size from the stream, which lets one
    // decoder follow a size change.
    vpx_codec_dec_cfg_t cfg{.threads = 2, .w = 0, .h = 0};
    ok_ = vpx_codec_dec_init(&ctx_, codec == Codec::kVp8 ? vpx_codec_vp8_dx() : vpx_codec_vp9_dx(),
                             &cfg, 0) == VPX_CODEC_OK;
  }
  ~Decoder() {
    if (ok_) vpx_codec_destroy(&ctx_);
  }
  // A copy would share the codec context, and both destructors would then destroy it.
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // The decoded picture's RGBA pixels, rows packed; empty when it did not decode.
  std::vector<std::uint8_t> decode(const EncodedFrame& frame) {
    if (!ok_ || vpx_codec_decode(&ctx_, frame.data.data(), static_cast<unsigned>(frame.data.size()),
                                 nullptr, 0) != VPX_CODEC_OK) {
      return {};
    }
    vpx_codec_iter_t iter = nullptr;
    const vpx_image_t* img = vpx_codec_get_frame(&ctx_, &iter);
    // The size is checked against what the encoder reported, so a frame whose width or height
    // disagrees with its bitstream counts as not decoded.
    if (img == nullptr || static_cast<int>(img->d_w) != frame.width ||
        static_cast<int>(img->d_h) != frame.height) {
      return {};
    }
    // The planes belong to the decoder and hold only until its next call, so the pixels are
    // converted into a buffer of their own.
    std::vector<std::uint8_t> rgba(static_cast<std::size_t>(img->d_w) * img->d_h * 4);
    // libyuv names formats by the little-endian word, so its ABGR is R, G, B, A in memory, the
    // order Image uses here.
    libyuv::I420ToABGR(img->planes[0], img->stride[0], img->planes[1], img->stride[1],
                       img->planes[2], img->stride[2], rgba.data(), static_cast<int>(img->d_w) * 4,
                       static_cast<int>(img->d_w), static_cast<int>(img->d_h));
    return rgba;
  }

 private:
  vpx_codec_ctx_t ctx_{};
  bool ok_ = false;
};

// The same picture as one quality-70 JPEG, as the tiles send it, and back.
double jpegPsnr(const Image& frame) {
  tjhandle c = tjInitCompress();
  // Starting from null lets TurboJPEG allocate the output itself, which is why the buffer goes
  // back through tjFree.
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  EXPECT_EQ(tjCompress2(c, frame.data(), frame.width(), static_cast<int>(frame.stride()),
                        frame.height(), TJPF_RGBA, &jpeg, &size, TJSAMP_420, kJpegQuality, 0),
            0);
  tjDestroy(c);
  std::vector<std::uint8_t> rgba(frame.size());
  tjhandle d = tjInitDecompress();
  EXPECT_EQ(
      tjDecompress2(d, jpeg, size, rgba.data(), frame.width(), 0, frame.height(), TJPF_RGBA, 0), 0);
  tjDestroy(d);
  tjFree(jpeg);
  return psnr(frame, rgba);
}

class VideoEncoderTest : public ::testing::TestWithParam<Codec> {
 protected:
  std::unique_ptr<VideoEncoder> encoder(unsigned threads = 4) {
    auto made = VideoEncoder::New(GetParam(), threads);
    // ASSERT macros cannot be used in a function that returns a value, so a failure is recorded
    // here and the null pointer lets the caller stop with its own ASSERT.
    EXPECT_TRUE(made) << made.error().message;
    return made ? std::move(*made) : nullptr;
  }
};

TEST_P(VideoEncoderTest, KeyFramesOnStartOnRequestAndOnASizeChangeDeltasBetween) {
  auto video = encoder();
  ASSERT_TRUE(video);
  Decoder decoder(GetParam());
  struct Step {
    int w, h, scroll;
    bool ask, key;
  } steps[] = {
      {320, 240, 0, false, true},  {320, 240, 2, false, false}, {320, 240, 4, true, true},
      {320, 240, 6, false, false}, {256, 200, 6, false, true},  {256, 200, 8, false, false},
  };
  for (const Step& s : steps) {
    const Image picture = desktop(s.w, s.h, s.scroll);
    auto frame = video->encode(picture, s.ask);
    ASSERT_TRUE(frame) << frame.error().message;
    EXPECT_EQ(frame->key, s.key) << s.w << "×" << s.h << " scroll " << s.scroll;
    EXPECT_EQ(frame->width, s.w);
    EXPECT_EQ(frame->height, s.h);
    const auto shown = decoder.decode(*frame);
    ASSERT_FALSE(shown.empty()) << "scroll " << s.scroll;
    EXPECT_GT(psnr(picture, shown), 25) << "scroll " << s.scroll;
  }
}

TEST_P(VideoEncoderTest, ASharpFrameIsAtLeastAsCloseAsQuality70Tiles) {
  auto video = encoder();
  ASSERT_TRUE(video);
  video->setBitrate(300);  // low enough that text blurs in motion
  Decoder decoder(GetParam());
  std::vector<std::uint8_t> shown;
  for (int scroll = 0; scroll <= 20; scroll += 4) {
    auto frame = video->encode(desktop(640, 360, scroll), false);
    ASSERT_TRUE(frame);
    shown = decoder.decode(*frame);
  }
  // The same picture as the last one of the loop, so both scores measure one source: first as the
  // low rate left it, then after the sharp frame.
  const Image rest = desktop(640, 360, 20);
  const double blurred = psnr(rest, shown);
  auto sharp = video->encode(rest, false, true);
  ASSERT_TRUE(sharp);
  EXPECT_EQ(sharp->key, GetParam() == Codec::kVp8);  // VP9 refines the picture it has
  shown = decoder.decode(*sharp);
  ASSERT_FALSE(shown.empty());
  const double tiles = jpegPsnr(rest);
  EXPECT_GE(psnr(rest, shown), tiles) << "blurred " << blurred;
  EXPECT_LT(blurred, tiles);  // else the sharp frame had nothing to show
  // The frames after it go back to the rate.
  auto after = video->encode(desktop(640, 360, 24), false);
  ASSERT_TRUE(after);
  EXPECT_LT(after->data.size(), sharp->data.size());
}

// Two seconds of a scrolling page at 30 frames a second: the bytes follow the target.
TEST_P(VideoEncoderTest, FramesFollowTheTargetBitrate) {
  auto bytesAt = [&](std::uint32_t kbit) {
    // A new encoder for each rate keeps the first run's state out of the second, and both then
    // start with a key frame.
    auto video = encoder();
    video->setBitrate(kbit);
    std::size_t bytes = 0;
    for (int scroll = 0; scroll < 120; scroll += 2) {
      auto frame = video->encode(desktop(640, 360, scroll), false);
      EXPECT_TRUE(frame);
      if (frame) bytes += frame->data.size();
    }
    return bytes;
  };
  const std::size_t low = bytesAt(400), high = bytesAt(2000);
  // The loop encodes 60 frames, two seconds' worth, so the budget is 100,000 bytes. Half as much
  // again is allowed, which leaves room for the opening key frame.
  const std::size_t lowBudget = 400 * 1000 / 8 * 2;  // two seconds at 400 kbit/s
  EXPECT_LT(low, lowBudget * 3 / 2);
  // The target is five times higher; asking for more than double shows that the rate has an effect
  // without demanding that it be met exactly.
  EXPECT_LT(low * 2, high) << low << " against " << high;
}

TEST_P(VideoEncoderTest, EmptyOrTooLargeFrameFailsAndTheNextIsAKeyFrame) {
  auto video = encoder(1);
  ASSERT_TRUE(video);
  ASSERT_TRUE(video->encode(desktop(64, 48), false));
  EXPECT_FALSE(video->encode(Image(), false));
  // Only the width is over the limit, by one pixel; two rows keep the allocation small.
  EXPECT_FALSE(video->encode(Image::create(kMaxFrameSide + 1, 2), false));
  auto next = video->encode(desktop(64, 48, 2), false);
  ASSERT_TRUE(next);
  EXPECT_FALSE(next->key);                           // the picture before the failures still stands
  auto odd = video->encode(desktop(63, 47), false);  // odd sizes have half-pixel chroma
  ASSERT_TRUE(odd);
  EXPECT_TRUE(odd->key);
  // A decoder can start here because the size change made this frame a key frame; it needs none of
  // the earlier ones.
  Decoder decoder(GetParam());
  const auto shown = decoder.decode(*odd);
  ASSERT_FALSE(shown.empty());
  EXPECT_GT(psnr(desktop(63, 47), shown), 25);
}

TEST_P(VideoEncoderTest, EncodedFramesTravelAsVideoMessages) {
  auto video = encoder();
  ASSERT_TRUE(video);
  WireReader reader;
  for (std::uint32_t n = 1; n <= 3; ++n) {
    auto frame = video->encode(desktop(800, 600, static_cast<int>(n)), false);
    ASSERT_TRUE(frame);
    std::optional<WireFrame> out;
    // The small limit forces larger frames into several pieces. Each read overwrites the result,
    // so what remains is the answer to the last piece, the one that completes the frame.
    for (const Message& m : videoMessages(*frame, n, 1000 * n, 4096)) out = reader.read(m);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->data, frame->data);
    EXPECT_EQ(out->key, n == 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Codecs, VideoEncoderTest, ::testing::Values(Codec::kVp9, Codec::kVp8),
                         [](const auto& info) { return std::string(codecName(info.param)); });

TEST(VideoEncoder, TilesAreNoVideoCodec) { EXPECT_FALSE(VideoEncoder::New(Codec::kTiles, 1)); }

}  // namespace
}  // namespace tarnu::stream
