#include "agentcore/network.h"

#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <map>
#include <sstream>

#include "agentcore/tool_call.h"
#include "core/files.h"
#include "protocol/address.h"

namespace tarnu::agentcore {

namespace {

// How often a connect in progress looks at its context.
constexpr auto kConnectSlice = std::chrono::milliseconds(50);

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : ", ") + item;
  return out;
}

// The number of leading one bits of a netmask.
int prefixLength(const sockaddr* mask) {
  if (!mask) return 0;
  const auto* bytes = mask->sa_family == AF_INET6
                          ? reinterpret_cast<const unsigned char*>(
                                &reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr)
                          : reinterpret_cast<const unsigned char*>(
                                &reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
  const int size = mask->sa_family == AF_INET6 ? 16 : 4;
  int bits = 0;
  for (int i = 0; i < size; ++i) bits += std::popcount(bytes[i]);
  return bits;
}

std::string routeLine(const core::ContextPtr& ctx, platform::DesktopActions& actions) {
  auto route = actions.defaultRoute(ctx);
  if (!route) return "default route: " + route.error().message;
  if (!*route) return "default route: none";
  if ((*route)->gateway.empty()) return "default route: on the link of " + (*route)->interface;
  return "default route: " + (*route)->gateway + " via " + (*route)->interface;
}

std::string nameServerLine(const std::string& resolvConf) {
  auto text = core::readWholeFile(resolvConf);
  if (!text) return "dns servers: " + text.error().message;
  auto servers = nameServers(*text);
  return "dns servers: " + (servers.empty() ? std::string("none") : joined(servers));
}

// Connects to address:port within ctx; the error when it does not answer.
std::optional<std::string> connectTo(const core::ContextPtr& ctx, const std::string& address,
                                     const std::string& port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(address.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return address + ": " + ::gai_strerror(rc);
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);
  core::UniqueFd socket(
      ::socket(found->ai_family, found->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!socket.valid()) return core::fsError("socket", address, errno);
  if (::connect(socket.get(), found->ai_addr, found->ai_addrlen) != 0 && errno != EINPROGRESS) {
    return core::fsError("connect", address, errno);
  }
  pollfd watch{socket.get(), POLLOUT, 0};
  while (true) {
    if (ctx->done()) return "connect " + address + ": " + ctx->err()->message;
    int ready = ::poll(&watch, 1, static_cast<int>(kConnectSlice.count()));
    if (ready < 0 && errno != EINTR) return core::fsError("poll", address, errno);
    if (ready > 0) break;
  }
  int err = 0;
  socklen_t size = sizeof err;
  ::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &err, &size);
  if (err != 0) return core::fsError("connect", address, err);
  return std::nullopt;
}

ToolResult networkInfoTool(ToolHost& host, const ToolCall& call) {
  return networkInfo(call.ctx, *host.actions(), host.relay());
}

}  // namespace

std::vector<std::string> nameServers(std::string_view resolvConf) {
  std::vector<std::string> servers;
  std::istringstream lines{std::string(resolvConf)};
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string key, address;
    if (words >> key >> address && key == "nameserver") servers.push_back(address);
  }
  return servers;
}

std::string interfaceLines() {
  ifaddrs* found = nullptr;
  if (::getifaddrs(&found) != 0) return "  " + core::fsError("getifaddrs", "", errno) + "\n";
  std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> list(found, &::freeifaddrs);
  struct Interface {
    bool up = false;
    std::vector<std::string> addresses;
  };
  std::vector<std::string> order;
  std::map<std::string, Interface> interfaces;
  for (const ifaddrs* entry = found; entry; entry = entry->ifa_next) {
    if (!interfaces.contains(entry->ifa_name)) order.emplace_back(entry->ifa_name);
    Interface& interface = interfaces[entry->ifa_name];
    interface.up = interface.up || (entry->ifa_flags & IFF_UP) != 0;
    if (!entry->ifa_addr) continue;
    if (auto text = protocol::addressText(entry->ifa_addr); !text.empty()) {
      interface.addresses.push_back(text + "/" + std::to_string(prefixLength(entry->ifa_netmask)));
    }
  }
  std::string out;
  for (const auto& name : order) {
    const Interface& interface = interfaces[name];
    out += "  " + name + (interface.up ? " (up)" : " (down)");
    out +=
        interface.addresses.empty() ? ": no address\n" : ": " + joined(interface.addresses) + "\n";
  }
  return out;
}

std::string relayReach(const core::ContextPtr& ctx, const std::string& relay) {
  auto url = protocol::parseUrl(relay);
  if (!url) return url.error().message;
  const std::string where = url->host + ":" + url->port;
  auto check = core::Context::withTimeout(ctx, kRelayCheckLimit);
  auto addresses = protocol::resolve(check, url->host);
  check->cancel();  // the connect gets its own time
  if (!addresses) return where + ": does not resolve: " + addresses.error().message;
  std::string line = where + ": resolves to " + joined(*addresses) + "; ";
  check = core::Context::withTimeout(ctx, kRelayCheckLimit);
  std::vector<std::string> failures;
  for (const auto& address : *addresses) {
    auto failed = connectTo(check, address, url->port);
    if (!failed) return line + "answers";
    failures.push_back(*failed);
    if (check->done()) break;
  }
  return line + "does not answer (" + joined(failures) + ")";
}

ToolResult networkInfo(const core::ContextPtr& ctx, platform::DesktopActions& actions,
                       const std::string& relay, const std::string& resolvConf) {
  return toolOk("interfaces:\n" + interfaceLines() + routeLine(ctx, actions) + "\n" +
                nameServerLine(resolvConf) + "\nrelay " + relayReach(ctx, relay) + "\n");
}

std::span<const ToolRow> networkTools() {
  static constexpr ToolRow kRows[] = {
      {"network_info", "liest Netzwerkeinstellungen", Deadline::kTool, true, networkInfoTool},
  };
  return kRows;
}

}  // namespace tarnu::agentcore
