#include "stream/codec.h"

#include <array>

namespace tarnu::stream {

namespace {
constexpr std::array kCodecs = {Codec::kTiles, Codec::kVp9, Codec::kVp8};
}  // namespace

Codec pickCodec(std::string_view codecs) {
  while (!codecs.empty()) {
    const std::size_t comma = codecs.find(',');
    const std::string_view name = codecs.substr(0, comma);
    for (Codec codec : kCodecs) {
      if (name == codecName(codec)) return codec;
    }
    if (comma == std::string_view::npos) break;
    codecs.remove_prefix(comma + 1);
  }
  return Codec::kTiles;
}

std::string_view codecName(Codec codec) {
  switch (codec) {
    case Codec::kVp9:
      return "vp9";
    case Codec::kVp8:
      return "vp8";
    case Codec::kTiles:
      break;
  }
  return "tiles";
}

}  // namespace tarnu::stream
