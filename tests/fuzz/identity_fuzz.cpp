// The identity file as loadIdentity reads it: any text gives a record, a field of the wrong type
// costs only itself (above all not the secret), and a record written and read again is the same.
#include "agentcore/identity.h"
#include "core/json.h"
#include "fuzz/fuzz_check.h"

namespace {

using tarnu::agentcore::Identity;

bool same(const Identity& a, const Identity& b) {
  return a.code == b.code && a.secret == b.secret && a.consentOp == b.consentOp &&
         a.consentUntil == b.consentUntil && a.e2e == b.e2e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarnu;
  const std::string_view text = fuzzText(data, size);
  const Identity id = agentcore::decodeIdentity(text);

  // The reference: the secret straight from a full parse, whatever the other fields hold.
  auto tree = core::parse(text);
  std::string secret;
  if (tree && tree->is_object() && tree->contains("secret") && (*tree)["secret"].is_string()) {
    secret = (*tree)["secret"].get<std::string>();
  }
  FUZZ_CHECK(id.secret == secret);

  FUZZ_CHECK(same(agentcore::decodeIdentity(agentcore::encodeIdentity(id)), id));
  return 0;
}
