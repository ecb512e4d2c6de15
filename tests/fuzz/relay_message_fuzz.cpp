// A relay message that decodes is encoded and decoded again to the same record.
#include "fuzz/fuzz_check.h"
#include "protocol/message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto message = tarnu::protocol::decode(fuzzText(data, size));
  if (!message) return 0;
  auto again = tarnu::protocol::decode(tarnu::protocol::encode(*message));
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *message);
  return 0;
}
