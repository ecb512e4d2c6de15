/*
 * Exercises installing an update over an existing installation, undoing it, dropping the kept copy
 * and starting the program again, on real files in temporary folders. The fixtures build an old
 * installation and an archive, hand both to installInto, and compare file contents, folder
 * listings and error texts with the state before. Rename and sync are passed in as functions, so a
 * test can record their order or make a chosen call fail. The macOS cases are selected by the
 * Platform argument and run shell scripts for ditto and open that are put first on PATH. Zip
 * extraction is also tested directly, with entries that try to write outside their folder.
 */
#include "update/install.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <vector>

#include "support/scoped.h"
#include "update/update.h"
#include "update_testing.h"

namespace tarnu::update {
namespace {

namespace fs = std::filesystem;
using tarnu::testing::ScopedEnv;
using tarnu::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using testing::listFolder;
using testing::readFile;
using ::testing::StartsWith;
using testing::waitForFile;
using testing::writeFile;
using testing::writeZip;
using testing::ZipEntry;

// Names both the installation folder and the program inside it, so target + "/" + kProgram ends in
// the same name twice.
constexpr const char* kProgram = "tarnu-fernwartung";

// The parse result is dereferenced unchecked, so callers must pass a valid literal timestamp.
core::Timestamp at(const char* rfc3339) { return *core::Timestamp::parse(rfc3339); }

// The floor an installation in these tests is given.
const Floor kFloor{.version = "0.6.0", .published = at("2024-05-01T10:00:00+02:00")};

// The text WriteFloor writes for `floor`.
std::string floorText(const Floor& floor) {
  // Writing a floor and reading it back lets the tests compare whole files without spelling out
  // the format here. A change of format then needs no change in the expectations.
  TempDir dir("tarnu-floor-text");
  auto written = WriteFloor(dir.path() + "/floor", floor);
  EXPECT_TRUE(written) << written.error().message;
  return readFile(dir.path() + "/floor");
}

// A path that cannot be examined gives 0, so a missing file fails a comparison with 0600 instead
// of going unnoticed.
unsigned modeOf(const std::string& path) {
  struct stat info;
  // The mask drops the file type bits: a regular file with st_mode 0100600 compares as 0600.
  return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 0777 : 0;
}

// The archive at `path`, as a download hands it over.
Archive opened(const std::string& path) {
  auto archive = Archive::open(path);
  // ASSERT_TRUE returns without a value and would not compile in a function that returns an
  // Archive. The failure is therefore recorded here and an empty Archive handed on.
  EXPECT_TRUE(archive) << archive.error().message;
  return archive ? std::move(*archive) : Archive();
}

// A parent folder with an installation folder in it, as `make install` leaves it.
class InstallationFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // Creating the folder without its parents is enough, because parentDir exists as soon as the
    // fixture is constructed.
    fs::create_directory(target);
    writeFile(target + "/" + kInstallationMarker, "0.5.7\n");
    writeFile(target + "/" + kProgram, "old program", 0755);
    writeFile(target + "/" + kFloorFile, oldFloor, 0600);
  }

  // An update archive holding a newer installation folder under `folder`.
  Archive newArchive(const std::string& folder = kProgram, std::vector<ZipEntry> more = {}) {
    // Each call writes to the same path, so a test that loops over cases replaces the archive of
    // the case before.
    std::string path = work.path() + "/update.zip";
    std::vector<ZipEntry> entries = {
        {.name = folder + "/", .type = AE_IFDIR},
        {.name = folder + "/" + kInstallationMarker, .content = "0.6.0\n"},
        {.name = folder + "/" + kProgram, .content = "new program", .mode = 0755},
        {.name = folder + "/share/tarnu-icon.png", .content = "icon"}};
    // Just the name and content of an extra entry are taken over; type, link and mode fall back to
    // a plain file with 0644. The names are relative to the new folder.
    for (auto& e : more) entries.push_back({.name = folder + "/" + e.name, .content = e.content});
    writeZip(path, entries);
    return opened(path);
  }

  std::string floorFile() const { return target + "/" + kFloorFile; }

  // The leading dot sorts before letters, which is why this name comes ahead of kProgram in the
  // sorted listings below.
  static constexpr const char* kPrevious = ".tarnu-fernwartung.previous";

