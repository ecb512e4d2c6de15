// tarnu-relay: a small relay for development and demos.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/memory.h"
#include "relay/relay_server.h"

// Exits with 2 for wrong arguments, 1 when the relay cannot start and 0 after SIGINT or SIGTERM.
int main(int argc, char** argv) {
  tarnu::core::keepLargeBuffers();
  tarnu::relay::RelayServer::Options options;
  // Nothing here takes agents or messages from the relay's queues, so they are not filled.
  options.watchAgents = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--listen" && i + 1 < argc) {
      std::string value = argv[++i];
      // The last colon splits the value, so a host that contains colons itself stays whole:
      // "[::1]:8080" gives "[::1]" and 8080.
      auto colon = value.rfind(':');
      if (colon == std::string::npos) {
        std::fprintf(stderr, "--listen takes HOST:PORT\n");
        return 2;
      }
      options.host = value.substr(0, colon);
      options.port = static_cast<std::uint16_t>(std::stoi(value.substr(colon + 1)));
    } else if (arg == "--updates" && i + 1 < argc) {
      options.updatesDir = argv[++i];
    } else {
      std::fprintf(stderr, "usage: tarnu-relay [--listen HOST:PORT] [--updates DIR]\n");
      return 2;
    }
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Blocked signals stay pending until sigwait below takes them, instead of ending the process.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // threads started below inherit the mask

  auto server = tarnu::relay::RelayServer::start(options);
  if (!server) {
    std::fprintf(stderr, "tarnu-relay: %s\n", server.error().message.c_str());
    return 1;
  }
  std::printf("relay listening on %s\n", (*server)->url().c_str());
  std::printf("supporter's page: http://%s:%u/\n", options.host.c_str(), (*server)->port());
  if (!options.updatesDir.empty()) {
    std::printf("serving updates from %s under /updates/\n", options.updatesDir.c_str());
  }
  // Output to a pipe is buffered, and the program now waits without printing more, so the lines
  // would not appear.
  std::fflush(stdout);
  int sig = 0;
  sigwait(&signals, &sig);
  // Leaving main destroys the server, whose destructor ends its threads.
  return 0;
}
