#include "core/base64_wide.h"

// Targets without a vector codec: the scalar one takes every block.
namespace tarnu::core::base64wide {

std::size_t encodableBlocks(std::size_t) { return 0; }
void encodeBlocks(const std::uint8_t*, std::size_t, char*) {}
std::size_t decodableBlocks(std::size_t, std::size_t) { return 0; }
bool decodeBlocks(const unsigned char*, std::size_t, std::uint8_t*) { return true; }

}  // namespace tarnu::core::base64wide
