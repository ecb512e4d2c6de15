#pragma once

#include <functional>
#include <string>
#include <vector>

struct sockaddr;

#include "core/context.h"
#include "core/error.h"

namespace tarnu::protocol {

// A relay's address as its URL gives it: ws:// or wss:// (also http:// and https://), the port
// by the scheme when the URL names none.
struct Url {
  bool secure = false;
  std::string host;  // without the brackets of an IPv6 address
  std::string port;
  std::string target;
};

core::Result<Url> parseUrl(const std::string& text);

// Host name to IP address texts. May block: resolve runs it on a thread of its own.
using Resolver = std::function<core::Result<std::vector<std::string>>(const std::string& host)>;

// An IPv4 or IPv6 address as text; empty for any other family.
std::string addressText(const sockaddr* address);

// The system's resolver (getaddrinfo), every address of the host.
core::Result<std::vector<std::string>> systemResolve(const std::string& host);

// Name resolution cannot be interrupted, so it runs on a thread of its own that owns nothing of
// the caller: when ctx ends first, the call returns ctx's error and leaves the answer unused.
// The system's resolver when `custom` is empty.
core::Result<std::vector<std::string>> resolve(const core::ContextPtr& ctx, const std::string& host,
                                               const Resolver& custom = {});

}  // namespace tarnu::protocol
