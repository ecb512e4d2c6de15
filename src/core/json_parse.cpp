// parse(): the tree built with a hash index of every open object's keys.
#include "core/json.h"

#include <cstdint>
#include <functional>
#include <vector>

namespace tarnu::core {

namespace {

// Builds the tree for Json::sax_parse. nlohmann's own builder finds each key of an ordered object
// by a linear search, so an object with n keys costs n² steps: an outside message of 4 MiB with
// half a million keys would hold a task for minutes. Here every open object keeps a hash index
// of its keys. A repeated key replaces the value in its first place, as nlohmann's builder does.
class OrderedBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  Json take() { return std::move(root_); }

  bool null() { return put(nullptr); }
  bool boolean(bool v) { return put(v); }
  bool number_integer(number_integer_t v) { return put(v); }
  bool number_unsigned(number_unsigned_t v) { return put(v); }
  bool number_float(number_float_t v, const string_t&) { return put(v); }
  bool string(string_t& v) { return put(std::move(v)); }
  bool binary(binary_t& v) { return put(Json::binary(std::move(v))); }

  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& k) {
    Open& top = open_.back();
    auto& members = *top.value->get_ptr<Members*>();
    members.Container::emplace_back(std::move(k), nullptr);
    const std::size_t at = top.keys.place(members);
    if (at != members.size() - 1) members.Container::pop_back();
    slot_ = &members.Container::operator[](at).second;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

 private:
  using Members = Json::object_t;

  // Positions of an object's members by key: a linear search while the object is small, then
  // an open-addressing table. A slot holds 32 bits of the key's hash beside the position, so a
  // new key is placed without touching the members at all.
  class KeyIndex {
   public:
    // The position of the first member with the key of the last one: an earlier one, or the
    // last itself when its key is new.
    std::size_t place(const Members& m) {
      const std::size_t last = m.size() - 1;
      if (slots_.empty()) {
        for (std::size_t i = 0; i < last; ++i) {
          if (key(m, i) == key(m, last)) return i;
        }
        if (m.size() >= kLinearLimit) {
          grow(kLinearLimit * 8);
          for (std::size_t i = 0; i <= last; ++i) probe(m, i, hashOf(m, i));
        }
        return last;
      }
      if (2 * (used_ + 1) > slots_.size()) grow(slots_.size() * 2);
      return probe(m, last, hashOf(m, last));
    }

   private:
    static constexpr std::size_t kLinearLimit = 8;
    static const std::string& key(const Members& m, std::size_t at) {
      return m.Container::operator[](at).first;
    }
    static std::uint32_t hashOf(const Members& m, std::size_t at) {
      return static_cast<std::uint32_t>(std::hash<std::string>()(key(m, at)));
    }
    // A bigger table with the same entries, placed again by their stored hashes.
    void grow(std::size_t size) {
      std::vector<std::uint64_t> old(size, 0);
      old.swap(slots_);
      const std::size_t mask = slots_.size() - 1;
      for (std::uint64_t slot : old) {
        if (slot == 0) continue;
        std::size_t h = (slot >> 32) & mask;
        while (slots_[h] != 0) h = (h + 1) & mask;
        slots_[h] = slot;
      }
    }
    std::size_t probe(const Members& m, std::size_t at, std::uint32_t hash) {
      const std::size_t mask = slots_.size() - 1;
      std::size_t h = hash & mask;
      for (; slots_[h] != 0; h = (h + 1) & mask) {
        const std::size_t other = (slots_[h] & 0xffffffff) - 1;
        if ((slots_[h] >> 32) == hash && key(m, other) == key(m, at)) return other;
      }
      slots_[h] = (std::uint64_t{hash} << 32) | (at + 1);
      ++used_;
      return at;
    }
    std::vector<std::uint64_t> slots_;  // hash << 32 | position + 1; 0 is free
    std::size_t used_ = 0;
  };

  struct Open {
    Json* value;
    KeyIndex keys;  // objects only
  };

  // Where the next value goes: the root, the slot of the last key, or the end of an array.
  Json* place() {
    if (open_.empty()) return &root_;
    Json* container = open_.back().value;
    if (container->is_array()) {
      container->get_ptr<Json::array_t*>()->emplace_back();
      return &container->back();
    }
    return slot_;
  }
  template <class V>
  bool put(V&& v) {
    *place() = Json(std::forward<V>(v));
    return true;
  }
  bool open(Json empty) {
    Json* at = place();
    *at = std::move(empty);
    open_.push_back(Open{at, {}});
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }

  Json root_;
  Json* slot_ = nullptr;
  std::vector<Open> open_;
};

}  // namespace

Result<Json> parse(std::string_view text) {
  OrderedBuilder builder;
  if (!Json::sax_parse(text, &builder)) return fail("invalid JSON");
  return builder.take();
}

}  // namespace tarnu::core
