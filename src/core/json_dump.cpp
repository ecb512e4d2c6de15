// The compact JSON writer behind dump().
#include "core/json.h"

#include <cstdio>

#include "core/encoding.h"
#include "core/json_plain.h"

namespace tarnu::core {

namespace {

using detail::plainLength;

std::string nlohmannDump(const Json& value, int indent) {
  return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

// nlohmann's serializer runs every byte of a string through a UTF-8 decoder, which is slow on
// megabyte texts. The compact writer below copies runs that need no escape in bulk and leaves
// only invalid UTF-8 and non-string values to nlohmann, so that its output stays the same.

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

}  // namespace tarnu::core