  // The order of these members matters: target and previous are initialized from parentDir, so it
  // must be declared before them.
  TempDir parentDir{"tarnu-install"};
  TempDir work{"tarnu-install-work"};
  std::string target = parentDir.path() + "/" + kProgram;
  std::string previous = parentDir.path() + "/" + kPrevious;
  // What the old installation had accepted.
  const std::string oldFloor =
      floorText({.version = "0.5.7", .published = at("2024-04-01T10:00:00+02:00")});
};

// The old folder stays beside the new one until the new program runs and lets it go.
// The package's program is found through the launcher's link too; a per-user installation and a
// bundle are never the package manager's.
TEST(PackageManager, OnlyAProgramBesideThePackageMarkIsUpdatedByIt) {
  TempDir dir("tarnu-packaged");
  const std::string lib = dir.path() + "/usr/lib/tarnu-fernwartung";
  fs::create_directories(lib);
  fs::create_directories(dir.path() + "/usr/bin");
  writeFile(lib + "/tarnu-fernwartung", "program");
  // The link target is relative to usr/bin: one step up and then into lib reaches the program,
  // wherever the temporary folder lies.
  fs::create_symlink("../lib/tarnu-fernwartung/tarnu-fernwartung",
                     dir.path() + "/usr/bin/tarnu-fernwartung");
  const std::string program = lib + "/tarnu-fernwartung";
  const std::string launcher = dir.path() + "/usr/bin/tarnu-fernwartung";

  // The marks are added one at a time, with a query after each step. Neither a bare program nor
  // one beside the installation marker counts as packaged; the answer changes with the package
  // marker.
  EXPECT_FALSE(installedByPackageManager(Platform::kLinux, program));
  writeFile(lib + "/" + kInstallationMarker, "0.5.7\n");
  EXPECT_FALSE(installedByPackageManager(Platform::kLinux, program));
  writeFile(lib + "/" + kPackageMarker, "deb\n");
  EXPECT_TRUE(installedByPackageManager(Platform::kLinux, program));
  EXPECT_TRUE(installedByPackageManager(Platform::kLinux, launcher));
  // The same marked folder is not the package manager's under the macOS rules, and a path that
  // does not exist gives false rather than an error.
  EXPECT_FALSE(installedByPackageManager(Platform::kDarwin, program));
  EXPECT_FALSE(installedByPackageManager(Platform::kLinux, dir.path() + "/missing"));
}

// Follows one update from the swap to the release of the old folder. The exact listings of the
// parent also show that the temporary work folder is gone after the install.
TEST_F(InstallationFolder, InstallSwapsTheFolderAndKeepsTheOldOneUntilForgotten) {
  auto installed = installInto(Platform::kLinux, newArchive(), target, kFloor);
  ASSERT_TRUE(installed) << installed.error().message;
  EXPECT_EQ(readFile(target + "/" + kProgram), "new program");
  EXPECT_EQ(readFile(target + "/share/tarnu-icon.png"), "icon");
  // The execute bit has to travel from the 0755 in the zip entry to the unpacked file, or the new
  // program could not be started.
  EXPECT_EQ(::access((target + "/" + kProgram).c_str(), X_OK), 0);
  EXPECT_EQ(previousPath(Platform::kLinux, target), previous);
  EXPECT_THAT(listFolder(parentDir.path()), ElementsAre(kPrevious, kProgram));
  EXPECT_EQ(readFile(previous + "/" + kProgram), "old program");
  // The old floor stays with the old folder, so putting that folder back would bring back its
  // matching floor as well.
  EXPECT_EQ(readFile(previous + "/" + kFloorFile), oldFloor);

  auto forgot = forgetPrevious(Platform::kLinux, target);
  ASSERT_TRUE(forgot) << forgot.error().message;
  EXPECT_THAT(listFolder(parentDir.path()), ElementsAre(kProgram));
  EXPECT_EQ(readFile(target + "/" + kProgram), "new program");
  EXPECT_TRUE(forgetPrevious(Platform::kLinux, target)) << "nothing left to forget";
}

// The running program comes from the target, so an earlier one still kept is of no use.
TEST_F(InstallationFolder, InstallReplacesAnEarlierKeptFolder) {
  // This kept folder has a program but no marker and no floor, which makes it distinguishable from
  // the installation that is about to be moved away.
  fs::create_directory(previous);
  writeFile(previous + "/" + kProgram, "older program", 0755);
  auto installed = installInto(Platform::kLinux, newArchive(), target, kFloor);
  ASSERT_TRUE(installed) << installed.error().message;
  EXPECT_EQ(readFile(previous + "/" + kProgram), "old program");
  // The floor and the marker can only come from the folder just replaced, so the kept folder was
  // exchanged as a whole.
  EXPECT_THAT(listFolder(previous), ElementsAre(kFloorFile, kInstallationMarker, kProgram));
}

