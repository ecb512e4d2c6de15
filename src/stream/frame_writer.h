#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/error.h"
#include "core/image.h"
#include "stream/codec.h"
#include "stream/encoder.h"
#include "stream/scheduler.h"

namespace tarnu::stream {

// Turns the frames the scheduler hands out into the video channel's messages, with the encoder of
// the codec the viewer and the agent agreed on: the changed tiles, or one encoded video frame in
// as many pieces as the message limit needs. What the viewer has been sent is the last frame
// written, which the writer keeps (sharing its buffer): whoever writes pixels must not write into
// a buffer another picture holds. One task owns a writer.
class FrameWriter {
 public:
  // threads: how many threads encode one frame; fps: the rate frames come at, at most.
  static core::Result<std::unique_ptr<FrameWriter>> New(Codec codec, unsigned threads, int fps,
                                                        std::size_t messageLimit);
  virtual ~FrameWriter() = default;

  // The messages of the frame, taken at captureMicros (since the Unix epoch); none when nothing
  // changed since the last frame written and the turn owes nothing.
  virtual core::Result<std::vector<Message>> write(const core::Image& frame, const Turn& turn,
                                                   std::uint64_t captureMicros) = 0;
  // The number in the header of the last video frame written; 0 for tiles, which carry none.
  virtual std::uint32_t lastFrame() const = 0;
};

}  // namespace tarnu::stream
