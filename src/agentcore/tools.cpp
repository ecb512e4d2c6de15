#include "agentcore/tools.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <thread>
#include <vector>

#include "agentcore/file_access.h"
#include "agentcore/tool_call.h"
#include "core/encoding.h"
#include "core/error.h"
#include "core/files.h"
#include "core/process.h"
#include "core/time.h"
#include "protocol/message.h"
#include "version/version.h"

namespace tarnu::agentcore {
namespace {

using core::cleanPath;
using core::fsError;
using FileDescriptor = core::UniqueFd;

std::string joinPath(const std::string& dir, const std::string& name) {
  return cleanPath(dir + "/" + name);
}

// The folder's entry names in byte order, without "." and "..".
core::Result<std::vector<std::string>> readDirNames(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return core::fail(fsError("open", path, errno));
  std::vector<std::string> names;
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (!entry) break;
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const int err = errno;
  ::closedir(dir);
  if (err != 0) return core::fail(fsError("readdirent", path, err));
  std::sort(names.begin(), names.end());
  return names;
}

// Local time to the minute, as in 2024-03-05 09:07.
std::string localMinute(std::time_t when) {
  std::tm tm{};
  ::localtime_r(&when, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
  return buf;
}

std::string entryLine(char kind, long long size, std::time_t modified, const std::string& path) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%c %10lld ", kind, size);
  return buf + localMinute(modified) + " " + path + "\n";
}

// A decimal integer from 1 to kMaxLogMinutes; kDefaultLogMinutes without one.
std::optional<int> parseMinutes(std::string_view text) {
  if (text.empty()) return kDefaultLogMinutes;
  auto value = parseNumber(text);
  if (!value || *value < 1 || *value > kMaxLogMinutes) return std::nullopt;
  return static_cast<int>(*value);
}

// True when the data is not UTF-8 text, allowing a character cut by the end of the read.
bool looksBinary(std::string_view data) {
  if (core::validUtf8(data)) return false;
  return data.size() > 4 && !core::validUtf8(data.substr(0, data.size() - 4));
}

}  // namespace

ToolResult diagnosticReply(ToolResult result) {
  result.output = protocol::Truncate(result.output, kDiagnosticOutputLimit);
  return result;
}

ToolResult shell(const core::ContextPtr& ctx, const std::string& command, std::size_t outputCap) {
  core::ProcessOptions options;
  options.outputCap = outputCap;
  options.killLeftovers = true;
  auto result = core::runProcess(ctx, {"/bin/sh", "-c", command}, options);
  if (ctx->deadlineExceeded()) return toolError("timeout", std::move(result.output));
  // Killed with the connection: the exit code -1 below tells it, not an error.
  if (result.error && !result.contextEnded) {
    return {std::move(result.output), std::move(result.error)};
  }
  if (result.exitStatus != 0) {
    result.output += "\n[exit code " + std::to_string(result.exitStatus) + "]";
  }
  return toolOk(std::move(result.output));
}

ToolResult systemInfo(const core::ContextPtr& ctx, platform::DesktopActions& actions,
                      const platform::System& system) {
  std::string header = "hostname: " + system.hostName() + "\nos: " + version::kOS +
                       "\narch: " + version::kArch +
                       "\ncpus: " + std::to_string(std::thread::hardware_concurrency()) +
                       "\nagent: " + version::kVersion +
                       "\ntime: " + core::Timestamp::now().rfc3339Seconds() + "\n\n";
  auto report = shell(ctx, actions.systemInfoCommand());
  return {header + report.output, std::move(report.error)};
}

namespace {

// The blocking part of read_file, on its helper thread.
ToolResult readFileNow(const std::string& path) {
  // Without O_NONBLOCK a FIFO would hold the open until some writer appears.
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (file.get() < 0) return toolError(fsError("open", path, errno));
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return toolError(fsError("stat", path, errno));
  if (S_ISDIR(info.st_mode)) return toolError("is a directory; use list_dir");

  std::string data(kReadFileLimit, '\0');
  ssize_t n;
  do {
    n = ::read(file.get(), data.data(), data.size());
  } while (n < 0 && errno == EINTR);
  data.resize(n > 0 ? static_cast<std::size_t>(n) : 0);

  const auto size = static_cast<long long>(info.st_size);
  if (looksBinary(data)) {
    return toolError("binary file (" + std::to_string(size) + " bytes), not shown");
  }
  if (static_cast<long long>(data.size()) < size) {
    data += "\n...[gekürzt: zeige " + std::to_string(data.size()) + " von " + std::to_string(size) +
            " Bytes]";
  }
  return toolOk(std::move(data));
}

// The blocking part of list_dir, on its helper thread.
ToolResult listDirNow(const std::string& path) {
  auto names = readDirNames(path);
  if (!names) return toolError(names.error().message);

  std::string out;
  int counter = 0;
  for (const auto& name : *names) {
    if (counter == kListDirLimit) {
      out += "...[" + std::to_string(names->size() - kListDirLimit) + " weitere]\n";
      break;
    }
    ++counter;
    const std::string full = joinPath(path, name);
    struct stat info {};
    if (::lstat(full.c_str(), &info) != 0) continue;
    out += entryLine(S_ISDIR(info.st_mode) ? 'd' : 'f', static_cast<long long>(info.st_size),
                     info.st_mtime, full);
  }
  return toolOk(std::move(out));
}

std::string rootLines(const std::optional<std::string>& home,
                      const std::vector<std::string>& volumes) {
  std::vector<std::string> candidates;
  if (home) candidates.push_back(*home);
  candidates.emplace_back("/");
  for (const auto& folder : volumes) {
    auto names = readDirNames(folder);
    if (!names) continue;
    for (const auto& name : *names) candidates.push_back(joinPath(folder, name));
  }

  std::string out;
  for (const auto& candidate : candidates) {
    struct stat info {};
    if (::stat(candidate.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) continue;
    out += entryLine('d', 0, info.st_mtime, candidate);
  }
  return out;
}

}  // namespace

ToolResult readFile(const core::ContextPtr& ctx, const std::string& path) {
  if (path.empty()) return toolError("path required");
  return boundedFileCall(ctx, path, [path](const OpenedSignal&) { return readFileNow(path); });
}

ToolResult listDir(const core::ContextPtr& ctx, const std::string& path,
                   const platform::DesktopActions& actions, const platform::System& system) {
  if (path.empty()) {
    return boundedFileCall(ctx, "/",
                           [home = system.homeDir(), volumes = actions.volumeFolders()](
                               const OpenedSignal&) { return toolOk(rootLines(home, volumes)); });
  }
  return boundedFileCall(ctx, path, [path](const OpenedSignal&) { return listDirNow(path); });
}

std::string listRoots(const platform::DesktopActions& actions, const platform::System& system) {
  return rootLines(system.homeDir(), actions.volumeFolders());
}

ToolResult clipGet(const core::ContextPtr& ctx, platform::DesktopActions& actions) {
  auto read = actions.readClipboard(ctx);
  return {core::cutAtCharBoundary(read.text, kClipboardLimit), std::move(read.error)};
}

ToolResult clipSet(const core::ContextPtr& ctx, platform::DesktopActions& actions,
                   const std::string& text) {
  return {"ok", actions.writeClipboard(ctx, text)};
}

namespace {

ToolResult logs(ToolHost& host, const ToolCall& call) {
  auto minutes = parseMinutes(call.args.str("minutes"));
  if (!minutes) return toolError("minutes must be 1..1440");
  return diagnosticReply(shell(call.ctx, host.actions()->logsCommand(*minutes)));
}

ToolResult services(ToolHost& host, const ToolCall& call) {
  return diagnosticReply(shell(call.ctx, host.actions()->servicesCommand()));
}

ToolResult processes(ToolHost& host, const ToolCall& call) {
  return diagnosticReply(shell(call.ctx, host.actions()->processesCommand()));
}

ToolResult listDirTool(ToolHost& host, const ToolCall& call) {
  return diagnosticReply(listDir(call.ctx, call.args.str("path"), *host.actions(), *host.system()));
}

ToolResult readFileTool(ToolHost&, const ToolCall& call) {
  return diagnosticReply(readFile(call.ctx, call.args.str("path")));
}

ToolResult runCommand(ToolHost&, const ToolCall& call) {
  const std::string& command = call.args.str("command");
  if (blank(command)) return toolError("command required");
  return diagnosticReply(shell(call.ctx, command));
}

ToolResult systemInfoTool(ToolHost& host, const ToolCall& call) {
  return diagnosticReply(systemInfo(call.ctx, *host.actions(), *host.system()));
}

}  // namespace

std::span<const ToolRow> diagnosticTools() {
  using enum Deadline;
  static constexpr ToolRow kRows[] = {
      {"logs", "liest Fehlerprotokolle", kTool, true, logs},
      {"list_dir", "öffnet Ordner", kTool, true, listDirTool},
      {"services", "liest Dienste", kTool, true, services},
      {"processes", "liest laufende Programme", kTool, true, processes},
      {"read_file", "liest Datei", kTool, true, readFileTool},
      {"run_command", "führt Befehl aus", kTool, true, runCommand},
      {"system_info", "liest Systeminformationen", kTool, true, systemInfoTool},
  };
  return kRows;
}

}  // namespace tarnu::agentcore
