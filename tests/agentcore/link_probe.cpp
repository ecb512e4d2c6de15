// A program of the agent core alone, for the check that it needs no desktop library: it links the
// session and the direct stream, which reach everything else of the core. Never run.
#include "agentcore/session.h"
#include "agentcore/stream.h"

int main(int argc, char**) {
  if (argc < 2) return 0;
  auto session = tarnu::agentcore::Session::New("", nullptr, tarnu::agentcore::SessionEnv{});
  auto stream = std::make_shared<tarnu::agentcore::DirectStream>(
      tarnu::agentcore::StreamHost{}, "", tarnu::core::Context::background(), nullptr,
      tarnu::agentcore::DirectStream::Settings{});
  return session && stream ? 0 : 1;
}
