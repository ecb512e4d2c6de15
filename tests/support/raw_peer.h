#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace tarnu::testing {

// Runs fn on a detached thread, so a call that never returns fails the test instead of hanging it.
template <class F>
auto detachedTask(F fn) {
  using R = decltype(fn());
  auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
  auto result = task->get_future();
  std::thread([task] { (*task)(); }).detach();
  return result;
}

// A TCP listener on 127.0.0.1 that accepts only when asked; until then connections wait in its
// backlog with nobody answering them.
class RawListener {
 public:
  // receiveBuffer: the accepted connections' receive buffer, set before they are made, so that
  // the window they offer stays that small (0: the system's).
  explicit RawListener(int backlog = 16, int receiveBuffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receiveBuffer > 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, backlog);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  RawListener(const RawListener&) = delete;
  RawListener& operator=(const RawListener&) = delete;
  // Closing the listener resets the connections still waiting in its backlog.
  ~RawListener() { ::close(fd_); }

  std::uint16_t port() const { return port_; }
  std::string url(const char* scheme = "ws") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_);
  }
  // The next connection, or -1 when none comes within timeout.
  int accept(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return -1;
    return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// The server side of one WebSocket connection written by hand, so a test controls every byte and
// sees every frame the client sends.
class RawConnection {
 public:
  struct Frame {
    int opcode = 0;
    bool fin = false;
    std::string payload;
    // For a close frame.
    int closeCode() const {
      return payload.size() >= 2 ? (static_cast<unsigned char>(payload[0]) << 8) |
                                       static_cast<unsigned char>(payload[1])
                                 : 0;
    }
    std::string closeReason() const { return payload.size() > 2 ? payload.substr(2) : ""; }
  };
  static constexpr int kText = 1, kBinary = 2, kContinuation = 0, kClose = 8, kPing = 9;

  explicit RawConnection(int fd) : fd_(fd) {}
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;
  ~RawConnection() { ::close(fd_); }

  // Reads the upgrade request and accepts it.
  bool upgrade(std::chrono::milliseconds timeout) {
    std::string request;
    while (request.find("\r\n\r\n") == std::string::npos) {
      if (!fill(request, timeout)) return false;
    }
    rest_ = request.substr(request.find("\r\n\r\n") + 4);
    const std::string header = "sec-websocket-key:";
    std::string lower = request;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto at = lower.find(header);
    if (at == std::string::npos) return false;
    auto begin = request.find_first_not_of(' ', at + header.size());
    std::string key = request.substr(begin, request.find("\r\n", begin) - begin);
    std::string accept = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    ::SHA1(reinterpret_cast<const unsigned char*>(accept.data()), accept.size(), digest);
    unsigned char encoded[64] = {};
    ::EVP_EncodeBlock(encoded, digest, SHA_DIGEST_LENGTH);
    return send(
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        std::string(reinterpret_cast<char*>(encoded)) + "\r\n\r\n");
  }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Server frames are not masked.
  bool sendFrame(int opcode, std::string_view payload, bool fin = true) {
    std::string header(1, static_cast<char>((fin ? 0x80 : 0) | opcode));
    if (payload.size() < 126) {
      header += static_cast<char>(payload.size());
    } else if (payload.size() <= 0xFFFF) {
      header += static_cast<char>(126);
      header += static_cast<char>(payload.size() >> 8);
      header += static_cast<char>(payload.size() & 0xFF);
    } else {
      header += static_cast<char>(127);
      for (int shift = 56; shift >= 0; shift -= 8)
        header += static_cast<char>((payload.size() >> shift) & 0xFF);
    }
    return send(header) && send(payload);
  }
  bool sendClose(int code, std::string_view reason = {}) {
    std::string payload{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
    payload += reason;
    return sendFrame(kClose, payload);
  }
  void shutdownWrite() { ::shutdown(fd_, SHUT_WR); }

  // From now on reads at most `bytes` at a time, each after `pause`, like a peer behind a slow
  // link (with a small receive buffer, see RawListener, the client's writes move only this fast).
  void pace(std::size_t bytes, std::chrono::milliseconds pause) {
    paceBytes_ = bytes;
    pause_ = pause;
  }
  // Bytes read from the client since the upgrade.
  std::size_t received() const { return received_; }

  // Reads and drops everything until the client ends the connection: true for an orderly end,
  // false for a reset or when timeout passes.
  bool endsInOrder(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (::poll(&p, 1, 100) != 1) continue;
      char buf[65536];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n == 0) return true;
      if (n < 0) return false;
    }
    return false;
  }

  // The next frame from the client, or nothing when the connection ends or timeout passes.
  std::optional<Frame> readFrame(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    auto need = [&](std::size_t n) {
      while (rest_.size() < n) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !fill(rest_, left)) return false;
      }
      return true;
    };
    if (!need(2)) return std::nullopt;
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(rest_[i]); };
    Frame f;
    f.fin = byte(0) & 0x80;
    f.opcode = byte(0) & 0x0F;
    bool masked = byte(1) & 0x80;
    std::uint64_t len = byte(1) & 0x7F;
    std::size_t at = 2;
    if (len >= 126) {
      std::size_t extra = len == 126 ? 2 : 8;
      if (!need(at + extra)) return std::nullopt;
      len = 0;
      for (std::size_t i = 0; i < extra; ++i) len = (len << 8) | byte(at + i);
      at += extra;
    }
    unsigned char mask[4] = {};
    if (masked) {
      if (!need(at + 4)) return std::nullopt;
      for (int i = 0; i < 4; ++i) mask[i] = byte(at + i);
      at += 4;
    }
    if (!need(at + len)) return std::nullopt;
    f.payload = rest_.substr(at, len);
    for (std::size_t i = 0; i < f.payload.size(); ++i) f.payload[i] ^= mask[i % 4];
    rest_.erase(0, at + len);
    return f;
  }

 private:
  bool fill(std::string& into, std::chrono::milliseconds timeout) {
    if (pause_.count() > 0) std::this_thread::sleep_for(pause_);
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return false;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, std::min(sizeof buf, paceBytes_), 0);
    if (n <= 0) return false;
    into.append(buf, static_cast<std::size_t>(n));
    received_ += static_cast<std::size_t>(n);
    return true;
  }

  int fd_;
  std::string rest_;
  std::size_t paceBytes_ = 65536;
  std::chrono::milliseconds pause_{0};
  std::atomic<std::size_t> received_{0};
};

}  // namespace tarnu::testing
