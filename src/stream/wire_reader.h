#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tarnu::stream {

// One tile of a tile frame as it travelled: its rectangle and its JPEG.
struct WireTile {
  int x = 0;
  int y = 0;
  int w = 0;
  int h = 0;
  std::vector<std::uint8_t> jpeg;
};

// A whole frame as a viewer has it once its last message is in.
struct WireFrame {
  enum class Kind { kTiles, kVideo };
  Kind kind = Kind::kTiles;
  std::uint32_t frameNo = 0;
  int width = 0;
  int height = 0;
  bool key = false;
  std::vector<WireTile> tiles;      // kTiles: in the order they came
  std::vector<std::uint8_t> data;   // kVideo: the encoded frame, its pieces joined
  std::uint64_t captureMicros = 0;  // kVideo
  std::size_t messages = 0;         // binary messages that carried the frame
  std::size_t bytes = 0;            // their bytes
};

// Reads the binary messages of the "video" channel in the order they came, as a viewer does:
// tile messages until their end-of-frame message, or the pieces of one encoded video frame.
// A frame whose messages do not fit together (a tile count that differs, a piece that does not
// follow the previous one) is dropped, as is a message that is no part of the format.
class WireReader {
 public:
  // The frame this message completes, if any.
  std::optional<WireFrame> read(std::span<const std::uint8_t> message);
  // Frames dropped and messages not understood so far.
  std::size_t dropped() const { return dropped_; }

 private:
  std::optional<WireFrame> readTile(std::span<const std::uint8_t> message);
  std::optional<WireFrame> readEndOfFrame(std::span<const std::uint8_t> message);
  std::optional<WireFrame> readVideo(std::span<const std::uint8_t> message);
  // Gives up the frame being joined, if any, as dropped.
  void abandon();

  std::optional<WireFrame> partial_;
  std::size_t expected_ = 0;              // kVideo: the whole frame's size
  std::optional<std::uint32_t> givenUp_;  // the last frame dropped unfinished
  std::size_t dropped_ = 0;
};

}  // namespace tarnu::stream
