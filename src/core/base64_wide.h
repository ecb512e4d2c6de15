#pragma once

// Base64 over whole blocks of 24 bytes and 32 characters in vector registers, where the
// processor has them; the scalar codec in encoding.cpp does the rest. The build picks the file
// for the target: base64_wide_x86.cpp chooses AVX2 at run time, base64_wide_none.cpp has no
// blocks at all.

#include <cstddef>
#include <cstdint>

namespace tarnu::core::base64wide {

// Groups of three bytes and four characters in a block.
inline constexpr std::size_t kGroupsPerBlock = 8;

// How many leading 24-byte blocks of a `size`-byte input encodeBlocks takes (0 without vector
// support). Each block is read 16 bytes at a time, so 4 bytes past the last one must be input.
std::size_t encodableBlocks(std::size_t size);
// Writes each block's 32 characters to out, the last block first, so that out may start where
// in starts (the scalar codec's order).
void encodeBlocks(const std::uint8_t* in, std::size_t blocks, char* out);

// How many leading 32-character blocks of `groups` groups of four decodeBlocks takes when
// `room` bytes may be written (0 without vector support): each block stores 32 bytes, of which
// the first 24 are its own.
std::size_t decodableBlocks(std::size_t groups, std::size_t room);
// False when any character is outside the alphabet, padding included; out is then undefined.
bool decodeBlocks(const unsigned char* in, std::size_t blocks, std::uint8_t* out);

}  // namespace tarnu::core::base64wide