// Restoring uses up the kept folder: it is moved back, not copied, so the parent lists one folder
// afterwards. A second call then fails with an error and leaves the restored program alone.
TEST_F(InstallationFolder, RestorePutsTheKeptFolderBackWithItsFloor) {
  auto installed = installInto(Platform::kLinux, newArchive(), target, kFloor);
  ASSERT_TRUE(installed) << installed.error().message;
  auto restored = restorePrevious(Platform::kLinux, target);
  ASSERT_TRUE(restored) << restored.error().message;
  EXPECT_EQ(readFile(target + "/" + kProgram), "old program");
  EXPECT_EQ(readFile(floorFile()), oldFloor) << "the attempt that was undone raises nothing";
  EXPECT_THAT(listFolder(parentDir.path()), ElementsAre(kProgram));

  auto again = restorePrevious(Platform::kLinux, target);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "update: no earlier installation in " + previous);
  EXPECT_EQ(readFile(target + "/" + kProgram), "old program");
}

// Every file and folder of the new installation is on disk before the first rename, and the
// renames before the install returns.
TEST_F(InstallationFolder, NewTreeIsSyncedBeforeTheSwapAndTheSwapBeforeReturning) {
  // Both operations append to one list, because the test is about how renames and syncs
  // interleave. Each then does the real work, so the install runs to its end.
  std::vector<std::string> steps;
  DiskOps recording{.rename =
                        [&steps](const char* from, const char* to) {
                          steps.push_back(std::string("rename ") + from + " " + to);
                          return ::rename(from, to);
                        },
                    .sync =
                        [&steps](const char* path) {
                          steps.push_back(std::string("sync ") + path);
                          return DiskOps::syncPath(path);
                        }};
  auto installed = installInto(Platform::kLinux, newArchive(), target, kFloor, recording);
  ASSERT_TRUE(installed) << installed.error().message;

  // Splits the list at the first rename: what comes before must have made the new tree durable,
  // what comes after is the swap itself.
  auto firstRename = std::find_if(steps.begin(), steps.end(),
                                  [](const std::string& s) { return s.starts_with("rename "); });
  // This has to be an ASSERT, since firstRename[1] and firstRename[2] are read below and would lie
  // past the end of a shorter list.
  ASSERT_EQ(steps.end() - firstRename, 3) << "two renames and one sync after them";
  EXPECT_EQ(*firstRename, "rename " + target + " " + previous);
  std::string second = firstRename[1];
  std::string suffix = " " + target;
  ASSERT_TRUE(second.ends_with(suffix)) << second;
  // Cuts the source path out of "rename SOURCE TARGET"; the first 7 characters are "rename ". For
  // "rename /p/.tarnu-update-x/f /p/t" the length is 32 and the suffix " /p/t" has 5, so 32 - 7 -
  // 5 = 20 characters remain: "/p/.tarnu-update-x/f". Cutting at the last slash then gives the
  // work folder.
  std::string fresh = second.substr(7, second.size() - 7 - suffix.size());
  std::string work = fresh.substr(0, fresh.rfind('/'));
  // The work folder lies in the same parent as the target. A rename works only within one file
  // system, so unpacking elsewhere could make the swap fail.
  EXPECT_THAT(work, StartsWith(parentDir.path() + "/.tarnu-update-"));
  EXPECT_EQ(firstRename[2], "sync " + parentDir.path());

  std::vector<std::string> before(steps.begin(), firstRename);
  // The order of the syncs among themselves is left open. Sorting both lists still demands that
  // each path is synced exactly once and that nothing else is.
  std::sort(before.begin(), before.end());
  std::vector<std::string> want;
  // The empty string stands for the new folder itself. The floor is in the list although the
  // archive has none, so it must be written before the syncs.
  for (const char* path : {"", "/.tarnu-floor", "/.tarnu-installation", "/share",
                           "/share/tarnu-icon.png", "/tarnu-fernwartung"}) {
    want.push_back("sync " + fresh + path);
  }
  // Besides the tree, the folders that hold its directory entries are synced: the work folder for
  // the new tree, and the parent for the work folder.
  want.push_back("sync " + work);
  want.push_back("sync " + parentDir.path());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(before, want);
}

