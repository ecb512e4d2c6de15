#include "core/encoding.h"

#include <sodium.h>

#include <cstdlib>
#include <cstring>

#include "core/base64_wide.h"

namespace tarnu::core {
namespace {

void ensureSodium() {
  static const bool ready = sodium_init() >= 0;
  if (!ready) std::abort();  // no secure random source: nothing here can work safely
}

}  // namespace

std::span<const std::uint8_t> asBytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string_view asText(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Table-driven instead of libsodium's constant-time codec, which is several times slower on
// megabyte file chunks; none of these texts needs protection from cache-timing observers.
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Every 12-bit group as its two Base64 characters.
struct PairTable {
  char pairs[4096][2];
};

constexpr PairTable makePairTable() {
  PairTable t{};
  for (int i = 0; i < 4096; ++i) {
    t.pairs[i][0] = kAlphabet[i >> 6];
    t.pairs[i][1] = kAlphabet[i & 63];
  }
  return t;
}

constexpr PairTable kPairs = makePairTable();

// For each of the four places in a group of four characters: the character's six bits moved
// into place in the group's 24 bits, or kNotBase64 (above those bits) for any other character.
constexpr std::uint32_t kNotBase64 = 1u << 24;

struct DecodeTable {
  std::uint32_t place[4][256];
};

constexpr DecodeTable makeDecodeTable() {
  DecodeTable t{};
  for (auto& place : t.place) {
    for (auto& bits : place) bits = kNotBase64;
  }
  for (std::uint32_t v = 0; v < 64; ++v) {
    for (int k = 0; k < 4; ++k) {
      t.place[k][static_cast<unsigned char>(kAlphabet[v])] = v << (18 - 6 * k);
    }
  }
  return t;
}

constexpr DecodeTable kDecode = makeDecodeTable();

std::uint32_t decodeGroup(const unsigned char* in) {
  return kDecode.place[0][in[0]] | kDecode.place[1][in[1]] | kDecode.place[2][in[2]] |
         kDecode.place[3][in[3]];
}

std::size_t encodedSize(std::size_t size) { return (size + 2) / 3 * 4; }

// Writes the Base64 text of in[0, size) to out, last group first: every group is read before
// its four characters are written, and those never reach the bytes of an earlier group, so out
// may start where in starts.
void encode(const std::uint8_t* in, std::size_t size, char* out) {
  const std::size_t whole = size / 3;
  const std::size_t rest = size % 3;
  if (rest != 0) {
    const std::uint8_t* tail = in + whole * 3;
    const std::uint32_t bits = std::uint32_t{tail[0]} << 16 | (rest == 2 ? tail[1] << 8 : 0);
    char* o = out + whole * 4;
    std::memcpy(o, kPairs.pairs[bits >> 12], 2);
    o[2] = rest == 2 ? kPairs.pairs[bits & 0xfff][0] : '=';
    o[3] = '=';
  }
  const std::size_t blocks = base64wide::encodableBlocks(size);
  for (std::size_t g = whole; g-- > blocks * base64wide::kGroupsPerBlock;) {
    const std::uint8_t* i = in + g * 3;
    const std::uint32_t bits = std::uint32_t{i[0]} << 16 | std::uint32_t{i[1]} << 8 | i[2];
    std::memcpy(out + g * 4, kPairs.pairs[bits >> 12], 2);
    std::memcpy(out + g * 4 + 2, kPairs.pairs[bits & 0xfff], 2);
  }
  base64wide::encodeBlocks(in, blocks, out);
}

}  // namespace

// The callbacks return the size themselves: libstdc++ 12 hands them the grown capacity instead.
std::string base64Encode(std::span<const std::uint8_t> data) {
  const std::size_t size = encodedSize(data.size());
  std::string out;
  out.resize_and_overwrite(size, [&](char* o, std::size_t) {
    encode(data.data(), data.size(), o);
    return size;
  });
  return out;
}

void base64EncodeInPlace(std::string& data) {
  const std::size_t bytes = data.size();
  const std::size_t size = encodedSize(bytes);
  data.resize_and_overwrite(size, [&](char* o, std::size_t) {
    encode(reinterpret_cast<const std::uint8_t*>(o), bytes, o);
    return size;
  });
}

std::string base64Encode(std::string_view data) { return base64Encode(asBytes(data)); }

namespace {

// The padding characters that end a non-empty text of whole groups of four: 0, 1 or 2.
std::size_t paddingOf(std::string_view text) {
  return text.back() != '=' ? 0 : text[text.size() - 2] != '=' ? 1 : 2;
}

std::size_t decodedSize(std::string_view text) { return text.size() / 4 * 3 - paddingOf(text); }

// Writes the bytes of a non-empty text of whole groups to out, which holds decodedSize(text);
// false when the text is not strict Base64.
bool decode(std::string_view text, std::uint8_t* out) {
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t groups = text.size() / 4;
  const std::size_t padding = paddingOf(text);

  // All groups but the last, which may be padded; a stray character anywhere sets kNotBase64.
  const std::size_t blocks = base64wide::decodableBlocks(groups - 1, decodedSize(text));
  std::uint32_t seen = base64wide::decodeBlocks(in, blocks, out) ? 0 : kNotBase64;
  std::uint8_t* o = out + blocks * base64wide::kGroupsPerBlock * 3;
  in += blocks * base64wide::kGroupsPerBlock * 4;
  for (std::size_t g = blocks * base64wide::kGroupsPerBlock + 1; g < groups; ++g, in += 4, o += 3) {
    const std::uint32_t bits = decodeGroup(in);
    seen |= bits;
    o[0] = static_cast<std::uint8_t>(bits >> 16);
    o[1] = static_cast<std::uint8_t>(bits >> 8);
    o[2] = static_cast<std::uint8_t>(bits);
  }
  // Padding stands for zero bits; the bits it leaves unused must be zero too (canonical form).
  const unsigned char zero = 'A';
  const unsigned char last[4] = {in[0], in[1], padding == 2 ? zero : in[2],
                                 padding != 0 ? zero : in[3]};
  const std::uint32_t bits = decodeGroup(last);
  const std::uint32_t unused = padding == 2 ? 0xffff : padding == 1 ? 0xff : 0;
  if (((seen | bits) & kNotBase64) != 0 || (bits & unused) != 0) return false;
  const std::uint8_t tail[3] = {static_cast<std::uint8_t>(bits >> 16),
                                static_cast<std::uint8_t>(bits >> 8),
                                static_cast<std::uint8_t>(bits)};
  std::memcpy(o, tail, 3 - padding);
  return true;
}

}  // namespace

template <class Out>
std::optional<Out> base64Decode(std::string_view text) {
  if (text.empty()) return Out{};
  if (text.size() % 4 != 0) return std::nullopt;
  const std::size_t size = decodedSize(text);
  bool valid = false;
  Out out;
  if constexpr (std::is_same_v<Out, std::string>) {
    // Every byte is written by decode: the string need not be filled first.
    out.resize_and_overwrite(size, [&](char* o, std::size_t) {
      valid = decode(text, reinterpret_cast<std::uint8_t*>(o));
      return size;
    });
  } else {
    out.resize(size);
    valid = decode(text, out.data());
  }
  if (!valid) return std::nullopt;
  return out;
}

template std::optional<Bytes> base64Decode(std::string_view);
template std::optional<std::string> base64Decode(std::string_view);

std::string toHex(std::span<const std::uint8_t> data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (std::uint8_t b : data) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0f];
  }
  return out;
}

