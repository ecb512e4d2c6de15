// tarnu-agent: the agent session on a terminal.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "agentcore/reboot.h"
#include "agentcore/session.h"
#include "cli/terminal_ui.h"
#include "version/version.h"

namespace {

using namespace std::chrono_literals;
using tarnu::agentcore::Session;

// After an error the next attempt starts this much later, as in the window.
constexpr auto kRetryDelay = 4s;

std::string relayUrl() {
  const char* env = std::getenv("TARNU_RELAY");
  return env && *env ? env : tarnu::version::kDefaultRelay;
}

}  // namespace

int main() {
  tarnu::agentcore::ClearAutostart();  // a leftover from a restart, before anything connects
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto app = tarnu::core::Context::withCancel(tarnu::core::Context::background());
  auto ui = std::make_shared<tarnu::cli::TerminalUI>(stdout);
  std::mutex mu;
  std::shared_ptr<Session> current;

  std::thread([&] {
    int sig = 0;
    sigwait(&signals, &sig);
    std::shared_ptr<Session> session;
    {
      std::lock_guard lock(mu);
      session = current;
    }
    if (session) session->Stop();  // says goodbye to the relay, then the run ends
    app->cancel();
  }).detach();

  std::thread([&] {
    std::string line;
    while (std::getline(std::cin, line)) {
      ui->onInput(line, [&](const std::string& text) {
        std::shared_ptr<Session> session;
        {
          std::lock_guard lock(mu);
          session = current;
        }
        if (!session) return;
        if (auto sent = session->SendChat(text); !sent)
          std::printf("%s\n", sent.error().message.c_str());
      });
    }
  }).detach();

  while (!app->done()) {
    auto session = Session::New(relayUrl(), ui);
    {
      std::lock_guard lock(mu);
      current = session;
    }
    auto result = session->Run(app);
    if (result || app->done()) break;
    app->waitFor(kRetryDelay);
  }
  return 0;
}
