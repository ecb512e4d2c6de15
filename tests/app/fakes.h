/*
 * Replaces the window, the session and the update client in tests of the controller. The fakes
 * note what they are asked to do under their own mutex and signal a condition variable, so a test
 * can wait for a call made on another thread instead of sleeping. The scripted session reports
 * through the UI it was built with and blocks in Run until it is stopped; the update client
 * answers through functions the test installs and may replace while the controller runs.
 */
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agentcore/session_control.h"
#include "app/shell.h"
#include "update/update.h"

namespace tarnu::app::testing {

// Records every shell call as one line of text: "size 360x204", "emit compact true".
class FakeShell final : public Shell {
 public:
  void emit(const std::string& name, const core::Json& payload) override {
    record("emit " + name + " " + core::dump(payload));
  }
  void setSize(int width, int height) override {
    record("size " + std::to_string(width) + "x" + std::to_string(height));
  }
  void setPosition(int x, int y) override {
    record("position " + std::to_string(x) + "," + std::to_string(y));
  }
  void setAlwaysOnTop(bool on) override { record(on ? "top true" : "top false"); }
  void show() override { record("show"); }
  void unminimise() override { record("unminimise"); }
  void minimise() override { record("minimise"); }
  // Leaves no record, so asking for the screens never shows in the call lists that tests compare.
  std::optional<std::vector<Screen>> screens() override {
    std::lock_guard lock(mu_);
    return screens_;
  }
  void setClipboardText(const std::string& text) override { record("clipboard " + text); }
  void quit() override { record("quit"); }

