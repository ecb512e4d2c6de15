#pragma once

#include <cstddef>
#include <string>

#include "agentcore/tool_result.h"
#include "core/context.h"
#include "platform/desktop_actions.h"
#include "platform/system.h"

namespace tarnu::agentcore {

// The diagnostic tools (their rows: diagnosticTools). They hold no state: each call starts from
// nothing, and each reply is cut at kDiagnosticOutputLimit.

inline constexpr std::size_t kDiagnosticOutputLimit = 65536;  // every diagnostic tool's reply
inline constexpr std::size_t kReadFileLimit = 65536;          // read_file: one read of this size
inline constexpr int kListDirLimit = 500;                     // list_dir: entries listed
inline constexpr std::size_t kClipboardLimit = 65536;         // clip_get: bytes of text returned
inline constexpr int kDefaultLogMinutes = 30;
inline constexpr int kMaxLogMinutes = 1440;

// The reply of a diagnostic tool: its output cut at kDiagnosticOutputLimit.
ToolResult diagnosticReply(ToolResult result);

// Runs one command line through /bin/sh bound to ctx, with its combined output. A failure status
// is not an error: it is appended as "\n[exit code N]". Past the deadline: "timeout". Of the output
// only the first outputCap + 1 bytes are kept, enough for the caller to see that it was cut.
ToolResult shell(const core::ContextPtr& ctx, const std::string& command,
                 std::size_t outputCap = kDiagnosticOutputLimit);

// A six-line header about the agent and the machine, then the platform's system report.
ToolResult systemInfo(const core::ContextPtr& ctx, platform::DesktopActions& actions,
                      const platform::System& system);

// The beginning of a text file; "timeout" when the file system does not answer within ctx.
ToolResult readFile(const core::ContextPtr& ctx, const std::string& path);

// One line per entry of a folder; without a path, the starting points of listRoots. Bounded by
// ctx like readFile.
ToolResult listDir(const core::ContextPtr& ctx, const std::string& path,
                   const platform::DesktopActions& actions, const platform::System& system);

// The home folder, "/" and the mounted volumes, as folder lines with size 0.
std::string listRoots(const platform::DesktopActions& actions, const platform::System& system);

// clip_get and clip_set without their activity lines, which the dispatcher reports.
ToolResult clipGet(const core::ContextPtr& ctx, platform::DesktopActions& actions);
ToolResult clipSet(const core::ContextPtr& ctx, platform::DesktopActions& actions,
                   const std::string& text);

}  // namespace tarnu::agentcore
