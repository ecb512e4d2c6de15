// An exported crypto session that imports exports again to a text that imports the same way.
#include "e2e/e2e.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto imported = tarnu::e2e::Session::Import(fuzzText(data, size));
  if (!imported) return 0;
  const std::string exported = (*imported)->Export();
  auto again = tarnu::e2e::Session::Import(exported);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK((*again)->SameKeys(**imported));
  FUZZ_CHECK((*again)->Export() == exported);
  return 0;
}