  // An empty optional makes screens() answer with nothing, as opposed to a list without entries.
  void setScreens(std::optional<std::vector<Screen>> screens) {
    std::lock_guard lock(mu_);
    screens_ = std::move(screens);
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Returns the calls so far and forgets them.
  std::vector<std::string> take() {
    std::lock_guard lock(mu_);
    // Taken and emptied under one lock: a call recorded meanwhile by another thread lands in this
    // result or in the next, and is not lost between them.
    return std::exchange(calls_, {});
  }
  // Waits for a call that starts with prefix; returns it, or nothing after the timeout.
  std::optional<std::string> waitFor(const std::string& prefix,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    std::optional<std::string> found;
    // The condition is tested before the first wait, so a call recorded earlier counts at once.
    // The oldest match wins; calls removed by take() can no longer match.
    cv_.wait_for(lock, timeout, [&] {
      for (const auto& c : calls_) {
        if (c.starts_with(prefix)) {
          found = c;
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  void record(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
  std::optional<std::vector<Screen>> screens_ =
      std::vector<Screen>{{.x = 0, .y = 0, .width = 1440, .height = 900, .current = true}};
};

// A session that runs until stopped or until its context ends; the test reports through its UI.
class ScriptedSession final : public agentcore::SessionControl {
 public:
  ScriptedSession(std::string relay, std::shared_ptr<agentcore::UI> ui)
      : relay(std::move(relay)), ui(std::move(ui)) {}

  core::Result<> Run(const core::ContextPtr& ctx) override {
    // Runs before running_ is set and without mu_ held. The UI may therefore call back into this
    // session, and once waitRunning() returns true these states have been delivered.
    for (const auto& st : reportOnRun) ui->OnState(st);
    {
      std::lock_guard lock(mu_);
      running_ = true;
      cv_.notify_all();
    }
    // Registered while mu_ is free, because Stop locks it. Being declared before lock, the
    // registration is also destroyed after it, so a cancel arriving at the end finds the mutex
    // released.
    auto registration = ctx->onCancel([this] { Stop(); });
    std::unique_lock lock(mu_);
    // Testing the count rather than waiting for a signal keeps a stop that came before Run: it
    // then returns straight away.
    cv_.wait(lock, [this] { return stops_ > 0; });
    running_ = false;
    returned_ = true;
    cv_.notify_all();
    return {};
  }
  void Stop() override {
    std::lock_guard lock(mu_);
    // Repeated stops add up, a cancelled context included, so a test that expects 1 also proves
    // that nobody stopped the session twice.
    ++stops_;
    cv_.notify_all();
  }
  // Counts as a stop; records the patience it was given.
  bool StopBeforeExit(std::chrono::milliseconds patience) override {
    {
      std::lock_guard lock(mu_);
      exitPatience_.push_back(patience);
    }
    // Outside the block above, since Stop takes the same non-recursive mutex.
    Stop();
    return true;
  }
  core::Result<> SendChat(const std::string& text) override {
    std::lock_guard lock(mu_);
    // Noted before the error is looked at, so a refused text is listed too.
    chats_.push_back(text);
    if (!chatError.empty()) return core::fail(chatError);
    return {};
  }

  bool waitRunning() {
    return waitUntil([this] { return running_; });
  }
  bool waitReturned() {
    return waitUntil([this] { return returned_; });
  }
  int stops() {
    std::lock_guard lock(mu_);
    return stops_;
  }
  std::vector<std::string> chats() {
    std::lock_guard lock(mu_);
    return chats_;
  }
  std::vector<std::chrono::milliseconds> exitPatience() {
    std::lock_guard lock(mu_);
    return exitPatience_;
  }

  const std::string relay;
  const std::shared_ptr<agentcore::UI> ui;
  // Reported by Run as it starts; set before Run is called.
  std::vector<agentcore::State> reportOnRun;
  // Empty lets SendChat succeed; other text becomes its error. The field is public and a writer
  // holds no lock, so set it while no other thread can be in SendChat.
  std::string chatError;

 private:
  template <class Pred>
  bool waitUntil(Pred pred) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), pred);
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool running_ = false;
  bool returned_ = false;
  int stops_ = 0;
  std::vector<std::string> chats_;
  std::vector<std::chrono::milliseconds> exitPatience_;
};

// An update client that records each step ("forget previous", "check", "download 0.6.0",
// "install PATH", "relaunch", "restore") and answers as the test tells it; check and download
// may wait for the test.
class FakeUpdater final : public update::Client {
 public:
  using CheckFn = std::function<core::Result<update::CheckResult>(const core::ContextPtr&)>;
  using DownloadFn = std::function<core::Result<update::Archive>(const core::ContextPtr&)>;

  core::Result<update::CheckResult> check(const core::ContextPtr& ctx, std::string_view relay,
                                          std::string_view product,
                                          std::string_view current) override {
    // Copied under the lock but called without it. A check that waits for the test would otherwise
    // block setCheck, count and waitForCount, the very calls the test needs to let it go on.
    CheckFn fn;
    {
      std::lock_guard lock(mu_);
      fn = onCheck_;
      lastRelay_ = relay;
      lastProduct_ = product;
      lastCurrent_ = current;
    }
    record("check");
    return fn(ctx);
  }
  core::Result<update::Archive> download(const core::ContextPtr& ctx, std::string_view,
                                         const update::Manifest& manifest,
                                         std::string_view) override {
    DownloadFn fn;
    {
      std::lock_guard lock(mu_);
      fn = onDownload_;
    }
    // Recorded before the function runs, so waitForCount("download", 1) returns while the download
    // is still held up.
    record("download " + manifest.version);
    return fn(ctx);
  }
  core::Result<> install(const update::Archive& archive, const update::Manifest&) override {
    // Comes before the lock because record takes mu_ itself.
    record("install " + archive.path());
    std::lock_guard lock(mu_);
    return installResult_;
  }
  core::Result<> relaunch() override {
    record("relaunch");
    std::lock_guard lock(mu_);
    return relaunchResult_;
  }
  core::Result<> restore() override {
    record("restore");
    return {};
  }
  core::Result<> forgetPrevious() override {
    record("forget previous");
    return {};
  }
  bool updatedByPackageManager() override { return packaged; }
  std::atomic<bool> packaged = false;

  void setCheck(CheckFn fn) {
    std::lock_guard lock(mu_);
    onCheck_ = std::move(fn);
  }
  void setDownload(DownloadFn fn) {
    std::lock_guard lock(mu_);
    onDownload_ = std::move(fn);
  }
  void setInstallResult(core::Result<> r) {
    std::lock_guard lock(mu_);
    installResult_ = std::move(r);
  }
  void setRelaunchResult(core::Result<> r) {
    std::lock_guard lock(mu_);
    relaunchResult_ = std::move(r);
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  int count(const std::string& prefix) {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& c : calls_) n += c.starts_with(prefix) ? 1 : 0;
    return n;
  }
  // Waits until `n` calls starting with prefix were made.
  bool waitForCount(const std::string& prefix, int n) {
    std::unique_lock lock(mu_);
    // The total since the fake was made is compared with n, not the calls made during the wait. To
    // see three further checks a test passes count("check") + 3: after 4 checks it waits for the
    // seventh.
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] {
      int seen = 0;
      for (const auto& c : calls_) seen += c.starts_with(prefix) ? 1 : 0;
      return seen >= n;
    });
  }
  std::string lastProduct() {
    std::lock_guard lock(mu_);
    return lastProduct_;
  }
  std::string lastCurrent() {
    std::lock_guard lock(mu_);
    return lastCurrent_;
  }

 private:
  void record(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
  CheckFn onCheck_ = [](const core::ContextPtr&) { return update::CheckResult{}; };
  // Fails unless setDownload was called, so a test that offers an update without an archive never
  // reaches install.
  DownloadFn onDownload_ = [](const core::ContextPtr&) { return core::fail("no archive"); };
  core::Result<> installResult_;
  core::Result<> relaunchResult_;
  std::string lastRelay_, lastProduct_, lastCurrent_;
};

}  // namespace tarnu::app::testing
