// A 100 MiB file moved with tarnu-console (get and put, four chunks in flight, with its final
// SHA-256 comparison) through the tarnu-relay program on 127.0.0.1 to and from an agent session
// in this process, against the bare throughput of the same bytes over the same relay in the
// same run: peers that answer at once with ready Base64 chunks of the same size, four in flight,
// without encryption, files or hashing. ratio = console throughput / bare throughput.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "agentcore/session.h"
#include "console/console.h"
#include "core/encoding.h"
#include "core/memory.h"
#include "platform/linux/linux.h"
#include "protocol/websocket.h"
#include "support/platform_fake/fake_bridge.h"
#include "support/platform_fake/fake_desktop_actions.h"

extern char** environ;

namespace tarnu {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using core::Context;

constexpr std::size_t kChunk = 1 << 20;
constexpr std::size_t kChunks = 100;
constexpr double kMiB = 1 << 20;
constexpr int kLanes = 4;
const int kIterations =
    std::getenv("TARNU_BENCH_ITERATIONS") ? std::atoi(std::getenv("TARNU_BENCH_ITERATIONS")) : 3;

core::ContextPtr deadline(std::chrono::seconds s = 120s) {
  return Context::withTimeout(Context::background(), s);
}

double seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// A folder with the test file, removed at the end.
struct Workspace {
  Workspace() {
    char pattern[] = "/tmp/tarnu-files-bench-XXXXXX";
    dir = ::mkdtemp(pattern);
    source = dir + "/source.bin";
    std::ofstream out(source, std::ios::binary);
    for (std::size_t i = 0; i < kChunks; ++i) {
      chunks.push_back(core::randomBytes(kChunk));
      out.write(reinterpret_cast<const char*>(chunks.back().data()), kChunk);
    }
  }
  ~Workspace() { std::filesystem::remove_all(dir); }
  std::string dir;
  std::string source;
  std::vector<core::Bytes> chunks;
};

// The tarnu-relay program on a free port of 127.0.0.1.
class RelayProcess {
 public:
  RelayProcess() {
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    const char* argv[] = {TARNU_RELAY_PROGRAM, "--listen", "127.0.0.1:0", nullptr};
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, const_cast<char**>(argv), environ) != 0) {
      std::abort();
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::string line;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(fds[0]);
    url_ = line.substr(line.find("ws://"));
  }
  ~RelayProcess() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  const std::string& url() const { return url_; }

 private:
  pid_t pid_ = -1;
  std::string url_;
};

// Consents to everything and remembers the session code.
class BenchUI final : public agentcore::UI {
 public:
  bool Ask(const core::ContextPtr&, const agentcore::Question&) override { return true; }
  void OnActivity(const agentcore::Activity&) override {}
  void OnState(const agentcore::State& s) override {
    std::lock_guard lock(mu_);
    if (!s.code.empty()) code_ = s.code;
  }
  std::string code() {
    for (auto until = Clock::now() + 30s; Clock::now() < until; std::this_thread::sleep_for(10ms)) {
      std::lock_guard lock(mu_);
      if (!code_.empty()) return code_;
    }
    return "";
  }

 private:
  std::mutex mu_;
  std::string code_;
};

// The real agent session, in this process.
class Agent {
 public:
  Agent(const std::string& url, const std::string& dataDir) {
    agentcore::SessionEnv env{platform::linuxSystem(),
                              std::make_shared<platform::FakeBridge>(),
                              std::make_shared<platform::FakeDesktopActions>(),
                              dataDir,
                              {}};
    session_ = agentcore::Session::New(url, ui_, env);
    run_ = std::thread([this] { (void)session_->Run(ctx_); });
  }
  ~Agent() {
    session_->Stop();
    run_.join();
  }
  std::string code() { return ui_->code(); }

 private:
  std::shared_ptr<BenchUI> ui_ = std::make_shared<BenchUI>();
  core::ContextPtr ctx_ = Context::withCancel(Context::background());
  std::shared_ptr<agentcore::Session> session_;
  std::thread run_;
};

// Runs tarnu-console with one command; its wall time in seconds, or a negative value on failure.
double runConsole(const std::string& url, const std::string& code,
                  const std::vector<std::string>& command) {
  std::vector<std::string> args = {
      TARNU_CONSOLE_PROGRAM, "--relay", url, "--code", code, "--name", "Bench"};
  args.insert(args.end(), command.begin(), command.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  const auto start = Clock::now();
  pid_t pid;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) return -1;
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  ::waitpid(pid, &status, 0);
  const double elapsed = seconds(start);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? elapsed : -1;
}

