/*
 * Checks where the platform systems find the user's download and configuration folders. The table
 * cases feed the text of a user-dirs file straight to its parser, together with a home folder that
 * may be missing. The system tests go through the environment instead: they point HOME and
 * XDG_CONFIG_HOME at a temporary folder, write the file there and ask again. The same file steers
 * the Linux answer and leaves the macOS one alone.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "platform/darwin/darwin.h"
#include "platform/linux/linux.h"
#include "platform/system.h"
#include "support/scoped.h"

namespace tarnu::platform {
namespace {

// An expected nullopt means the text holds no usable entry. PrintTo makes GoogleTest show the
// file's text as the parameter.
struct DirCase {
  const char* file;
  std::optional<std::string> home;
  std::optional<std::string> expected;
  friend void PrintTo(const DirCase& c, std::ostream* os) { *os << c.file; }
};

class UserDirs : public ::testing::TestWithParam<DirCase> {};

TEST_P(UserDirs, DownloadEntry) {
  const DirCase& c = GetParam();
  EXPECT_EQ(userDirFromFile(c.file, "XDG_DOWNLOAD_DIR", c.home), c.expected);
}

const std::optional<std::string> kHome = "/home/anna";

// Of two entries for the same key the last one wins, and an escaped quote becomes a plain one. A
// value must be quoted and start with / or with $HOME as a whole name, so $HOMEBOY is refused.
// Without a home folder a $HOME entry gives nothing.
INSTANTIATE_TEST_SUITE_P(
    Platform, UserDirs,
    ::testing::Values(
        DirCase{"XDG_DOWNLOAD_DIR=\"$HOME/Herunterladen\"\n", kHome, "/home/anna/Herunterladen"},
        DirCase{"# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
                "XDG_DOWNLOAD_DIR=\"/data/Downloads\"\nXDG_MUSIC_DIR=\"$HOME/Musik\"\n",
                kHome, "/data/Downloads"},
        DirCase{"XDG_DOWNLOAD_DIR=\"$HOME/My \\\"Files\\\"\"", kHome, "/home/anna/My \"Files\""},
        DirCase{"XDG_DOWNLOAD_DIR=\"$HOME/a\"\nXDG_DOWNLOAD_DIR=\"$HOME/b\"\n", kHome,
                "/home/anna/b"},
        DirCase{"XDG_DOWNLOAD_DIR=\"$HOME\"\n", kHome, "/home/anna"},
        DirCase{"XDG_DOWNLOAD_DIR=\"relative/path\"\n", kHome, std::nullopt},
        DirCase{"XDG_DOWNLOAD_DIR=$HOME/unquoted\n", kHome, std::nullopt},
        DirCase{"XDG_DOWNLOAD_DIRX=\"/other\"\n", kHome, std::nullopt},
        DirCase{"# XDG_DOWNLOAD_DIR=\"/commented\"\n", kHome, std::nullopt},
        DirCase{"XDG_DOWNLOAD_DIR=\"$HOME/x\"\n", std::nullopt, std::nullopt},
        DirCase{"XDG_DOWNLOAD_DIR=\"$HOMEBOY/x\"\n", kHome, std::nullopt},
        DirCase{"", kHome, std::nullopt}));

TEST(LinuxSystem, FoldersFollowXdgAndUserDirs) {
  testing::TempDir home("tarnu-home");
  testing::ScopedEnv homeVar("HOME", home.path());
  testing::ScopedEnv config("XDG_CONFIG_HOME", home.path() + "/cfg");
  EXPECT_EQ(linuxSystem()->configDir(), home.path() + "/cfg");
  // With no user-dirs.dirs there yet, the answer falls back to Downloads in the home folder.
  EXPECT_EQ(linuxSystem()->downloadDir(), home.path() + "/Downloads");

  std::filesystem::create_directories(home.path() + "/cfg");
  std::ofstream(home.path() + "/cfg/user-dirs.dirs")
      << "XDG_DOWNLOAD_DIR=\"$HOME/Herunterladen\"\n";
  EXPECT_EQ(linuxSystem()->downloadDir(), home.path() + "/Herunterladen");

  // An empty HOME counts as none: neither the $HOME entry in the file nor the fallback can be
  // resolved.
  testing::ScopedEnv noHome("HOME", "");
  EXPECT_EQ(linuxSystem()->downloadDir(), std::nullopt);
}

// macOS keeps its folders in the home folder whatever XDG says.
TEST(DarwinSystem, FoldersAreTheLibraryAndDownloadsOfTheHomeFolder) {
  testing::TempDir home("tarnu-home");
  testing::ScopedEnv homeVar("HOME", home.path());
  testing::ScopedEnv config("XDG_CONFIG_HOME", home.path() + "/cfg");
  std::filesystem::create_directories(home.path() + "/cfg");
  std::ofstream(home.path() + "/cfg/user-dirs.dirs")
      << "XDG_DOWNLOAD_DIR=\"$HOME/Herunterladen\"\n";
  auto system = darwinSystem("/Applications/Tarnu.app/Contents/MacOS/tarnu");
  EXPECT_EQ(system->configDir(), home.path() + "/Library/Application Support");
  EXPECT_EQ(system->downloadDir(), home.path() + "/Downloads");
  EXPECT_EQ(system->executablePath(), "/Applications/Tarnu.app/Contents/MacOS/tarnu");

  // The same system object answers differently now, so it reads HOME at each call and not when it
  // is made.
  testing::ScopedEnv noHome("HOME", "");
  EXPECT_EQ(system->configDir(), std::nullopt);
  EXPECT_EQ(system->downloadDir(), std::nullopt);
}

}  // namespace
}  // namespace tarnu::platform
