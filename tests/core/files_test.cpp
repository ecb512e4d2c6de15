#include "core/files.h"

#include "support/scoped.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace tarnu::core {
namespace {

namespace fs = std::filesystem;

class Files : public ::testing::Test {
 protected:
  testing::TempDir tmp_{"tarnu-files"};
  const std::string dir_ = tmp_.path();
};

TEST_F(Files, AtomicWriteReplacesWholeFileWithMode) {
  std::string path = dir_ + "/a/b/file";
  ASSERT_TRUE(makePrivateDirs(dir_ + "/a/b"));
  ASSERT_TRUE(writeFileAtomic(path, "first", 0600));
  ASSERT_TRUE(writeFileAtomic(path, "second", 0600));
  EXPECT_EQ(*readWholeFile(path), "second");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((dir_ + "/a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ + "/a/b"), fs::directory_iterator()), 1);
}

TEST_F(Files, PrivateDirRejectsLinksAndSharedFolders) {
  EXPECT_TRUE(isPrivateDir(dir_));
  fs::create_symlink(dir_, dir_ + "/link");
  EXPECT_FALSE(isPrivateDir(dir_ + "/link"));
  fs::create_directory(dir_ + "/open");
  chmod((dir_ + "/open").c_str(), 0777);
  EXPECT_FALSE(isPrivateDir(dir_ + "/open"));
  EXPECT_FALSE(readWholeFile(dir_ + "/missing"));
}

}  // namespace
}  // namespace tarnu::core
