// The table-driven Base64 decoder against a plain character-wise reading, and the way back.
#include "core/encoding.h"
#include "fuzz/fuzz_check.h"
#include "support/base64_reference.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzzText(data, size);
  auto decoded = tarnu::core::base64Decode(text);
  FUZZ_CHECK(decoded == tarnu::testing::referenceBase64Decode(text));
  if (decoded) FUZZ_CHECK(tarnu::core::base64Encode(*decoded) == text);
  return 0;
}
