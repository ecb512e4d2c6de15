// A timestamp that reads is written again as a text that reads back to the same instant.
#include "core/time.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using tarnu::core::Timestamp;
  auto parsed = Timestamp::parse(fuzzText(data, size));
  if (!parsed) return 0;
  auto again = Timestamp::parse(parsed->rfc3339());
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *parsed);
  FUZZ_CHECK(Timestamp::parse(parsed->rfc3339Seconds()).has_value());
  return 0;
}
