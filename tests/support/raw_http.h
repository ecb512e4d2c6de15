#pragma once

// Plain HTTP/1.1 over a socket on 127.0.0.1, byte for byte, for tests of small servers: what a
// client sends and what comes back, headers included.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "core/files.h"

namespace tarnu::testing {

// Generous: how long a test waits for a server that should answer at once.
inline constexpr std::chrono::milliseconds kHttpWait{10'000};

// A connection to 127.0.0.1:port, or -1.
inline int connectTo(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Everything the peer sends until it closes, or nothing when it does not close in time.
inline std::optional<std::string> readToEnd(int fd) {
  std::string all;
  const auto deadline = std::chrono::steady_clock::now() + kHttpWait;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      return std::nullopt;
    }
    char buffer[4096];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return all;  // closed (or reset) by the server
    all.append(buffer, static_cast<std::size_t>(n));
  }
}

// The value of one header of a raw response, empty when it is missing.
inline std::string headerOf(const std::string& response, const std::string& name) {
  const auto at = response.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "";
  const auto start = at + name.size() + 4;
  return response.substr(start, response.find("\r\n", start) - start);
}

// The whole response to a GET of `path`, or nothing when the server does not answer in time.
inline std::optional<std::string> httpGet(std::uint16_t port, const std::string& path) {
  core::UniqueFd fd(connectTo(port));
  if (!fd.valid()) return std::nullopt;
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    return std::nullopt;
  }
  return readToEnd(fd.get());
}

}  // namespace tarnu::testing
