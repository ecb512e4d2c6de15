// What saving the receive counter before a command that changes something costs: a real session
// against the development relay on 127.0.0.1, the identity folder on disk. Commands that change
// something (clip_set) against commands that only read (clip_get), in the same run: one after
// another, each waiting for its reply, and a flood of 1,000 sent in waves of 64 (the most that
// run at once), each from a sender of its own as a console's parallel lanes would. ratio_* is the
// changing figure over the reading one.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include "agentcore/session.h"
#include "console/console.h"
#include "platform/linux/linux.h"
#include "relay/relay_server.h"
#include "support/platform_fake/fake_bridge.h"
#include "support/platform_fake/fake_desktop_actions.h"
#include "support/recording_ui.h"
#include "support/scoped.h"

namespace tarnu::agentcore {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kFlood = 1000;

core::ContextPtr deadline() { return core::Context::withTimeout(core::Context::background(), 60s); }

// A granted session: the relay, the agent and Anna's console.
class Granted {
 public:
  Granted() {
    relay_ = std::move(*relay::RelayServer::start({}));
    ui_ = std::make_shared<testing::RecordingUI>();
    ui_->setAnswer([](const core::ContextPtr&, const Question&) { return true; });
    SessionEnv env{platform::linuxSystem(),
                   std::make_shared<platform::FakeBridge>(),
                   std::make_shared<platform::FakeDesktopActions>(),
                   dir_.path(),
                   {}};
    session_ = Session::New(relay_->url() + "/", ui_, env);
    run_ = std::async(std::launch::async, [this] { return session_->Run(app_); });
    link_ = *relay_->nextAgent(deadline());
    if (!ui_->waitForPhase("ready")) std::abort();
    anna_ = std::move(*console::Console::connect(deadline(), relay_->url()));
    if (!anna_->claim(deadline(), ui_->lastState().code, "Anna")->allowed) std::abort();
  }
  ~Granted() {
    anna_.reset();
    session_->Stop();
    run_.wait();
  }

  // Seconds for `count` commands one after another.
  double inTurn(const std::string& tool, const core::StringMap& args, int count) {
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
      auto reply = anna_->exec(deadline(), tool, args);
      if (!reply || !reply->error.empty() || !reply->plainError.empty()) std::abort();
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
  }

  // Seconds for kFlood commands in waves of Session::kExecLimit.
  double flood(const std::string& tool, const core::StringMap& args) {
    core::Json payload;
    payload["args"] = args;
    // A lane per command of a wave, so that arrival order cannot make one look replayed; each
    // wave is answered in full before the lanes seal again.
    std::vector<std::shared_ptr<e2e::Session>> lanes;
    for (int i = 0; i < Session::kExecLimit; ++i) lanes.push_back(anna_->crypto()->Fork());
    const auto start = Clock::now();
    for (int sent = 0; sent < kFlood;) {
      const int wave = std::min(Session::kExecLimit, kFlood - sent);
      for (int i = 0; i < wave; ++i, ++sent) {
        protocol::Message exec;
        exec.type = "exec";
        exec.id = "flood-" + std::to_string(sent);
        exec.tool = tool;
        exec.sealed = lanes[static_cast<std::size_t>(i)]->Seal(tool, payload, 0)->text;
        if (!link_->send(exec)) std::abort();
      }
      for (int i = 0; i < wave; ++i) {
        auto reply = link_->nextOfType(deadline(), "result");
        if (!reply || !reply->error.empty()) std::abort();
      }
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
  }

 private:
  // On disk, where the configuration folder is, not in memory: the cost is the file system's.
  testing::TempDir dir_{"tarnu-bench", "/var/tmp"};
  std::unique_ptr<relay::RelayServer> relay_;
  std::shared_ptr<testing::RecordingUI> ui_;
  core::ContextPtr app_ = core::Context::withCancel(core::Context::background());
  std::shared_ptr<Session> session_;
  std::future<core::Result<>> run_;
  std::shared_ptr<relay::Link> link_;
  std::unique_ptr<console::Console> anna_;
};

void commandsThatChangeSomething(benchmark::State& state) {
  Granted granted;
  const core::StringMap text{{"text", "Hallo"}};
  constexpr int kInTurn = 200;
  double reading = 0, changing = 0, readingFlood = 0, changingFlood = 0;
  granted.inTurn("clip_get", {}, kInTurn);  // connections and threads warm
  for (auto _ : state) {
    reading = granted.inTurn("clip_get", {}, kInTurn);
    changing = granted.inTurn("clip_set", text, kInTurn);
    readingFlood = granted.flood("clip_get", {});
    changingFlood = granted.flood("clip_set", text);
    state.SetIterationTime(changing + changingFlood);
  }
  state.counters["reading_ms"] = 1e3 * reading / kInTurn;
  state.counters["changing_ms"] = 1e3 * changing / kInTurn;
  state.counters["ratio_in_turn"] = changing / reading;
  state.counters["flood_reading_ms"] = 1e3 * readingFlood;
  state.counters["flood_changing_ms"] = 1e3 * changingFlood;
  state.counters["ratio_flood"] = changingFlood / readingFlood;
}
BENCHMARK(commandsThatChangeSomething)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarnu::agentcore

BENCHMARK_MAIN();
