#include "core/json.h"

#include <cstdio>
#include <cstring>

#include "core/encoding.h"

namespace tarnu::core {

namespace {

std::string nlohmannDump(const Json& value, int indent) {
  return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

// nlohmann's serializer runs every byte of a string through a UTF-8 decoder, which is slow on
// megabyte texts. The compact writer below copies runs that need no escape in bulk and leaves
// only invalid UTF-8 and non-string values to nlohmann, so that its output stays the same.

// Printable ASCII other than the quote and the backslash.
constexpr bool plainByte(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

// Sixteen bytes for GCC's and Clang's vector extensions (SSE2 or NEON). As signed chars, the
// bytes of multi-byte characters are negative, so one comparison finds them with the controls.
using Bytes16 = signed char __attribute__((vector_size(16)));

// The length of the plain run at the start of text; 32 bytes are checked at a time.
std::size_t plainLength(std::string_view text) {
  std::size_t i = 0;
  for (Bytes16 a, b; i + 32 <= text.size(); i += 32) {
    std::memcpy(&a, text.data() + i, 16);
    std::memcpy(&b, text.data() + i + 16, 16);
    const Bytes16 special =
        (a < 0x20) | (a == '"') | (a == '\\') | (b < 0x20) | (b == '"') | (b == '\\');
    std::uint64_t halves[2];
    std::memcpy(halves, &special, 16);
    if ((halves[0] | halves[1]) != 0) break;
  }
  while (i < text.size() && plainByte(text[i])) ++i;
  return i;
}

// Where the writer puts its text: only counted first, so that the string grows once.
struct Measure {
  std::size_t size = 0;
  void put(char) { ++size; }
  void put(std::string_view text) { size += text.size(); }
};

struct Write {
  std::string& out;
  void put(char c) { out += c; }
  void put(std::string_view text) { out.append(text); }
};

template <class Sink>
void putEscaped(Sink& sink, unsigned char c) {
  switch (c) {
    case '"':
      sink.put("\\\"");
      break;
    case '\\':
      sink.put("\\\\");
      break;
    case '\b':
      sink.put("\\b");
      break;
    case '\f':
      sink.put("\\f");
      break;
    case '\n':
      sink.put("\\n");
      break;
    case '\r':
      sink.put("\\r");
      break;
    case '\t':
      sink.put("\\t");
      break;
    default: {
      char code[7];
      std::snprintf(code, sizeof code, "\\u%04x", c);
      sink.put(std::string_view(code, 6));
    }
  }
}

// Splitting at ASCII bytes is safe: nlohmann ends an unfinished character with U+FFFD there and
// then reads the ASCII byte afresh, just as it does at the end of a string.
template <class Sink>
void putString(Sink& sink, std::string_view text) {
  sink.put('"');
  while (!text.empty()) {
    const std::size_t plain = plainLength(text);
    sink.put(text.substr(0, plain));
    text.remove_prefix(plain);
    if (text.empty()) break;
    const auto c = static_cast<unsigned char>(text[0]);
    if (c < 0x80) {
      putEscaped(sink, c);
      text.remove_prefix(1);
      continue;
    }
    std::size_t wide = 1;
    while (wide < text.size() && static_cast<unsigned char>(text[wide]) >= 0x80) ++wide;
    const std::string_view run = text.substr(0, wide);
    if (validUtf8(run)) {
      sink.put(run);
    } else {
      const std::string replaced = nlohmannDump(Json(std::string(run)), -1);
      sink.put(std::string_view(replaced).substr(1, replaced.size() - 2));
    }
    text.remove_prefix(wide);
  }
  sink.put('"');
}

template <class Sink>
void putCompact(Sink& sink, const Json& value) {
  switch (value.type()) {
    case Json::value_t::object: {
      sink.put('{');
      bool first = true;
      for (const auto& [key, member] : value.items()) {
        if (!first) sink.put(',');
        first = false;
        putString(sink, key);
        sink.put(':');
        putCompact(sink, member);
      }
      sink.put('}');
      break;
    }
    case Json::value_t::array: {
      sink.put('[');
      bool first = true;
      for (const Json& element : value) {
        if (!first) sink.put(',');
        first = false;
        putCompact(sink, element);
      }
      sink.put(']');
      break;
    }
    case Json::value_t::string:
      putString(sink, value.get_ref<const std::string&>());
      break;
    default:
      sink.put(nlohmannDump(value, -1));
  }
}

}  // namespace

std::string dump(const Json& value, int indent) {
  if (indent >= 0) return nlohmannDump(value, indent);
  std::string out;
  out.reserve(dumpSize(value));
  appendDump(out, value);
  return out;
}

void appendDump(std::string& out, const Json& value) {
  Write write{out};
  putCompact(write, value);
}

std::size_t dumpSize(const Json& value) {
  Measure measure;
  putCompact(measure, value);
  return measure.size;
}

Result<Json> parse(std::string_view text) {
  Json value = Json::parse(text, nullptr, false);
  if (value.is_discarded()) return fail("invalid JSON");
  return value;
}

namespace {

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

void putNonEmpty(Json& obj, const char* key, const std::string& value) {
  if (!value.empty()) obj[key] = value;
}

void putTrue(Json& obj, const char* key, bool value) {
  if (value) obj[key] = true;
}

void putNonZero(Json& obj, const char* key, std::int64_t value) {
  if (value != 0) obj[key] = value;
}

void putNonZero(Json& obj, const char* key, std::uint64_t value) {
  if (value != 0) obj[key] = value;
}

void putNonEmpty(Json& obj, const char* key, const StringMap& value) {
  if (!value.empty()) obj[key] = value;
}

JsonReader::JsonReader(const Json& obj) : obj_(obj), ok_(obj.is_object()) {}

const Json* JsonReader::find(const char* key) {
  if (!ok_) return nullptr;
  auto it = obj_.find(key);
  if (it == obj_.end() || it->is_null()) return nullptr;
  return &*it;
}

JsonReader& JsonReader::str(const char* key, std::string& out) {
  if (const Json* v = find(key)) {
    if (v->is_string()) {
      out = v->get<std::string>();
    } else {
      ok_ = false;
    }
  }
  return *this;
}

JsonReader& JsonReader::boolean(const char* key, bool& out) {
  if (const Json* v = find(key)) {
    if (v->is_boolean()) {
      out = v->get<bool>();
    } else {
      ok_ = false;
    }
  }
  return *this;
}

JsonReader& JsonReader::i64(const char* key, std::int64_t& out) {
  if (const Json* v = find(key)) {
    if (v->is_number_integer() &&
        !(v->is_number_unsigned() && v->get<std::uint64_t>() > INT64_MAX)) {
      out = v->get<std::int64_t>();
    } else {
      ok_ = false;
    }
  }
  return *this;
}

JsonReader& JsonReader::u64(const char* key, std::uint64_t& out) {
  if (const Json* v = find(key)) {
    if (v->is_number_unsigned()) {
      out = v->get<std::uint64_t>();
    } else {
      ok_ = false;
    }
  }
  return *this;
}

JsonReader& JsonReader::time(const char* key, Timestamp& out) {
  if (const Json* v = find(key)) {
    auto parsed = v->is_string() ? Timestamp::parse(v->get<std::string>())
                                 : Result<Timestamp>(fail("not a time"));
    if (parsed) {
      out = *parsed;
    } else {
      ok_ = false;
    }
  }
  return *this;
}

JsonReader& JsonReader::stringMap(const char* key, StringMap& out) {
  if (const Json* v = find(key)) {
    if (!v->is_object()) {
      ok_ = false;
      return *this;
    }
    StringMap map;
    for (auto it = v->begin(); it != v->end(); ++it) {
      if (it->is_string()) {
        map[it.key()] = it->get<std::string>();
      } else if (!it->is_null()) {
        ok_ = false;
        return *this;
      }
    }
    out = std::move(map);
  }
  return *this;
}

JsonReader& JsonReader::stringMembers(const char* key, StringMap& out) {
  if (const Json* v = find(key)) {
    if (!v->is_object()) {
      ok_ = false;
      return *this;
    }
    StringMap map;
    for (auto it = v->begin(); it != v->end(); ++it) {
      if (it->is_string()) map[it.key()] = it->get<std::string>();
    }
    out = std::move(map);
  }
  return *this;
}

const Json* JsonReader::object(const char* key) {
  const Json* v = find(key);
  if (v && !v->is_object()) {
    ok_ = false;
    return nullptr;
  }
  return v;
}

}  // namespace tarnu::core
