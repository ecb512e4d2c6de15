// Writes, as one JSON line, the video messages of a few frames of known pictures encoded by the
// agent's video encoder, for the viewer's page tests to deliver:
//
//   video_frames CODEC PIECE_LIMIT
//
// {"codec", "frames": [{"frame", "key", "width", "height", "colours": [[x, y, r, g, b], …],
// "pieces": [Base64, …]}, …]}. The pictures are flat quadrants, so that a decoded pixel well
// inside one shows its colour; "colours" names a point in each.
#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/encoding.h"
#include "core/image.h"
#include "core/json.h"
#include "stream/video_encoder.h"
#include "stream/video_messages.h"

namespace {

using tarnu::core::Image;
using Rgb = std::array<int, 3>;

struct Picture {
  int width, height;
  Rgb quadrants[4];  // top left, top right, bottom left, bottom right
  bool ask;          // a key frame asked for
};

Image paint(const Picture& p) {
  Image image = Image::create(p.width, p.height);
  for (int j = 0; j < p.height; ++j) {
    for (int i = 0; i < p.width; ++i) {
      const Rgb& c = p.quadrants[(j >= p.height / 2 ? 2 : 0) + (i >= p.width / 2 ? 1 : 0)];
      std::uint8_t* px = image.row(j) + i * 4;
      px[0] = static_cast<std::uint8_t>(c[0]);
      px[1] = static_cast<std::uint8_t>(c[1]);
      px[2] = static_cast<std::uint8_t>(c[2]);
      px[3] = 255;
    }
  }
  return image;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tarnu;
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s vp9|vp8 PIECE_LIMIT\n", argv[0]);
    return 2;
  }
  const stream::Codec codec = stream::pickCodec(argv[1]);
  auto encoder = stream::VideoEncoder::New(codec, 2);
  if (!encoder) {
    std::fprintf(stderr, "%s\n", encoder.error().message.c_str());
    return 1;
  }
  const Rgb red{220, 30, 30}, green{30, 200, 30}, blue{30, 30, 220}, white{250, 250, 250},
      black{10, 10, 10};
  const Picture pictures[] = {
      {320, 240, {red, green, blue, white}, false},
      {320, 240, {black, green, blue, white}, false},
      {320, 240, {black, green, blue, black}, false},
      {256, 200, {white, blue, green, red}, false},
      {256, 200, {white, blue, green, red}, true},
  };
  core::Json out{{"codec", stream::codecName(codec)}, {"frames", core::Json::array()}};
  std::uint32_t frameNo = 0;
  for (const Picture& p : pictures) {
    auto frame = (*encoder)->encode(paint(p), p.ask);
    if (!frame) {
      std::fprintf(stderr, "%s\n", frame.error().message.c_str());
      return 1;
    }
    ++frameNo;
    core::Json pieces = core::Json::array();
    for (const auto& m : stream::videoMessages(*frame, frameNo, 1'700'000'000'000'000 + frameNo,
                                               std::strtoul(argv[2], nullptr, 10))) {
      pieces.push_back(core::base64Encode(m));
    }
    core::Json colours = core::Json::array();
    for (int q = 0; q < 4; ++q) {
      const int x = (q % 2 ? 3 : 1) * p.width / 4, y = (q / 2 ? 3 : 1) * p.height / 4;
      colours.push_back({x, y, p.quadrants[q][0], p.quadrants[q][1], p.quadrants[q][2]});
    }
    out["frames"].push_back({{"frame", frameNo},
                             {"key", frame->key},
                             {"width", p.width},
                             {"height", p.height},
                             {"colours", colours},
                             {"pieces", pieces}});
  }
  std::printf("%s\n", out.dump().c_str());
  return 0;
}
