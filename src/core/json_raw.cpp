// JSON read without building a tree: the members of an object as raw text, one string decoded.
#include "core/json.h"

#include <vector>

#include "core/encoding.h"
#include "core/json_plain.h"

namespace tarnu::core {

namespace {

using detail::plainLength;

// Checks JSON text against the grammar exactly as nlohmann's parser accepts it (a leading
// byte order mark, well-formed UTF-8 only, paired surrogate escapes, no number that overflows
// a double), without building anything. Nesting is kept on a stack of its own, not the call
// stack, so that deep nesting in outside input cannot exhaust it.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  std::size_t pos() const { return pos_; }
  bool atEnd() const { return pos_ == text_.size(); }

  bool skipByteOrderMark() {
    if (text_.empty() || text_[0] != '\xef') return true;
    return take("\xef\xbb\xbf");
  }

  void skipSpace() {
    while (!atEnd() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) {
      ++pos_;
    }
  }

  bool take(std::string_view expected) {
    if (text_.substr(pos_, expected.size()) != expected) return false;
    pos_ += expected.size();
    return true;
  }

  bool string() {
    if (!take("\"")) return false;
    while (true) {
      pos_ += plainLength(text_.substr(pos_));
      if (atEnd()) return false;
      const auto c = static_cast<unsigned char>(peek());
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c == '\\') {
        if (!escape()) return false;
      } else if (c < 0x20) {
        return false;
      } else {
        // Multi-byte characters are made of bytes from 0x80 up only.
        std::size_t end = pos_;
        while (end < text_.size() && static_cast<unsigned char>(text_[end]) >= 0x80) ++end;
        if (!validUtf8(text_.substr(pos_, end - pos_))) return false;
        pos_ = end;
      }
    }
  }

  bool value() {
    std::vector<char> closers;  // of the arrays and objects entered
    while (true) {
      skipSpace();
      if (atEnd()) return false;
      const char c = peek();
      if (c == '{' || c == '[') {
        ++pos_;
        skipSpace();
        const char closer = c == '{' ? '}' : ']';
        if (!take(std::string_view(&closer, 1))) {
          closers.push_back(closer);
          if (closer == '}' && !memberKey()) return false;
          continue;
        }
      } else if (c == '"') {
        if (!string()) return false;
      } else if (c == '-' || isDigit(c)) {
        if (!number()) return false;
      } else if (!take("true") && !take("false") && !take("null")) {
        return false;
      }
      // After a value: close what ends here, then go on with the next element if any.
      while (true) {
        if (closers.empty()) return true;
        skipSpace();
        if (take(",")) {
          if (closers.back() == '}' && !memberKey()) return false;
          break;
        }
        if (!take(std::string_view(&closers.back(), 1))) return false;
        closers.pop_back();
      }
    }
  }

  // A key and its colon, up to the value.
  bool memberKey() {
    skipSpace();
    if (!string()) return false;
    skipSpace();
    return take(":");
  }

 private:
  static bool isDigit(char c) { return c >= '0' && c <= '9'; }

  char peek() const { return text_[pos_]; }

  bool digits() {
    const std::size_t start = pos_;
    while (!atEnd() && isDigit(peek())) ++pos_;
    return pos_ != start;
  }

  bool number() {
    const std::size_t start = pos_;
    take("-");
    if (!take("0") && !digits()) return false;
    bool integral = true;
    if (take(".")) {
      integral = false;
      if (!digits()) return false;
    }
    if (take("e") || take("E")) {
      integral = false;
      if (!take("+")) take("-");
      if (!digits()) return false;
    }
    // Up to 19 characters an integer fits 64 bits; nlohmann reads anything longer as a double
    // and refuses it when that overflows, so it decides those itself.
    const std::string_view token = text_.substr(start, pos_ - start);
    return (integral && token.size() <= 19) || Json::accept(token);
  }

  bool hexUnit(unsigned& unit) {
    if (text_.size() - pos_ < 4) return false;
    unit = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text_[pos_++];
      const unsigned digit = isDigit(c)             ? c - '0'
                             : c >= 'a' && c <= 'f' ? c - 'a' + 10
                             : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                    : 16;
      if (digit == 16) return false;
      unit = unit << 4 | digit;
    }
    return true;
  }

  bool escape() {
    ++pos_;  // the backslash
    if (atEnd()) return false;
    const char c = text_[pos_++];
    if (std::string_view("\"\\/bfnrt").find(c) != std::string_view::npos) return true;
    unsigned unit;
    if (c != 'u' || !hexUnit(unit)) return false;
    if (unit >= 0xdc00 && unit <= 0xdfff) return false;  // a low surrogate on its own
    if (unit < 0xd800 || unit > 0xdbff) return true;
    return take("\\u") && hexUnit(unit) && unit >= 0xdc00 && unit <= 0xdfff;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

std::string decodeKey(std::string_view quoted) {
  if (quoted.find('\\') == std::string_view::npos)
    return std::string(quoted.substr(1, quoted.size() - 2));
  return Json::parse(quoted).get<std::string>();  // already checked, so this cannot throw
}

}  // namespace

std::optional<RawMembers> rawMembers(std::string_view text) {
  Scanner scan(text);
  if (!scan.skipByteOrderMark()) return std::nullopt;
  scan.skipSpace();
  if (!scan.take("{")) return std::nullopt;
  RawMembers members;
  scan.skipSpace();
  if (!scan.take("}")) {
    do {
      scan.skipSpace();
      const std::size_t keyStart = scan.pos();
      if (!scan.string()) return std::nullopt;
      const std::string_view key = text.substr(keyStart, scan.pos() - keyStart);
      scan.skipSpace();
      if (!scan.take(":")) return std::nullopt;
      scan.skipSpace();
      const std::size_t valueStart = scan.pos();
      if (!scan.value()) return std::nullopt;
      members.emplace_back(decodeKey(key), text.substr(valueStart, scan.pos() - valueStart));
      scan.skipSpace();
    } while (scan.take(","));
    if (!scan.take("}")) return std::nullopt;
  }
  // nlohmann's reader takes a NUL byte for the end of the input, whatever follows it.
  scan.skipSpace();
  if (!scan.atEnd() && text[scan.pos()] != '\0') return std::nullopt;
  return members;
}

std::optional<std::string> decodeString(std::string_view token) {
  Scanner scan(token);
  if (!scan.string() || !scan.atEnd()) return std::nullopt;  // also checks escapes and UTF-8
  const std::string_view body = token.substr(1, token.size() - 2);
  std::string out;
  out.reserve(body.size());
  std::size_t pos = 0;
  while (true) {
    const std::size_t slash = body.find('\\', pos);
    out.append(body.substr(pos, slash - pos));
    if (slash == std::string_view::npos) return out;
    const char c = body[slash + 1];
    pos = slash + 2;
    switch (c) {
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        // \uXXXX, possibly a surrogate pair; the scanner has checked the form already.
        std::size_t end = pos + 4;
        if (body.substr(end, 2) == "\\u") end += 6;
        const std::string quoted = "\"" + std::string(body.substr(slash, end - slash)) + "\"";
        out += Json::parse(quoted).get<std::string>();
        pos = end;
        break;
      }
      default:
        out += c;  // quote, backslash, slash
    }
  }
}

}  // namespace tarnu::core
