#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "stream/encoder.h"
#include "stream/video_encoder.h"

namespace tarnu::stream {

// A piece of an encoded video frame: type, flags, frame number, width, height, capture time
// (microseconds since the Unix epoch), the whole frame's size, this piece's offset in it; then
// the piece's bytes.
inline constexpr std::uint8_t kVideoType = 'V';
inline constexpr std::uint8_t kVideoKeyFlag = 1;
inline constexpr std::size_t kVideoHeaderSize = 26;

// The messages of one encoded frame, in order, none larger than messageLimit (which must leave
// room for a byte after the header).
std::vector<Message> videoMessages(const EncodedFrame& frame, std::uint32_t frameNo,
                                   std::uint64_t captureMicros, std::size_t messageLimit);

}  // namespace tarnu::stream
