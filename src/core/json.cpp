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

// True when one of the eight bytes is not plain: a control character, a quote, a backslash or
// a byte of a multi-byte character.
bool anySpecial(std::uint64_t word) {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHighs = 0x8080808080808080;
  const auto anyZero = [](std::uint64_t w) { return (w - kOnes) & ~w & kHighs; };
  const std::uint64_t below20 = (word - kOnes * 0x20) & ~word & kHighs;
  return ((word & kHighs) | below20 | anyZero(word ^ (kOnes * '"')) |
          anyZero(word ^ (kOnes * '\\'))) != 0;
}

// The length of the plain run at the start of text.
std::size_t plainLength(std::string_view text) {
  std::size_t i = 0;
  for (std::uint64_t word; i + 8 <= text.size(); i += 8) {
    std::memcpy(&word, text.data() + i, 8);
    if (anySpecial(word)) break;
  }
  while (i < text.size() && plainByte(text[i])) ++i;
  return i;
}

void appendEscaped(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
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
    default: {
      char code[7];
      std::snprintf(code, sizeof code, "\\u%04x", c);
      out += code;
    }
  }
}

// Splitting at ASCII bytes is safe: nlohmann ends an unfinished character with U+FFFD there and
// then reads the ASCII byte afresh, just as it does at the end of a string.
void appendString(std::string& out, std::string_view text) {
  out += '"';
  while (!text.empty()) {
    const std::size_t plain = plainLength(text);
    out.append(text.substr(0, plain));
    text.remove_prefix(plain);
    if (text.empty()) break;
    const auto c = static_cast<unsigned char>(text[0]);
    if (c < 0x80) {
      appendEscaped(out, c);
      text.remove_prefix(1);
      continue;
    }
    std::size_t wide = 1;
    while (wide < text.size() && static_cast<unsigned char>(text[wide]) >= 0x80) ++wide;
    const std::string_view run = text.substr(0, wide);
    if (validUtf8(run)) {
      out.append(run);
    } else {
      const std::string replaced = nlohmannDump(Json(std::string(run)), -1);
      out.append(replaced, 1, replaced.size() - 2);
    }
    text.remove_prefix(wide);
  }
  out += '"';
}

void appendCompact(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, member] : value.items()) {
        if (!first) out += ',';
        first = false;
        appendString(out, key);
        out += ':';
        appendCompact(out, member);
      }
      out += '}';
      break;
    }
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const Json& element : value) {
        if (!first) out += ',';
        first = false;
        appendCompact(out, element);
      }
      out += ']';
      break;
    }
    case Json::value_t::string:
      appendString(out, value.get_ref<const std::string&>());
      break;
    default:
      out += nlohmannDump(value, -1);
  }
}

}  // namespace

std::string dump(const Json& value, int indent) {
  if (indent >= 0) return nlohmannDump(value, indent);
  std::string out;
  appendCompact(out, value);
  return out;
}

Result<Json> parse(std::string_view text) {
  Json value = Json::parse(text, nullptr, false);
  if (value.is_discarded()) return fail("invalid JSON");
  return value;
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

const Json* JsonReader::object(const char* key) {
  const Json* v = find(key);
  if (v && !v->is_object()) {
    ok_ = false;
    return nullptr;
  }
  return v;
}

}  // namespace tarnu::core
