#include <immintrin.h>

#include <algorithm>

#include "core/base64_wide.h"

// The AVX2 codec of Muła and Lemire ("Faster Base64 Encoding and Decoding Using AVX2
// Instructions", 2018): eight groups per step, validation by two nibble lookups.
namespace tarnu::core::base64wide {
namespace {

constexpr std::size_t kBlockBytes = 3 * kGroupsPerBlock;
constexpr std::size_t kBlockChars = 4 * kGroupsPerBlock;

bool haveAvx2() {
  static const bool yes = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return yes;
}

// The same sixteen bytes in both halves, as every byte shuffle here works within a half.
__attribute__((target("avx2"))) __m256i twice(__m128i half) {
  return _mm256_broadcastsi128_si256(half);
}

// Each half holds twelve input bytes; each group of three becomes four indices 0..63, one a byte.
__attribute__((target("avx2"))) __m256i indices(__m256i bytes) {
  // Per group b0 b1 b2: the 32 bits b1 b0 b2 b1, so that each index lies within one 16-bit half.
  const __m256i spread = _mm256_shuffle_epi8(
      bytes, twice(_mm_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10)));
  // Indices 0 and 2 shifted down into bytes 0 and 2, indices 1 and 3 shifted up into 1 and 3.
  const __m256i evens = _mm256_mulhi_epu16(_mm256_and_si256(spread, _mm256_set1_epi32(0x0fc0fc00)),
                                           _mm256_set1_epi32(0x04000040));
  const __m256i odds = _mm256_mullo_epi16(_mm256_and_si256(spread, _mm256_set1_epi32(0x003f03f0)),
                                          _mm256_set1_epi32(0x01000010));
  return _mm256_or_si256(evens, odds);
}

// Index to character by adding the offset of its range: the range is told apart by a saturating
// subtraction (52..63 become 1..12, the rest 0) with 13 for the capitals.
__attribute__((target("avx2"))) __m256i characters(__m256i index) {
  __m256i range = _mm256_subs_epu8(index, _mm256_set1_epi8(51));
  const __m256i capital = _mm256_cmpgt_epi8(_mm256_set1_epi8(26), index);
  range = _mm256_or_si256(range, _mm256_and_si256(capital, _mm256_set1_epi8(13)));
  const __m256i offsets =
      twice(_mm_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                          '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0));
  return _mm256_add_epi8(index, _mm256_shuffle_epi8(offsets, range));
}

__attribute__((target("avx2"))) void encodeAvx2(const std::uint8_t* in, std::size_t blocks,
                                                char* out) {
  for (std::size_t b = blocks; b-- > 0;) {
    const std::uint8_t* i = in + b * kBlockBytes;
    const __m256i bytes = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(i))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(i + 12)), 1);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + b * kBlockChars),
                        characters(indices(bytes)));
  }
}

// A byte is in the alphabet when its high nibble's bit is set in its low nibble's row: the rows
// list the high nibbles 2..7 that hold alphabet characters with that low nibble ('+' and '/'
// in 2, digits in 3, letters in 4..7); bytes from 0x80 have no bit.
__attribute__((target("avx2"))) __m256i strays(__m256i high, __m256i low) {
  const __m256i rows = twice(_mm_setr_epi8(
      static_cast<char>(0b10101000), static_cast<char>(0b11111000), static_cast<char>(0b11111000),
      static_cast<char>(0b11111000), static_cast<char>(0b11111000), static_cast<char>(0b11111000),
      static_cast<char>(0b11111000), static_cast<char>(0b11111000), static_cast<char>(0b11111000),
      static_cast<char>(0b11111000), static_cast<char>(0b11110000), 0b01010100, 0b01010000,
      0b01010000, 0b01010000, 0b01010100));
  const __m256i bits =
      twice(_mm_setr_epi8(1, 2, 4, 8, 16, 32, 64, static_cast<char>(128), 0, 0, 0, 0, 0, 0, 0, 0));
  return _mm256_cmpeq_epi8(
      _mm256_and_si256(_mm256_shuffle_epi8(rows, low), _mm256_shuffle_epi8(bits, high)),
      _mm256_setzero_si256());
}

// Character to its six bits by adding the offset of its high nibble; '/' shares the nibble
// with '+' and has an offset of its own.
__attribute__((target("avx2"))) __m256i values(__m256i text, __m256i high) {
  const __m256i offsets = twice(_mm_setr_epi8(0, 0, 62 - '+', 52 - '0', -'A', -'A', 26 - 'a',
                                              26 - 'a', 0, 0, 0, 0, 0, 0, 0, 0));
  const __m256i slash = _mm256_cmpeq_epi8(text, _mm256_set1_epi8('/'));
  const __m256i offset =
      _mm256_blendv_epi8(_mm256_shuffle_epi8(offsets, high), _mm256_set1_epi8(63 - '/'), slash);
  return _mm256_add_epi8(text, offset);
}

// Four six-bit values a group become its three bytes, packed to the first 24 bytes.
__attribute__((target("avx2"))) __m256i pack(__m256i sixes) {
  const __m256i twelves = _mm256_maddubs_epi16(sixes, _mm256_set1_epi32(0x01400140));
  const __m256i groups = _mm256_madd_epi16(twelves, _mm256_set1_epi32(0x00011000));
  const __m256i ordered = _mm256_shuffle_epi8(
      groups, twice(_mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1)));
  return _mm256_permutevar8x32_epi32(ordered, _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7));
}

__attribute__((target("avx2"))) bool decodeAvx2(const unsigned char* in, std::size_t blocks,
                                                std::uint8_t* out) {
  __m256i stray = _mm256_setzero_si256();
  for (std::size_t b = 0; b < blocks; ++b) {
    const __m256i text = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + b * kBlockChars));
    const __m256i nibble = _mm256_set1_epi8(0x0f);
    const __m256i high = _mm256_and_si256(_mm256_srli_epi32(text, 4), nibble);
    const __m256i low = _mm256_and_si256(text, nibble);
    stray = _mm256_or_si256(stray, strays(high, low));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + b * kBlockBytes),
                        pack(values(text, high)));
  }
  return _mm256_testz_si256(stray, stray) != 0;
}

}  // namespace

std::size_t encodableBlocks(std::size_t size) {
  return haveAvx2() && size >= 4 ? (size - 4) / kBlockBytes : 0;
}

void encodeBlocks(const std::uint8_t* in, std::size_t blocks, char* out) {
  if (blocks != 0) encodeAvx2(in, blocks, out);
}

std::size_t decodableBlocks(std::size_t groups, std::size_t room) {
  if (!haveAvx2() || room < kBlockChars) return 0;
  return std::min(groups / kGroupsPerBlock, (room - (kBlockChars - kBlockBytes)) / kBlockBytes);
}

bool decodeBlocks(const unsigned char* in, std::size_t blocks, std::uint8_t* out) {
  return blocks == 0 || decodeAvx2(in, blocks, out);
}

}  // namespace tarnu::core::base64wide
