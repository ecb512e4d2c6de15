// When the update client runs: once before the first connection, then every six hours, never
// while a supporter is connected or a question is open.
#include "app/update_scheduler.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "version/version.h"

namespace tarnu::app {

bool updatesDisabled() {
  const char* off = std::getenv("TARNU_NO_UPDATE");
  return off && *off;
}

void logLine(const std::string& line) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  std::fprintf(stderr, "%s %s\n", stamp, line.c_str());
}

namespace {

void logTo(const UpdateHost& host, const std::string& line) {
  host.log ? host.log(line) : logLine(line);
}

}  // namespace

void forgetPrevious(const UpdateHost& host) {
  if (!host.updater) return;
  if (auto forgot = host.updater->forgetPrevious(); !forgot) {
    logTo(host, "update cleanup: " + forgot.error().message);
  }
}

bool leftToPackageManager(const UpdateHost& host) {
  if (updatesDisabled() || !host.updater || !host.updater->updatedByPackageManager()) return false;
  logTo(host, kPackageManagerUpdates);
  return true;
}

bool tryUpdate(const core::ContextPtr& appCtx, const UpdateHost& host,
               std::chrono::milliseconds limit) {
  if (updatesDisabled() || !host.updater) return false;
  update::Client& client = *host.updater;
  const UpdateTimings& timings = host.timings;
  const std::string& relay = host.relay;
  auto log = [&](const std::string& line) { logTo(host, line); };

  auto checkCtx = core::Context::withTimeout(appCtx, limit);
  auto checked = client.check(checkCtx, relay, kUpdateProduct, version::kVersion);
  if (!checked) {
    log("update check: " + checked.error().message);
    return false;
  }
  if (!checked->newer) return false;
  // Nobody is interrupted: the next periodic attempt tries again.
  if (host.busy()) return false;

  const std::string& offered = checked->manifest.version;
  host.shell->emit("updating", offered);
  auto downloadCtx = core::Context::withTimeout(appCtx, timings.downloadLimit);
  auto archive = client.download(downloadCtx, relay, checked->manifest, kUpdateProduct);
  if (!archive) {
    log("update download: " + archive.error().message);
    host.shell->emit("updating", "");
    return false;
  }
  {
    update::Archive downloaded = std::move(*archive);  // gone before the program quits

    // A supporter who connected or a question that opened during the download wins.
    if (host.busy()) {
      host.shell->emit("updating", "");
      return false;
    }
    // Installing raises the installation's floor to this manifest, together with the swap.
    if (auto installed = client.install(downloaded, checked->manifest); !installed) {
      log("update install: " + installed.error().message);
      host.shell->emit("updating", "");
      return false;
    }
  }
  log("updated to " + offered + ", relaunching");
  host.end();
  std::this_thread::sleep_for(timings.relaunchPause);
  if (auto relaunched = client.relaunch(); !relaunched) {
    // Quitting now would leave no agent. The running program is the replaced one, so the
    // installation becomes that one again, and the next attempt starts over.
    log("update relaunch: " + relaunched.error().message);
    if (auto restored = client.restore(); !restored) {
      log("update restore: " + restored.error().message);
    }
    host.shell->emit("updating", "");
    host.resume();
    return false;
  }
  host.shell->quit();
  return true;
}

void updateLoop(const core::ContextPtr& appCtx, const UpdateHost& host) {
  auto next = core::Context::Clock::now() + host.timings.interval;
  // A tick that falls due while an attempt runs is dropped, as a ticker does.
  while (!appCtx->done()) {
    auto wait = next - core::Context::Clock::now();
    if (appCtx->waitFor(wait)) return;
    if (tryUpdate(appCtx, host, host.timings.periodicLimit)) return;
    auto now = core::Context::Clock::now();
    while (next <= now) next += host.timings.interval;
  }
}

}  // namespace tarnu::app
