#pragma once

#include <expected>
#include <string>
#include <utility>

namespace tarnu::core {

// An error is its message, worded exactly as the system reports it.
struct Error {
  std::string message;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error{std::move(message)});
}

// %q formatting: the text in double quotes, with backslash escapes for quotes,
// backslashes and unprintable characters.
std::string quote(std::string_view text);

}  // namespace tarnu::core
