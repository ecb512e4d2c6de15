// Any proposed file name becomes one harmless name inside the folder: never empty, "." or "..",
// no slash or backslash, valid UTF-8, stable when cleaned again, and joined to the folder it
// names a file directly inside it.
#include <filesystem>

#include "agentcore/files.h"
#include "core/encoding.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarnu;
  const std::string name = agentcore::safeName(fuzzText(data, size));
  FUZZ_CHECK(!name.empty() && name != "." && name != "..");
  FUZZ_CHECK(name.find('/') == std::string::npos && name.find('\\') == std::string::npos);
  FUZZ_CHECK(name.find('\0') == std::string::npos);
  FUZZ_CHECK(core::validUtf8(name));
  FUZZ_CHECK(agentcore::safeName(name) == name);

  const std::filesystem::path folder = "/home/kunde/Downloads/Tarnu";
  const auto joined = (folder / name).lexically_normal();
  FUZZ_CHECK(joined.parent_path() == folder);
  FUZZ_CHECK(joined.filename() == name);
  return 0;
}
