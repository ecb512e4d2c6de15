// Saves the identity in its folder (argv[1]) through IdentityStore, over and over, until it is
// killed; each record differs from the last and is large enough for a write to take a while.
#include <cstdio>
#include <string>

#include "agentcore/identity.h"
#include "platform/linux/linux.h"
#include "platform/system.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: identity_writer FOLDER\n");
    return 2;
  }
  tarnu::agentcore::IdentityStore store(tarnu::platform::linuxSystem(), argv[1]);
  tarnu::agentcore::Identity id = store.loadIdentity();
  for (unsigned long round = 0;; ++round) {
    id.code = std::to_string(round % 1000000000);
    id.consentOp = "Anna";
    id.consentUntil = tarnu::core::Timestamp::now();
    id.e2e.assign(16384 + round % 4096, static_cast<char>('a' + round % 26));
    store.save(id);
  }
}