void wipe(std::span<std::uint8_t> bytes) { sodium_memzero(bytes.data(), bytes.size()); }

void wipe(std::string& text) { sodium_memzero(text.data(), text.size()); }

Bytes randomBytes(std::size_t count) {
  ensureSodium();
  Bytes out(count);
  randombytes_buf(out.data(), out.size());
  return out;
}

std::string randomHex(std::size_t count) { return toHex(randomBytes(count)); }

namespace {

std::size_t charLength(std::string_view text, std::size_t i) {
  char32_t ignored;
  return decodeChar(text, i, ignored);
}

// Length of the longest valid UTF-8 prefix of text.
std::size_t validPrefix(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t len = charLength(text, i);
    if (len == 0) break;
    i += len;
  }
  return i;
}

}  // namespace

std::size_t decodeChar(std::string_view text, std::size_t i, char32_t& codePoint) {
  unsigned char c = text[i];
  if (c < 0x80) {
    codePoint = c;
    return 1;
  }
  std::size_t len;
  std::uint32_t cp;
  if ((c & 0xe0) == 0xc0) {
    len = 2;
    cp = c & 0x1f;
  } else if ((c & 0xf0) == 0xe0) {
    len = 3;
    cp = c & 0x0f;
  } else if ((c & 0xf8) == 0xf0) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + len > text.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    unsigned char cc = text[i + k];
    if ((cc & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3f);
  }
  // Overlong forms, surrogates and values beyond U+10FFFF are not well-formed.
  if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
      cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
    return 0;
  }
  codePoint = cp;
  return len;
}

bool validUtf8(std::string_view text) { return validPrefix(text) == text.size(); }

std::string cutAtCharBoundary(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  return std::string(text.substr(0, validPrefix(text.substr(0, limit))));
}

}  // namespace tarnu::core
