#include "core/error.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

#include "core/encoding.h"

namespace tarnu::core {
namespace {

struct Range {
  char32_t first;
  char32_t last;
};

// Characters that show nothing or change how the text around them shows, beyond the control
// characters: spaces other than U+0020, line and paragraph separators, format characters (among
// them the bidirectional overrides and zero-width characters), private use and noncharacters.
// Sorted, for a binary search.
constexpr Range kUnprintable[] = {
    {0x00a0, 0x00a0},   {0x00ad, 0x00ad},   {0x0600, 0x0605},   {0x061c, 0x061c},
    {0x06dd, 0x06dd},   {0x070f, 0x070f},   {0x0890, 0x0891},   {0x08e2, 0x08e2},
    {0x1680, 0x1680},   {0x180e, 0x180e},   {0x2000, 0x200f},   {0x2028, 0x202f},
    {0x205f, 0x2064},   {0x2066, 0x206f},   {0x3000, 0x3000},   {0xe000, 0xf8ff},
    {0xfdd0, 0xfdef},   {0xfeff, 0xfeff},   {0xfff9, 0xfffb},   {0xfffe, 0xffff},
    {0x110bd, 0x110bd}, {0x110cd, 0x110cd}, {0x13430, 0x1343f}, {0x1bca0, 0x1bca3},
    {0x1d173, 0x1d17a}, {0xe0001, 0xe0001}, {0xe0020, 0xe007f}, {0xf0000, 0x10ffff},
};

bool printable(char32_t c) {
  if (c < 0x20 || (c >= 0x7f && c < 0xa0)) return false;
  if ((c & 0xfffe) == 0xfffe) return false;  // the last two code points of every plane
  auto it = std::upper_bound(std::begin(kUnprintable), std::end(kUnprintable), c,
                             [](char32_t value, const Range& r) { return value < r.first; });
  return it == std::begin(kUnprintable) || c > std::prev(it)->last;
}

void appendEscape(std::string& out, const char* format, unsigned value) {
  char buf[16];
  std::snprintf(buf, sizeof buf, format, value);
  out += buf;
}

}  // namespace

std::string quote(std::string_view text) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t c = 0;
    std::size_t len = decodeChar(text, i, c);
    if (len == 0) {  // not UTF-8: the byte itself
      appendEscape(out, "\\x%02x", static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (printable(c)) {
          out.append(text.substr(i, len));
        } else if (c < 0x20 || c == 0x7f) {
          appendEscape(out, "\\x%02x", static_cast<unsigned>(c));
        } else if (c < 0x10000) {
          appendEscape(out, "\\u%04x", static_cast<unsigned>(c));
        } else {
          appendEscape(out, "\\U%08x", static_cast<unsigned>(c));
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

}  // namespace tarnu::core
