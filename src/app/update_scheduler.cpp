// When the update client runs: once before the first connection, then every six hours, never
// while a supporter is connected or a question is open.
#include "app/update_scheduler.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <thread>

#include "app/app.h"
#include "version/version.h"

namespace tarnu::app {

namespace {

constexpr const char* kPhaseActive = "active";

// Deletes the downloaded archive on every way out of an attempt.
class RemoveFile {
 public:
  explicit RemoveFile(std::string path) : path_(std::move(path)) {}
  RemoveFile(const RemoveFile&) = delete;
  RemoveFile& operator=(const RemoveFile&) = delete;
  ~RemoveFile() {
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }

 private:
  std::string path_;
};

}  // namespace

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

bool App::busy() {
  std::lock_guard lock(mu_);
  return state_.phase == kPhaseActive || question_ != nullptr;
}

void App::log(const std::string& line) {
  if (deps_.log) {
    deps_.log(line);
  } else {
    logLine(line);
  }
}

bool App::tryUpdate(std::chrono::milliseconds limit) {
  if (updatesDisabled() || !deps_.updater) return false;
  update::Client& client = *deps_.updater;
  const UpdateTimings& timings = deps_.updateTimings;
  core::ContextPtr appCtx = context();
  const std::string relay = relayURL();

  auto checkCtx = core::Context::withTimeout(appCtx, limit);
  auto checked = client.check(checkCtx, relay, kUpdateProduct, version::kVersion);
  if (!checked) {
    log("update check: " + checked.error().message);
    return false;
  }
  if (!checked->newer) return false;
  // Nobody is interrupted: the next periodic attempt tries again.
  if (busy()) return false;

  const std::string& offered = checked->manifest.version;
  deps_.shell->emit("updating", offered);
  auto downloadCtx = core::Context::withTimeout(appCtx, timings.downloadLimit);
  auto archive = client.download(downloadCtx, relay, checked->manifest, kUpdateProduct);
  if (!archive) {
    log("update download: " + archive.error().message);
    deps_.shell->emit("updating", "");
    return false;
  }
  {
    RemoveFile removeArchive(*archive);  // gone before the program quits, whatever happens
    // A supporter who connected or a question that opened during the download wins.
    if (busy()) {
      deps_.shell->emit("updating", "");
      return false;
    }
    if (auto installed = client.install(*archive); !installed) {
      log("update install: " + installed.error().message);
      deps_.shell->emit("updating", "");
      return false;
    }
  }
  log("updated to " + offered + ", relaunching");
  End();
  std::this_thread::sleep_for(timings.relaunchPause);
  (void)client.relaunch();
  deps_.shell->quit();
  return true;
}

void App::updateLoop() {
  core::ContextPtr appCtx = context();
  auto next = core::Context::Clock::now() + deps_.updateTimings.interval;
  // A tick that falls due while an attempt runs is dropped, as a ticker does.
  while (!appCtx->done()) {
    auto wait = next - core::Context::Clock::now();
    if (appCtx->waitFor(wait)) return;
    if (tryUpdate(deps_.updateTimings.periodicLimit)) return;
    auto now = core::Context::Clock::now();
    while (next <= now) next += deps_.updateTimings.interval;
  }
}

void App::startupTask() {
  if (tryUpdate(deps_.updateTimings.startupLimit)) return;
  Connect();
  updateLoop();
}

}  // namespace tarnu::app
