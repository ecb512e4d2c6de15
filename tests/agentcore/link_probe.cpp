// A program of the agent core alone, for the check that it needs no desktop library: it links the
// session, which reaches every tool, the direct stream and the rest of the core. Never run.
#include "agentcore/session.h"

int main(int argc, char**) {
  if (argc < 2) return 0;
  return tarnu::agentcore::Session::New("", nullptr, tarnu::agentcore::SessionEnv{}) ? 0 : 1;
}
