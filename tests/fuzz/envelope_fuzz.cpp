// Open with a valid key: the harness seals its input as the plaintext envelope, so every input
// gets past authentication. The in-place envelope check must agree with a full JSON parse.
#include <algorithm>

#include "core/encoding.h"
#include "core/json.h"
#include "e2e/e2e.h"
#include "e2e/primitives.h"
#include "fuzz/fuzz_check.h"

namespace {

using namespace tarnu;

constexpr std::string_view kTool = "run_command";

struct Keys {
  std::shared_ptr<e2e::Session> agent;
  e2e::Key agentReceives;
  std::string aad;
  std::string agentSender;
};

const Keys& keys() {
  static const Keys k = [] {
    e2e::Key agentKey{}, consoleKey{};
    agentKey.fill(1);
    consoleKey.fill(2);
    auto agentPair = e2e::KeyPair::fromPrivate(agentKey);
    auto consolePair = e2e::KeyPair::fromPrivate(consoleKey);
    auto agent = e2e::Derive(agentPair, consolePair.Public(), consolePair.Public(),
                             agentPair.Public(), "123456789", false);
    const auto exported = core::parse(core::asText(*core::base64Decode((*agent)->Export())));
    auto recv = core::base64Decode((*exported)["recv"].get<std::string>());
    return Keys{*agent, *e2e::toKey(*recv), "tarnu-e2e-v1|123456789|" + std::string(kTool),
                (*exported)["sender"].get<std::string>()};
  }();
  return k;
}

std::string seal(std::string_view plaintext) {
  core::Bytes nonce(e2e::kNonceSize, 7);
  core::Bytes out(e2e::kNonceSize + plaintext.size() + e2e::kTagSize);
  std::copy(nonce.begin(), nonce.end(), out.begin());
  e2e::aeadEncrypt(keys().agentReceives, e2e::NonceView(nonce.data(), e2e::kNonceSize),
                   core::asBytes(plaintext), keys().aad, std::span(out).subspan(e2e::kNonceSize));
  return core::base64Encode(out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view plaintext = fuzzText(data, size);
  auto opened = keys().agent->Open(kTool, seal(plaintext), false);

  // The reference: the whole envelope parsed into a tree and read field by field.
  auto tree = core::parse(plaintext);
  e2e::Opened expected;
  bool valid = tree && tree->is_object();
  if (valid) {
    std::string to;
    core::JsonReader reader(*tree);
    reader.str("s", expected.sender).u64("n", expected.n).u64("re", expected.re).str("to", to);
    // An envelope addressed to another sender is refused.
    valid = reader.ok() && (to.empty() || to == keys().agentSender);
  }
  FUZZ_CHECK(opened.has_value() == valid);
  if (!opened) return 0;
  FUZZ_CHECK(opened->sender == expected.sender);
  FUZZ_CHECK(opened->n == expected.n);
  FUZZ_CHECK(opened->re == expected.re);
  if (tree->contains("b")) {
    auto payload = core::parse(opened->payload);
    FUZZ_CHECK(payload.has_value());
    FUZZ_CHECK(*payload == (*tree)["b"]);
  } else {
    FUZZ_CHECK(opened->payload.empty());
  }
  return 0;
}