// A step that cannot be made durable is no update: the old installation stays, or comes back.
TEST_F(InstallationFolder, FailedSyncLeavesTheOldInstallationInPlace) {
  struct Case {
    const char* what;
    // Is given the path to sync and the number of renames made so far, which tells apart two syncs
    // of the same folder.
    std::function<bool(const std::string& path, int renames)> fails;
    int renames;  // how many renames were made
  };
  std::vector<Case> cases = {
      {"a file of the new tree",
       [](const std::string& path, int) { return path.ends_with("/share/tarnu-icon.png"); }, 0},
      {"the parent before the swap",
       [this](const std::string& path, int) { return path == parentDir.path(); }, 0},
      {"the parent after the swap",
       [this](const std::string& path, int renames) {
         // The parent is synced before and after the swap. With 0 renames the first sync passes;
         // after moving away and into place the count is 2 and the sync fails. The roll-back
         // raises it to 4, so a later sync of the parent would pass again.
         return renames == 2 && path == parentDir.path();
       },
       4},  // away, into place, then put back by two more
  };
  // The cases share one installation folder, so each also relies on the case before having left
  // the old installation complete.
  for (const Case& c : cases) {
    int renames = 0;
    DiskOps failing{.rename =
                        [&renames](const char* from, const char* to) {
                          ++renames;
                          return ::rename(from, to);
                        },
                    .sync =
                        [&c, &renames](const char* path) {
                          // A failure is reported as a system call does it, by errno and -1. The
                          // text "input/output error" expected below comes from this EIO.
                          if (!c.fails(path, renames)) return DiskOps::syncPath(path);
                          errno = EIO;
                          return -1;
                        }};
    auto installed = installInto(Platform::kLinux, newArchive(), target, kFloor, failing);
    ASSERT_FALSE(installed) << c.what;
    EXPECT_THAT(installed.error().message, StartsWith("sync ")) << c.what;
    EXPECT_THAT(installed.error().message, HasSubstr(": input/output error")) << c.what;
    // A count of 0 shows that the swap was not begun, so the old folder never left its place in
    // the first two cases.
    EXPECT_EQ(renames, c.renames) << c.what;
    EXPECT_EQ(readFile(target + "/" + kProgram), "old program") << c.what;
    EXPECT_EQ(readFile(floorFile()), oldFloor) << c.what;
    EXPECT_THAT(listFolder(parentDir.path()), ElementsAre(kProgram)) << c.what;
  }
}

// The floor is carried into the new folder: the swap replaces program and floor together.
TEST_F(InstallationFolder, NewFolderCarriesTheNewFloorOwnerOnly) {
  // On Linux the floor lies inside the installation folder, which is what lets a single rename
  // replace it along with the program.
  EXPECT_EQ(floorPath(Platform::kLinux, target), floorFile());
  auto installed = installInto(Platform::kLinux, newArchive(), target, kFloor);
  ASSERT_TRUE(installed) << installed.error().message;
  EXPECT_EQ(readFile(target + "/" + kProgram), "new program");
  EXPECT_EQ(readFile(floorFile()), floorText(kFloor));
  EXPECT_EQ(modeOf(floorFile()), 0600u);
  // The version passed in is 0.5.7 but 0.6.0 comes back, so the version stored in the file is the
  // one that counts.
  auto floor = ReadFloor(floorFile(), "0.5.7");
  ASSERT_TRUE(floor) << floor.error().message;
  EXPECT_EQ(floor->version, "0.6.0");
  EXPECT_EQ(floor->published, kFloor.published);
  // The exact listing shows that no temporary file is left from writing the floor.
  EXPECT_THAT(listFolder(target), ElementsAre(kFloorFile, kInstallationMarker, "share", kProgram));
}

TEST_F(InstallationFolder, AFloorInThePackageIsReplacedByTheInstallationsOwn) {
  // The planted floor is far above kFloor in both version and date, so a mix-up of the two could
  // not go unnoticed in the comparison below.
  std::string planted = floorText({.version = "99.0.0", .published = at("2099-01-01T00:00:00Z")});
  auto installed =
      installInto(Platform::kLinux,
                  newArchive(kProgram, {{.name = kFloorFile, .content = planted}}), target, kFloor);
  ASSERT_TRUE(installed) << installed.error().message;
  EXPECT_EQ(readFile(floorFile()), floorText(kFloor));
}

