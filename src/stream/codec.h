#pragma once

#include <string_view>

namespace tarnu::stream {

// How the frames of one stream travel: changed JPEG tiles, or video.
enum class Codec { kTiles, kVp9, kVp8 };

// The first of a viewer's comma-separated codec names (in its order of preference) that this agent
// sends; kTiles when it names none. Unknown names are skipped.
Codec pickCodec(std::string_view codecs);

// "tiles", "vp9", "vp8": the names viewers use.
std::string_view codecName(Codec codec);

}  // namespace tarnu::stream
