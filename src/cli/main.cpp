// tarnu-agent: the agent session on a terminal.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "agentcore/identity.h"
#include "agentcore/reboot.h"
#include "agentcore/session.h"
#include "cli/terminal_ui.h"
#include "core/memory.h"
#include "host/host.h"
#include "version/version.h"

namespace {

using namespace std::chrono_literals;
using tarnu::agentcore::Session;
using tarnu::core::Context;
using tarnu::core::ContextPtr;

// After an error the next attempt starts this much later, as in the window.
constexpr auto kRetryDelay = 4s;
// A stop says goodbye within 2 s and then closes; a stop that takes longer than this has the
// connection cut.
constexpr std::time_t kStopGraceSeconds = 5;
// A second signal ends the process whatever still runs; the consent is taken out of the file
// first, when its folder answers within this time.
constexpr auto kConsentClearLimit = 1s;

std::string relayUrl() {
  const char* env = std::getenv("TARNU_RELAY");
  return env && *env ? env : tarnu::version::kDefaultRelay;
}

// What the signal and input threads share with the main loop; they may outlive main's locals.
struct Shared {
  // Ends a running session at once: only the fallback when a stop takes too long.
  ContextPtr app = Context::withCancel(Context::background());
  // Set by the first signal: no new session starts.
  ContextPtr stopping = Context::withCancel(Context::background());
  std::shared_ptr<tarnu::cli::TerminalUI> ui = std::make_shared<tarnu::cli::TerminalUI>(stdout);
  std::mutex mu;
  std::shared_ptr<Session> current;  // guarded by mu

  std::shared_ptr<Session> session() {
    std::lock_guard lock(mu);
    return current;
  }
  // False once stopping: the session must not run.
  bool adopt(std::shared_ptr<Session> session) {
    std::lock_guard lock(mu);
    if (stopping->done()) return false;
    current = std::move(session);
    return true;
  }
};

[[noreturn]] void endNow(int sig) {
  auto cleared = std::make_shared<std::promise<void>>();
  auto done = cleared->get_future();
  // On a thread of its own: a folder that does not answer must not keep the process alive.
  std::thread([cleared] {
    tarnu::agentcore::IdentityStore(tarnu::host::machine().system, tarnu::version::kDataDir)
        .forgetConsent();
    cleared->set_value();
  }).detach();
  (void)done.wait_for(kConsentClearLimit);
  std::_Exit(128 + sig);
}

void watchSignals(std::shared_ptr<Shared> shared, sigset_t signals) {
  int sig = 0;
  sigwait(&signals, &sig);
  std::shared_ptr<Session> session;
  {
    std::lock_guard lock(shared->mu);
    shared->stopping->cancel();
    session = shared->current;
  }
  // The session's own stop says "bye" to the relay and ends the run as "ended"; cancelling the
  // run's context now would cut the connection before that. It runs apart, so that a stop that
  // hangs cannot keep the next signal unheard.
  if (session) std::thread([session] { session->Stop(); }).detach();
  timespec grace{kStopGraceSeconds, 0};
  int second = sigtimedwait(&signals, nullptr, &grace);
  if (second < 0) {
    shared->app->cancel();
    sigwait(&signals, &second);
  }
  endNow(second);
}

}  // namespace

int main() {
  tarnu::core::keepLargeBuffers();
  tarnu::platform::keepOutOfCoreDumps();
  const tarnu::host::Machine& machine = tarnu::host::machine();
  // A leftover from a restart, before anything connects.
  tarnu::agentcore::ClearAutostart(*machine.actions, *machine.system);
  // Devices a killed lock helper left floating, before anything can lock again.
  machine.inputLock->releaseAbandoned();
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto shared = std::make_shared<Shared>();
  std::thread(watchSignals, shared, signals).detach();

  std::thread([shared] {
    std::string line;
    while (std::getline(std::cin, line)) {
      shared->ui->onInput(line, [&](const std::string& text) {
        auto session = shared->session();
        if (!session) return;
        if (auto sent = session->SendChat(text); !sent)
          std::printf("%s\n", sent.error().message.c_str());
      });
    }
  }).detach();

  while (!shared->stopping->done()) {
    auto session = tarnu::host::newSession(relayUrl(), shared->ui);
    if (!shared->adopt(session)) break;
    auto result = session->Run(shared->app);
    if (result || shared->stopping->done()) break;
    shared->stopping->waitFor(kRetryDelay);
  }
  return 0;
}