// The new folder is found in the archive by something other than its name, and it is installed
// under the target's name, not its own. Links and launchers that point to the target stay valid.
TEST_F(InstallationFolder, NewFolderMayHaveAnotherName) {
  auto installed =
      installInto(Platform::kLinux, newArchive("tarnu-fernwartung-0.6.0"), target, kFloor);
  ASSERT_TRUE(installed) << installed.error().message;
  EXPECT_EQ(readFile(target + "/" + kProgram), "new program");
  EXPECT_THAT(listFolder(parentDir.path()), ElementsAre(kPrevious, kProgram));
}

TEST_F(InstallationFolder, FailedSecondRenamePutsTheOldFolderBack) {
  int calls = 0;
  auto failSecond = [&calls](const char* from, const char* to) {
    // Just the second call fails, the one into place. The third is passed on to the real rename,
    // so the roll-back can succeed.
    if (++calls == 2) {
      errno = EACCES;
      return -1;
    }
    return ::rename(from, to);
  };
  auto installed =
      installInto(Platform::kLinux, newArchive(), target, kFloor, {.rename = failSecond});
  ASSERT_FALSE(installed);
  EXPECT_THAT(installed.error().message, StartsWith("rename "));
  EXPECT_THAT(installed.error().message, HasSubstr(": permission denied"));
  EXPECT_EQ(calls, 3);  // away, (failed) into place, back
  EXPECT_EQ(readFile(target + "/" + kProgram), "old program");
  EXPECT_EQ(readFile(floorFile()), oldFloor) << "a failed attempt raises nothing";
  EXPECT_THAT(listFolder(parentDir.path()), ElementsAre(kProgram));
}

// With the roll-back failing too, no program is left at the target. The error must then name the
// folder that holds the old installation, since that is where a user can recover it from.
TEST_F(InstallationFolder, FailedRollBackKeepsTheOldInstallationAndSaysWhere) {
  int calls = 0;
  auto failAfterFirst = [&calls](const char* from, const char* to) {
    if (++calls == 1) return ::rename(from, to);
    errno = EACCES;
    return -1;
  };
  auto installed =
      installInto(Platform::kLinux, newArchive(), target, kFloor, {.rename = failAfterFirst});
  ASSERT_FALSE(installed);
  EXPECT_EQ(calls, 3);  // away, (failed) into place, (failed) back
  EXPECT_THAT(installed.error().message, EndsWith("; the old installation is kept in " + previous));
  EXPECT_EQ(readFile(previous + "/" + kProgram), "old program");
  EXPECT_EQ(readFile(previous + "/" + kInstallationMarker), "0.5.7\n");
}

TEST_F(InstallationFolder, FailedFirstRenameChangesNothing) {
  // The very first rename fails, so nothing has moved and there is nothing to roll back; the new
  // tree is dropped with the work folder.
  auto failAll = [](const char*, const char*) {
    errno = EBUSY;
    return -1;
  };
  auto installed = installInto(Platform::kLinux, newArchive(), target, kFloor, {.rename = failAll});
  ASSERT_FALSE(installed);
  EXPECT_EQ(readFile(target + "/" + kProgram), "old program");
  EXPECT_EQ(readFile(floorFile()), oldFloor);
  EXPECT_THAT(listFolder(parentDir.path()), ElementsAre(kProgram));
}

TEST_F(InstallationFolder, RunningFromABuildTreeIsRefusedAndChangesNothing) {
  std::string buildTree = parentDir.path() + "/build";
  fs::create_directory(buildTree);
  writeFile(buildTree + "/" + kProgram, "built", 0755);
  // Without the marker beside it, the answer is the path of the program itself and not its folder.
  // That path then makes floorPath return an empty string and installInto refuse.
  std::string exe = installationOf(Platform::kLinux, buildTree + "/" + kProgram);
  EXPECT_EQ(exe, buildTree + "/" + kProgram);
  EXPECT_EQ(floorPath(Platform::kLinux, exe), "") << "nothing to keep a floor for";
  auto installed = installInto(Platform::kLinux, newArchive(), exe, kFloor);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().message, "update: not running from an installation folder");
  EXPECT_THAT(listFolder(buildTree), ElementsAre(kProgram));
  // The listing includes the parent, where a work folder would show up if one had been left
  // behind.
  EXPECT_THAT(listFolder(parentDir.path()), ElementsAre("build", kProgram));
}

TEST_F(InstallationFolder, PackageWithoutAnInstallationFolder) {
  std::string archive = work.path() + "/empty.zip";
  // The archive unpacks without trouble, and it does contain a folder. That folder has no marker,
  // so it is not taken for an installation.
  writeZip(archive, {{.name = "readme.txt", .content = "nothing here"},
                     {.name = "other/", .type = AE_IFDIR}});
  auto installed = installInto(Platform::kLinux, opened(archive), target, kFloor);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().message, "update: package contains no installation folder");
  EXPECT_THAT(listFolder(parentDir.path()), ElementsAre(kProgram));
}

