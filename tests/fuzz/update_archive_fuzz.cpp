// Update archives: any bytes, unpacked as an update is, into a fresh folder. Whatever the
// archive holds, nothing is written beside or above that folder, no link inside it points out
// of it and no file in it is a hard link to another.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "fuzz/fuzz_check.h"
#include "update/install.h"

namespace {

namespace fs = std::filesystem;

// sandbox/archive.zip beside sandbox/a/b/out, so that a way out of `out` shows in b, a or sandbox.
struct Sandbox {
  fs::path root;
  fs::path archive;
  fs::path out;

  Sandbox() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/tarnu-fuzz-XXXXXX";
    FUZZ_CHECK(::mkdtemp(pattern.data()) != nullptr);
    root = pattern;
    archive = root / "archive.zip";
    out = root / "a" / "b" / "out";
  }
  ~Sandbox() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

const Sandbox& sandbox() {
  static const Sandbox s;
  return s;
}

std::set<std::string> namesIn(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
  return names;
}

bool inside(const fs::path& path, const fs::path& dir) {
  const auto normal = path.lexically_normal();
  auto rel = normal.lexically_relative(dir);
  return !rel.empty() && *rel.begin() != "..";
}

// Walks what was unpacked; folders are made readable first, an archive may have set any mode.
void check(const fs::path& path, const fs::path& top) {
  struct stat st {};
  FUZZ_CHECK(::lstat(path.c_str(), &st) == 0);
  if (S_ISLNK(st.st_mode)) {
    const fs::path target = fs::read_symlink(path);
    FUZZ_CHECK(!target.is_absolute());
    FUZZ_CHECK(inside(path.parent_path() / target, top));
  } else if (S_ISREG(st.st_mode)) {
    FUZZ_CHECK(st.st_nlink == 1);
  } else {
    FUZZ_CHECK(S_ISDIR(st.st_mode));
    ::chmod(path.c_str(), 0700);
    for (const auto& entry : fs::directory_iterator(path)) check(entry.path(), top);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Sandbox& box = sandbox();
  {
    std::ofstream file(box.archive, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  fs::create_directories(box.out);
  (void)tarnu::update::extractZip(box.archive.string(), box.out.string());

  FUZZ_CHECK(namesIn(box.root) == std::set<std::string>({"archive.zip", "a"}));
  FUZZ_CHECK(namesIn(box.root / "a") == std::set<std::string>({"b"}));
  FUZZ_CHECK(namesIn(box.out.parent_path()) == std::set<std::string>({"out"}));
  check(box.out, box.out);
  fs::remove_all(box.out);
  return 0;
}
