#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace tarnu::core {

// SHA-256 fed piece by piece, so that a large file is hashed without holding it in memory.
class Sha256 {
 public:
  Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  ~Sha256();

  void update(std::span<const std::uint8_t> data);
  void update(std::string_view data);
  // The digest as 64 lower-case hex digits; the object is used up.
  std::string hexDigest();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tarnu::core
