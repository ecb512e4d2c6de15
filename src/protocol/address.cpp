#include "protocol/address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cctype>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>

namespace tarnu::protocol {

using core::ContextPtr;
using core::Result;

Result<Url> parseUrl(const std::string& text) {
  static const std::regex pattern(R"(^(wss?|https?)://(\[[^\]]+\]|[^/:?#]+)(?::(\d+))?([^#]*)$)",
                                  std::regex::icase);
  std::smatch m;
  if (!std::regex_match(text, m, pattern))
    return core::fail("invalid relay URL " + core::quote(text));
  Url url;
  std::string scheme = m[1].str();
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  url.secure = scheme == "wss" || scheme == "https";
  url.host = m[2].str();
  if (url.host.front() == '[') url.host = url.host.substr(1, url.host.size() - 2);
  url.port = m[3].matched ? m[3].str() : (url.secure ? "443" : "80");
  url.target = m[4].str().empty() ? "/" : m[4].str();
  return url;
}

std::string addressText(const sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address->sa_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text,
                sizeof text);
  } else if (address->sa_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text,
                sizeof text);
  }
  return text;
}

Result<std::vector<std::string>> systemResolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list); rc != 0)
    return core::fail("resolve " + core::quote(host) + ": " + ::gai_strerror(rc));
  std::vector<std::string> addresses;
  for (auto* ai = list; ai; ai = ai->ai_next) {
    if (auto text = addressText(ai->ai_addr); !text.empty()) addresses.push_back(std::move(text));
  }
  ::freeaddrinfo(list);
  return addresses;
}

Result<std::vector<std::string>> resolve(const ContextPtr& ctx, const std::string& host,
                                         const Resolver& custom) {
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Result<std::vector<std::string>>> answer;
  };
  auto shared = std::make_shared<Shared>();
  std::thread([shared, host, fn = custom ? custom : Resolver(systemResolve)] {
    auto answer = fn(host);
    std::lock_guard lock(shared->mu);
    shared->answer = std::move(answer);
    shared->cv.notify_all();
  }).detach();
  auto wake = ctx->onCancel([shared] {
    std::lock_guard lock(shared->mu);
    shared->cv.notify_all();
  });
  std::unique_lock lock(shared->mu);
  shared->cv.wait(lock, [&] { return shared->answer.has_value() || ctx->done(); });
  if (auto err = ctx->err()) return std::unexpected(*err);
  if (!*shared->answer) return std::unexpected(shared->answer->error());
  return std::move(*shared->answer);
}

}  // namespace tarnu::protocol
