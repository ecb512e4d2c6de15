/*
 * Cuts an encoded frame into messages that each repeat the full header, so a reader can place
 * every piece by its offset and the total size.
 */
#include "stream/video_messages.h"

#include <algorithm>

#include "stream/wire.h"

namespace tarnu::stream {

std::vector<Message> videoMessages(const EncodedFrame& frame, std::uint32_t frameNo,
                                   std::uint64_t captureMicros, std::size_t messageLimit) {
  // Room is at least one byte, because with zero the loop below would never advance.
  const std::size_t room = messageLimit > kVideoHeaderSize ? messageLimit - kVideoHeaderSize : 1;
  const std::size_t size = frame.data.size();
  std::vector<Message> messages;
  // Enough for the rounded-up count: 2500 bytes with room for 1000 reserve 3 and use 3, while 2000
  // reserve 3 and use 2.
  messages.reserve(size / room + 1);
  std::size_t offset = 0;
  // The test comes last so that an empty frame still yields one message, a bare header.
  do {
    const std::size_t length = std::min(room, size - offset);
    Message& m = messages.emplace_back(kVideoHeaderSize + length);
    m[0] = kVideoType;
    m[1] = frame.key ? kVideoKeyFlag : 0;
    putBigEndian32(&m[2], frameNo);
    putBigEndian16(&m[6], static_cast<std::uint16_t>(frame.width));
    putBigEndian16(&m[8], static_cast<std::uint16_t>(frame.height));
    putBigEndian64(&m[10], captureMicros);
    putBigEndian32(&m[18], static_cast<std::uint32_t>(size));
    putBigEndian32(&m[22], static_cast<std::uint32_t>(offset));
    std::copy_n(frame.data.begin() + static_cast<std::ptrdiff_t>(offset), length,
                m.begin() + kVideoHeaderSize);
    offset += length;
  } while (offset < size);
  return messages;
}

}  // namespace tarnu::stream
