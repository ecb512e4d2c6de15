// The reboot tool: keep the consent for 15 minutes, arrange a start at the next login, restart.
#include "agentcore/reboot.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "agentcore/tool_call.h"
#include "core/files.h"

namespace tarnu::agentcore {

namespace {

constexpr unsigned kEntryDirMode = 0755;
constexpr unsigned kEntryMode = 0644;
constexpr const char* kTextNotSaved = "cannot save the session for the restart: ";
constexpr const char* kTextNoAnswer = "the configuration folder does not answer";

std::string currentDir() {
  char buf[4096];
  return ::getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
}

// The working folder at start, before anything could change it.
const std::string kStartDir = currentDir();

core::Result<> makeDirs(const std::string& path, unsigned mode) {
  for (std::size_t pos = path.find('/', 1);; pos = path.find('/', pos + 1)) {
    std::string partial = path.substr(0, pos);
    if (::mkdir(partial.c_str(), mode) != 0 && errno != EEXIST) {
      return core::fail("mkdir " + partial + ": " + std::strerror(errno));
    }
    if (pos == std::string::npos) break;
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return core::fail("mkdir " + path + ": not a directory");
  }
  return {};
}

bool dryRun() {
  const char* value = std::getenv("TARNU_REBOOT_DRYRUN");
  return value && *value;
}

}  // namespace

std::string absoluteExecutable(const std::string& path, const std::string& startDir) {
  if (path.empty() || path.front() == '/') return path;
  std::string relative = path.starts_with("./") ? path.substr(2) : path;
  return startDir + "/" + relative;
}

core::Result<std::string> arrangeAutostart(const platform::DesktopActions& actions,
                                           const platform::System& system) {
  std::string executable = system.executablePath();
  if (executable.empty()) return core::fail("cannot find executable path");
  executable = absoluteExecutable(executable, kStartDir);
  auto path = actions.resumeEntryPath(system);
  if (!path) return std::unexpected(path.error());
  if (auto made = makeDirs(path->substr(0, path->rfind('/')), kEntryDirMode); !made) {
    return std::unexpected(made.error());
  }
  if (auto written =
          core::writeFileAtomic(*path, actions.resumeEntry(executable, *path), kEntryMode);
      !written) {
    return std::unexpected(written.error());
  }
  return kAutostartMethod;
}

void ClearAutostart(const platform::DesktopActions& actions, const platform::System& system) {
  if (auto path = actions.resumeEntryPath(system)) (void)::unlink(path->c_str());
}

void rebootSystem(platform::DesktopActions& actions) {
  actions.requestRestart(core::Context::background());
}

namespace {

ToolResult reboot(ToolHost& host, const ToolCall& call) {
  if (!host.keepConsentForRestart(call.access)) return toolError(kNotGranted);
  // Resuming after the restart needs the record on disk.
  auto saved = host.flushIdentity();
  if (!saved) return toolError(kTextNotSaved + saved.error().message);
  if (!*saved) return toolError(std::string(kTextNotSaved) + kTextNoAnswer);
  auto method = arrangeAutostart(*host.actions(), *host.system());
  if (!method) return toolError(method.error().message);
  call.report("startet den Computer neu",
              "Die Verbindung wird danach automatisch wiederhergestellt");
  host.tellRestarting(call.ctx);
  if (dryRun()) return toolOk("dry-run: würde jetzt neu starten (" + *method + ")");
  // Not tied to the session: the restart goes ahead also when the connection ends first.
  std::thread([actions = host.actions(), delay = host.timings().rebootDelay] {
    std::this_thread::sleep_for(delay);
    rebootSystem(*actions);
  }).detach();
  return toolOk("Neustart in wenigen Sekunden. Wiederverbinden über: " + *method);
}

}  // namespace

std::span<const ToolRow> rebootTools() {
  static constexpr ToolRow kRows[] = {
      {"reboot", nullptr, Deadline::kNone, false, reboot},
  };
  return kRows;
}

core::Timestamp renewedConsent(core::Timestamp now, std::chrono::milliseconds window,
                               core::Timestamp storedUntil, core::Timestamp rebootUntil) {
  auto renewed = now + window;
  if (rebootUntil.isZero() || storedUntil.before(rebootUntil)) return renewed;
  return renewed.before(rebootUntil) ? rebootUntil : renewed;
}

}  // namespace tarnu::agentcore
