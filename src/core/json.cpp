#include "core/json.h"

namespace tarnu::core {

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