// The bare peer on the agent's side: registers, grants every claim, and answers each exec at
// once, with the next ready chunk for "get" and with "ok" for "put".
class BareAgent {
 public:
  BareAgent(const std::string& url, const Workspace& ws) : ws_(ws) {
    socket_ = *protocol::WebSocket::dial(deadline(), url + "/agent/connect");
    socket_->setReadLimit(8 << 20);
    protocol::Message hello;
    hello.type = "hello";
    hello.hello = protocol::Hello{"bench", "linux", "amd64", "bench", "prompt", "0", "", ""};
    (void)socket_->write(deadline(), protocol::encode(hello));
    code_ = protocol::decode(*socket_->read(deadline()))->code;
    for (const auto& c : ws.chunks) encoded_.push_back(core::base64Encode(c));
    reader_ = std::thread([this] { serve(); });
  }
  ~BareAgent() {
    ctx_->cancel();
    reader_.join();
  }
  const std::string& code() const { return code_; }

 private:
  void serve() {
    auto keys = *e2e::NewKeyPair();
    std::atomic<std::size_t> next{0};
    while (true) {
      auto text = socket_->read(ctx_);
      if (!text) return;
      auto m = protocol::decode(*text);
      if (!m) continue;
      protocol::Message reply;
      reply.id = m->id;
      if (m->type == "claim_request") {
        reply.type = "claim_response";
        reply.allowed = true;
        reply.key = keys.Public();
      } else if (m->type == "exec") {
        reply.type = "result";
        reply.sealed = m->tool == "get" ? encoded_[next++ % encoded_.size()] : "ok";
      } else {
        continue;
      }
      (void)socket_->write(ctx_, protocol::encode(reply));
    }
  }
  const Workspace& ws_;
  std::shared_ptr<protocol::WebSocket> socket_;
  std::string code_;
  std::vector<std::string> encoded_;
  core::ContextPtr ctx_ = Context::withCancel(Context::background());
  std::thread reader_;
};

// The bare throughput: all chunks as exec/result pairs through the relay, kLanes in flight.
double bareSeconds(const std::string& url, const Workspace& ws, bool get) {
  BareAgent agent(url, ws);
  auto console = std::move(*console::Console::connect(deadline(), url));
  (void)console->claim(deadline(), agent.code(), "Bench");
  std::vector<std::string> payloads;
  for (const auto& c : ws.chunks) payloads.push_back(get ? "" : core::base64Encode(c));
  std::atomic<std::size_t> next{0};
  std::atomic<bool> ok{true};
  const auto start = Clock::now();
  std::vector<std::thread> lanes;
  for (int i = 0; i < kLanes; ++i) {
    lanes.emplace_back([&] {
      for (std::size_t n = next++; n < kChunks; n = next++) {
        protocol::Message exec;
        exec.type = "exec";
        exec.id = protocol::NewID();
        exec.tool = get ? "get" : "put";
        exec.sealed = payloads[n];
        auto reply = console->execRaw(deadline(), exec);
        if (!reply || (get && reply->sealed.size() < kChunk)) ok = false;
      }
    });
  }
  for (auto& t : lanes) t.join();
  const double elapsed = seconds(start);
  return ok ? elapsed : -1;
}

void transfer(benchmark::State& state, bool get) {
  Workspace ws;
  RelayProcess relay;
  Agent agent(relay.url() + "/", ws.dir);
  const std::string code = agent.code();
  const double bytes = static_cast<double>(kChunks * kChunk);
  double bestBare = 1e9;
  double bestConsole = 1e9;
  for (auto _ : state) {
    const double bare = bareSeconds(relay.url(), ws, get);
    std::filesystem::remove(ws.dir + "/copy.bin");
    std::filesystem::remove_all(ws.dir + "/inbox");
    const double tool =
        get ? runConsole(relay.url(), code, {"get", ws.source, ws.dir + "/copy.bin"})
            : runConsole(relay.url(), code, {"put", ws.source, ws.dir + "/inbox"});
    if (bare < 0 || tool < 0) {
      state.SkipWithError("transfer failed");
      return;
    }
    state.SetIterationTime(tool);
    bestBare = std::min(bestBare, bare);
    bestConsole = std::min(bestConsole, tool);
  }
  state.counters["bare_MiBps"] = bytes / kMiB / bestBare;
  state.counters["console_MiBps"] = bytes / kMiB / bestConsole;
  state.counters["ratio"] = bestBare / bestConsole;
}

void BM_Get100MiB(benchmark::State& state) { transfer(state, true); }
void BM_Put100MiB(benchmark::State& state) { transfer(state, false); }

BENCHMARK(BM_Get100MiB)->Iterations(kIterations)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Put100MiB)->Iterations(kIterations)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarnu

// The agent session runs in this process: its allocator is set up as the agent program's is.
int main(int argc, char** argv) {
  tarnu::core::keepLargeBuffers();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
