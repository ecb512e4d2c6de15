// The table-driven Base64 decoder against libsodium's strict one, and the way back.
#include <sodium.h>

#include <vector>

#include "core/encoding.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzzText(data, size);
  auto decoded = tarnu::core::base64Decode(text);

  std::vector<unsigned char> reference(size / 4 * 3 + 3);
  std::size_t length = 0;
  const char* end = nullptr;
  const bool accepted =
      sodium_base642bin(reference.data(), reference.size(), text.data(), text.size(), nullptr,
                        &length, &end, sodium_base64_VARIANT_ORIGINAL) == 0 &&
      end == text.data() + text.size();
  FUZZ_CHECK(decoded.has_value() == accepted);
  if (!decoded) return 0;
  FUZZ_CHECK(decoded->size() == length);
  FUZZ_CHECK(std::equal(decoded->begin(), decoded->end(), reference.begin()));
  FUZZ_CHECK(tarnu::core::base64Encode(*decoded) == text);
  return 0;
}
