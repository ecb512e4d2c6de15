// parse() and rawMembers() against nlohmann's own parser: the same texts accepted, the same tree.
#include "core/json.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using tarnu::core::Json;
  const std::string_view text = fuzzText(data, size);
  auto parsed = tarnu::core::parse(text);
  const Json reference = Json::parse(text, nullptr, false);
  FUZZ_CHECK(parsed.has_value() == !reference.is_discarded());
  if (parsed) FUZZ_CHECK(tarnu::core::dump(*parsed) == tarnu::core::dump(reference));

  auto members = tarnu::core::rawMembers(text);
  FUZZ_CHECK(members.has_value() == (parsed && parsed->is_object()));
  if (!members) return 0;
  Json rebuilt = Json::object();
  for (const auto& [key, raw] : *members) {
    auto value = tarnu::core::parse(raw);
    FUZZ_CHECK(value.has_value());
    rebuilt[key] = std::move(*value);
  }
  FUZZ_CHECK(rebuilt == *parsed);
  return 0;
}
