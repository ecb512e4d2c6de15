// The arguments of an opened command: the tree-free reading must agree with a full parse and
// JsonReader::stringMembers on every payload.
#include "agentcore/exec_args.h"
#include "core/json.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarnu;
  const std::string payload(fuzzText(data, size));
  const core::StringMap args = agentcore::openedArgs(payload);

  core::StringMap reference;
  if (auto tree = core::parse(payload)) {
    (void)core::JsonReader(*tree).stringMembers("args", reference);
  }
  FUZZ_CHECK(args == reference);
  return 0;
}
