#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "agentcore/tool_result.h"
#include "core/context.h"
#include "platform/desktop_actions.h"

namespace tarnu::agentcore {

// The network_info tool (its row: networkTools): the interfaces with their addresses, the default
// route, the name servers and whether the relay the session connects to can be reached.

inline constexpr const char* kResolvConf = "/etc/resolv.conf";
// The relay's check (resolve, then connect) ends this long after it began at the latest.
inline constexpr std::chrono::seconds kRelayCheckLimit{5};

// The addresses of the "nameserver" lines of a resolv.conf text, in order.
std::vector<std::string> nameServers(std::string_view resolvConf);

// One line per interface that is up or has an address: its name, "up" or "down", and its
// addresses with their prefix lengths.
std::string interfaceLines();

// Whether the host of the relay URL resolves and its port takes a TCP connection, within ctx and
// kRelayCheckLimit: "HOST:PORT: resolves to A, B; answers", or what failed.
std::string relayReach(const core::ContextPtr& ctx, const std::string& relay);

// The whole report; the name servers from the file at resolvConf.
ToolResult networkInfo(const core::ContextPtr& ctx, platform::DesktopActions& actions,
                       const std::string& relay, const std::string& resolvConf = kResolvConf);

}  // namespace tarnu::agentcore
