#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/time.h"

namespace tarnu::core {

// Keys keep the order in which a record declares its fields.
using Json = nlohmann::ordered_json;
using StringMap = std::map<std::string, std::string>;

// Compact (or indented) text; invalid UTF-8 in strings becomes U+FFFD.
std::string dump(const Json& value, int indent = -1);
// The compact text of dump() appended to `out`, and its length found beforehand, so that a
// caller building a larger text around it can reserve the whole at once.
void appendDump(std::string& out, const Json& value);
std::size_t dumpSize(const Json& value);
Result<Json> parse(std::string_view text);

// The members of the JSON object in `text`, each key decoded and each value as the raw text it
// has there, read without building a tree; nullopt when parse() would refuse the text or it
// holds no object. A repeated key appears again, so that the last one counts for a reader
// that goes through the members in order, as it does for parse().
using RawMembers = std::vector<std::pair<std::string, std::string_view>>;
std::optional<RawMembers> rawMembers(std::string_view text);

// Writers for fields that are left out when empty, false or zero.
void putNonEmpty(Json& obj, const char* key, const std::string& value);
void putTrue(Json& obj, const char* key, bool value);
void putNonZero(Json& obj, const char* key, std::int64_t value);
void putNonZero(Json& obj, const char* key, std::uint64_t value);
void putNonEmpty(Json& obj, const char* key, const StringMap& value);

// A list is written as null when it holds nothing.
template <class T, class F>
Json listOrNull(const T& items, F&& toJson) {
  if (items.empty()) return nullptr;
  Json out = Json::array();
  for (const auto& item : items) out.push_back(toJson(item));
  return out;
}

// Reads fields of one JSON object the lenient way: unknown keys are ignored, a missing key or
// null leaves the field as it is, but a value of the wrong type makes the whole read fail.
class JsonReader {
 public:
  explicit JsonReader(const Json& obj);

  JsonReader& str(const char* key, std::string& out);
  JsonReader& boolean(const char* key, bool& out);
  JsonReader& i64(const char* key, std::int64_t& out);
  JsonReader& u64(const char* key, std::uint64_t& out);
  JsonReader& time(const char* key, Timestamp& out);
  // An object whose members are all strings (null members are skipped); anything else fails.
  JsonReader& stringMap(const char* key, StringMap& out);
  // The string members of the object at key; members of other types are left out, not failed.
  JsonReader& stringMembers(const char* key, StringMap& out);
  // The nested object at key, or null when absent.
  const Json* object(const char* key);

  bool ok() const { return ok_; }

 private:
  const Json* find(const char* key);
  const Json& obj_;
  bool ok_;
};

}  // namespace tarnu::core