TEST_F(InstallationFolder, ArchiveThatIsNoZipFailsToUnzip) {
  std::string archive = work.path() + "/broken.zip";
  writeFile(archive, "this is not a zip archive");
  // Opening the archive does not look at its format: opened() succeeds on this text, and the error
  // appears when it is unpacked.
  auto installed = installInto(Platform::kLinux, opened(archive), target, kFloor);
  ASSERT_FALSE(installed);
  EXPECT_THAT(installed.error().message, StartsWith("update: unzip failed: "));
  EXPECT_EQ(readFile(target + "/" + kProgram), "old program");
  EXPECT_THAT(listFolder(parentDir.path()), ElementsAre(kProgram));
}

TEST_F(InstallationFolder, InstallationOfFindsTheFolderThroughALauncherLink) {
  std::string bin = parentDir.path() + "/bin";
  fs::create_directory(bin);
  // A relative link, resolved from bin, so the lookup has to follow it before it searches for the
  // marker beside the program.
  fs::create_symlink("../" + std::string(kProgram) + "/" + kProgram, bin + "/" + kProgram);
  EXPECT_EQ(installationOf(Platform::kLinux, bin + "/" + kProgram), target);
  EXPECT_EQ(installationOf(Platform::kLinux, target + "/" + kProgram), target);
  EXPECT_EQ(installationOf(Platform::kLinux, parentDir.path() + "/missing"), "");
}

// Entries that would write outside the folder they are unpacked into.
TEST(ExtractZip, RefusesEntriesThatLeaveTheFolderAndWritesNothingOutside) {
  TempDir root("tarnu-extract");
  std::string outside = root.path() + "/outside";
  // The destination lies two levels below root, so "../../outside" leads from a/b exactly to the
  // path in outside. A successful escape would be seen there.
  std::string dest = root.path() + "/a/b";
  struct Case {
    const char* what;
    std::vector<ZipEntry> entries;
    const char* reason;
    unsigned mode = 0;  // a Unix type and mode forced onto the entries
  };
  // "ok/../../../outside" goes one level down and three up, ending at the same place as the first
  // case. The two link cases need a pair of entries: a link to root, then a file written through
  // it.
  std::vector<Case> cases = {
      {"dot-dot", {{.name = "../../outside", .content = "x"}}, "path leaves the folder"},
      {"dot-dot inside",
       {{.name = "ok/../../../outside", .content = "x"}},
       "path leaves the folder"},
      {"absolute", {{.name = outside, .content = "x"}}, "absolute path"},
      {"link out",
       {{.name = "link", .type = AE_IFLNK, .link = root.path()},
        {.name = "link/outside", .content = "x"}},
       "link points out of the folder"},
      {"link up",
       {{.name = "up", .type = AE_IFLNK, .link = "../.."}, {.name = "up/outside", .content = "x"}},
       "link points out of the folder"},
      {"character device",
       {{.name = "tty", .content = "x"}},
       "not a file, folder or link",
       0020644},
      {"block device", {{.name = "disk", .content = "x"}}, "not a file, folder or link", 0060644},
  };
  for (const Case& c : cases) {
    // Each case starts with an empty destination, so a link left by one case cannot affect the
    // next.
    fs::remove_all(root.path() + "/a");
    fs::create_directories(dest);
    std::string archive = root.path() + "/evil.zip";
    writeZip(archive, c.entries);
    // The type is patched into the finished archive and must be changed before extraction. A mode
    // of 0 means the entries stay as written.
    if (c.mode) testing::setUnixModeOfAllEntries(archive, c.mode);
    auto extracted = extractZip(archive, dest);
    ASSERT_FALSE(extracted) << c.what;
    EXPECT_THAT(extracted.error().message, HasSubstr(c.reason)) << c.what;
    EXPECT_FALSE(fs::exists(outside)) << c.what;
    // Looks at the whole of root, which also catches a file written outside under some other name.
    EXPECT_THAT(listFolder(root.path()), ElementsAre("a", "evil.zip")) << c.what;
  }
}

TEST(ExtractZip, KeepsLinksInsideTheFolderAndExecutableBits) {
  TempDir dest("tarnu-extract");
  TempDir work("tarnu-extract-work");
  std::string archive = work.path() + "/ok.zip";
  writeZip(archive, {{.name = "app/", .type = AE_IFDIR},
                     {.name = "app/run", .content = "#!/bin/sh\n", .mode = 0755},
                     {.name = "app/current", .type = AE_IFLNK, .link = "run"}});
  auto extracted = extractZip(archive, dest.path());
  ASSERT_TRUE(extracted) << extracted.error().message;
  EXPECT_EQ(::access((dest.path() + "/app/run").c_str(), X_OK), 0);
  // The link is read, not followed: it must still be a link with its relative target, and not a
  // copy of the file.
  EXPECT_EQ(fs::read_symlink(dest.path() + "/app/current"), "run");
}

// Stand-ins for the macOS tools, on PATH for the test's lifetime.
class MacTools : public ::testing::Test {
 protected:
  void SetUp() override {
    // ditto -x -k ARCHIVE DIR, done by unzip; a failure prints like the real tool.
    writeFile(bin.path() + "/ditto",
              "#!/bin/sh\n"
              "echo \"$@\" >> '" +
                  work.path() +
                  "/ditto.args'\n"
                  "[ \"$1\" = -x ] && [ \"$2\" = -k ] || exit 2\n"
                  "unzip -q \"$3\" -d \"$4\" 2>/dev/null || { echo \"ditto: Couldn't read PKZip "
                  "signature\"; exit 1; }\n",
              0755);
    // open -n BUNDLE: records its arguments, one a line.
    writeFile(bin.path() + "/open",
              "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + work.path() +
                  "/open.args.tmp'\n"
                  "mv '" +
                  work.path() + "/open.args.tmp' '" + work.path() + "/open.args'\n",
              0755);
    // The rest of PATH is kept because the scripts themselves call unzip and mv. The standard
    // folders stand in when PATH is not set.
    const char* old = std::getenv("PATH");
    path.set(bin.path() + ":" + (old ? old : "/usr/bin:/bin"));
  }

  TempDir bin{"tarnu-mac-bin"};
  TempDir work{"tarnu-mac-work"};
  ScopedEnv path{"PATH"};
};

TEST_F(MacTools, InstallReplacesTheAppBundleWithDitto) {
  TempDir apps("tarnu-apps");
  std::string bundle = apps.path() + "/Tarnu Fernwartung.app";
  fs::create_directories(bundle + "/Contents/MacOS");
  writeFile(bundle + "/Contents/MacOS/tarnu", "old");
  std::string archive = work.path() + "/update.zip";
  // The zip names just the nested file and has no entries for its folders, so unpacking has to
  // create them.
  writeZip(archive, {{.name = "Tarnu Fernwartung.app/Contents/MacOS/tarnu", .content = "new"}});

  EXPECT_EQ(installationOf(Platform::kDarwin, bundle + "/Contents/MacOS/tarnu"), bundle);
  auto installed = installInto(Platform::kDarwin, opened(archive), bundle, kFloor);
  ASSERT_TRUE(installed) << installed.error().message;
  EXPECT_EQ(readFile(bundle + "/Contents/MacOS/tarnu"), "new");
  // The floor lies beside the bundle, whose contents its code signature seals.
  std::string floor = apps.path() + "/.Tarnu Fernwartung.app.tarnu-floor";
  EXPECT_EQ(floorPath(Platform::kDarwin, bundle), floor);
  EXPECT_EQ(readFile(floor), floorText(kFloor));
  EXPECT_EQ(modeOf(floor), 0600u);
  EXPECT_THAT(listFolder(bundle + "/Contents"), ElementsAre("MacOS"));
  EXPECT_THAT(listFolder(apps.path()),
              ElementsAre(".Tarnu Fernwartung.app.previous", ".Tarnu Fernwartung.app.tarnu-floor",
                          "Tarnu Fernwartung.app"));
  EXPECT_EQ(readFile(apps.path() + "/.Tarnu Fernwartung.app.previous/Contents/MacOS/tarnu"), "old");
  // The archive is unpacked into a work folder beside the bundle, as on Linux, so the swap stays
  // within one file system.
  EXPECT_THAT(readFile(work.path() + "/ditto.args"),
              StartsWith("-x -k " + archive + " " + apps.path() + "/.tarnu-update-"));
}

TEST_F(MacTools, InstallErrors) {
  TempDir apps("tarnu-apps");
  std::string bundle = apps.path() + "/Tarnu Fernwartung.app";
  fs::create_directories(bundle);
  std::string broken = work.path() + "/broken.zip";
  writeFile(broken, "no zip");
  std::string noApp = work.path() + "/noapp.zip";
  writeZip(noApp, {{.name = "Tarnu/readme", .content = "x"}});
  // The opened archives are passed on more than once, noAppArchive in three calls, so an attempt
  // that fails must leave its archive usable.
  Archive brokenArchive = opened(broken);
  Archive noAppArchive = opened(noApp);

  auto notBundle = installInto(Platform::kDarwin, noAppArchive, apps.path() + "/tarnu", kFloor);
  ASSERT_FALSE(notBundle);
  EXPECT_EQ(notBundle.error().message, "update: not running from an .app bundle");
  auto unzip = installInto(Platform::kDarwin, brokenArchive, bundle, kFloor);
  ASSERT_FALSE(unzip);
  // What the tool prints, its final newline included, becomes the end of the error text.
  EXPECT_EQ(unzip.error().message, "update: unzip failed: ditto: Couldn't read PKZip signature\n");
  auto empty = installInto(Platform::kDarwin, noAppArchive, bundle, kFloor);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "update: package contains no .app");
  // Folders cannot be created in /proc, not even by root, so this fails whoever runs the test. The
  // message names the parent, because that is where the swap needs to write.
  auto noAccess = installInto(Platform::kDarwin, noAppArchive, "/proc/Tarnu.app", kFloor);
  ASSERT_FALSE(noAccess);
  EXPECT_EQ(noAccess.error().message, "update: no write access to /proc");
  EXPECT_THAT(listFolder(apps.path()), ElementsAre("Tarnu Fernwartung.app")) << "and no floor";
  EXPECT_EQ(floorPath(Platform::kDarwin, apps.path() + "/tarnu"), "");
}

TEST_F(MacTools, RelaunchOpensABundleInAFolderWithAnApostrophe) {
  std::string bundle = work.path() + "/Tom's Programme/Tarnu Fernwartung.app";
  fs::create_directories(bundle);
  auto started = relaunchFrom(Platform::kDarwin, bundle, "");
  ASSERT_TRUE(started) << started.error().message;
  // The script writes its arguments to a temporary file and renames it, so the wait never sees
  // half of them. One argument a line proves that the path with spaces and an apostrophe arrived
  // in one piece.
  EXPECT_EQ(waitForFile(work.path() + "/open.args"), "-n\n" + bundle + "\n");
}

TEST(LinuxRelaunch, StartsTheProgramInAFolderWithAnApostrophe) {
  TempDir root("tarnu-relaunch");
  // The quotes and $HOME would be changed or split if the path went through a shell unquoted. The
  // record file lies outside this folder, so the script can put its path in single quotes.
  std::string folder = root.path() + "/Tom's \"Programme\" $HOME";
  fs::create_directories(folder);
  std::string record = root.path() + "/started";
  writeFile(
      folder + "/" + kProgram,
      "#!/bin/sh\necho \"$0\" > '" + record + ".tmp'\nmv '" + record + ".tmp' '" + record + "'\n",
      0755);
  auto started = relaunchFrom(Platform::kLinux, folder, kProgram);
  ASSERT_TRUE(started) << started.error().message;
  // $0 is the path the program was started with, so it must equal the folder and name byte for
  // byte.
  EXPECT_EQ(waitForFile(record), folder + "/" + kProgram + "\n");
}

TEST(LinuxRelaunch, ProgramThatCannotBeStartedIsAnError) {
  TempDir folder("tarnu-relaunch");
  // Without an execute bit the file cannot be run, even by root, so the second case gives
  // "permission denied" for any user.
  writeFile(folder.path() + "/plain", "#!/bin/sh\n", 0644);
  struct Case {
    const char* program;
    const char* reason;
  };
  for (const Case& c : std::initializer_list<Case>{{"missing", "no such file or directory"},
                                                   {"plain", "permission denied"}}) {
    auto started = relaunchFrom(Platform::kLinux, folder.path(), c.program);
    ASSERT_FALSE(started) << c.program;
    EXPECT_EQ(started.error().message,
              "update: cannot start " + folder.path() + "/" + c.program + ": " + c.reason);
  }
}

TEST(LinuxTarget, RunningTestProgramIsNotAnInstallation) {
  auto exe = startExecutable();
  ASSERT_TRUE(exe) << exe.error().message;
  // Depends on the name of the test binary, which must contain "update_test".
  EXPECT_THAT(*exe, HasSubstr("update_test"));
}

}  // namespace
}  // namespace tarnu::update
