// The floor of an installation: what it has accepted, below which no manifest is taken, kept
// through updates and restarts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/json.h"
#include "support/scoped.h"
#include "update/install.h"
#include "update/update.h"
#include "update_server.h"
#include "update_testing.h"

namespace tarnu::update {
namespace {

namespace fs = std::filesystem;
using tarnu::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::kProduct;
using testing::readFile;
using testing::sha256Hex;
using testing::writeFile;
using namespace std::chrono_literals;

core::Timestamp at(const char* rfc3339) { return *core::Timestamp::parse(rfc3339); }

Manifest manifest(const std::string& version, const char* published) {
  Manifest m;
  m.version = version;
  m.published = at(published);
  return m;
}

unsigned modeOf(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 0777 : 0;
}

const core::Timestamp kNow = at("2024-06-01T12:00:00Z");
const Floor kFloor{.version = "0.7.0", .published = at("2024-06-01T10:00:00Z")};

TEST(Floor, VersionBelowTheFloorIsRefused) {
  for (const char* version : {"0.6.9", "0.7.0-beta", "v0.6.0", "0.0.1"}) {
    auto checked = CheckFloor(manifest(version, "2024-06-01T11:00:00Z"), kFloor, kNow);
    ASSERT_FALSE(checked) << version;
    EXPECT_EQ(checked.error().message,
              std::string("update: version ") + version +
                  " is below 0.7.0, which this installation has already accepted \u2013 refusing "
                  "an older update");
  }
}

// A manifest whose version is above the floor but that was published before the floor's: an
// older signed manifest (a withdrawn beta, say) that a relay serves again.
TEST(Floor, ManifestPublishedBeforeTheFloorIsARefusedReplay) {
  for (const char* published : {"2024-06-01T09:59:59Z", "2024-05-01T10:00:00Z"}) {
    auto checked = CheckFloor(manifest("0.8.0-beta", published), kFloor, kNow);
    ASSERT_FALSE(checked) << published;
    EXPECT_THAT(checked.error().message, HasSubstr("refusing a replayed manifest")) << published;
    EXPECT_THAT(checked.error().message, ::testing::StartsWith("update: manifest published "));
  }
  Manifest unstamped;  // no publication time counts as the oldest one
  unstamped.version = "0.8.0";
  EXPECT_FALSE(CheckFloor(unstamped, kFloor, kNow));
}

TEST(Floor, ManifestFromMoreThanADayAheadIsRefused) {
  auto ahead = CheckFloor(manifest("0.8.0", "2024-06-02T12:00:01Z"), kFloor, kNow);
  ASSERT_FALSE(ahead);
  EXPECT_THAT(ahead.error().message,
              HasSubstr("lies more than a day ahead of this computer's clock"));
  EXPECT_THAT(ahead.error().message, ::testing::StartsWith("update: manifest published "));
  EXPECT_TRUE(CheckFloor(manifest("0.8.0", "2024-06-02T12:00:00Z"), kFloor, kNow));
  EXPECT_FALSE(CheckFloor(manifest("0.8.0", "2030-01-01T00:00:00Z"), Floor{}, kNow))
      << "also without any floor";
}

TEST(Floor, TheFloorsOwnManifestAndLaterOnesPass) {
  EXPECT_TRUE(CheckFloor(manifest("0.7.0", "2024-06-01T10:00:00Z"), kFloor, kNow))
      << "the same manifest again: a failed attempt can be retried";
  EXPECT_TRUE(CheckFloor(manifest("0.7.0", "2024-06-01T11:00:00Z"), kFloor, kNow))
      << "the same version signed again later";
  EXPECT_TRUE(CheckFloor(manifest("0.8.0", "2024-06-01T11:00:00Z"), kFloor, kNow));
  EXPECT_TRUE(CheckFloor(manifest("0.0.1", "2020-01-01T00:00:00Z"), Floor{}, kNow))
      << "an empty floor holds nothing back";
}

TEST(Floor, RaiseTakesTheHigherVersionAndTheLaterTime) {
  Floor raised = Raise(kFloor, manifest("0.8.0", "2024-06-01T11:00:00Z"));
  EXPECT_EQ(raised.version, "0.8.0");
  EXPECT_EQ(raised.published, at("2024-06-01T11:00:00Z"));
  raised = Raise(kFloor, manifest("v0.7.0", "2024-06-01T09:00:00Z"));
  EXPECT_EQ(raised.version, "0.7.0");
  EXPECT_EQ(raised.published, kFloor.published);
  raised = Raise(Floor{}, manifest("0.1.0", "2024-06-01T09:00:00Z"));
  EXPECT_EQ(raised.version, "0.1.0");
  EXPECT_EQ(raised.published, at("2024-06-01T09:00:00Z"));
}

TEST(Floor, TheInstalledVersionIsTheFloorsMinimum) {
  TempDir dir("tarnu-floor");
  std::string path = dir.path() + "/floor";
  for (const std::string& p : {std::string(), path}) {  // no installation, no file yet
    auto floor = ReadFloor(p, "0.5.7");
    ASSERT_TRUE(floor) << floor.error().message;
    EXPECT_EQ(floor->version, "0.5.7");
    EXPECT_TRUE(floor->published.isZero());
  }
  ASSERT_TRUE(WriteFloor(path, kFloor));
  auto higher = ReadFloor(path, "0.5.7");
  ASSERT_TRUE(higher) << higher.error().message;
  EXPECT_EQ(higher->version, "0.7.0");
  EXPECT_EQ(higher->published, kFloor.published);
  auto installedAbove = ReadFloor(path, "0.9.0");  // installed by hand over the installation
  ASSERT_TRUE(installedAbove) << installedAbove.error().message;
  EXPECT_EQ(installedAbove->version, "0.9.0");
  EXPECT_EQ(installedAbove->published, kFloor.published);
}

TEST(Floor, WrittenAtomicallyForTheOwnerOnly) {
  TempDir dir("tarnu-floor");
  std::string path = dir.path() + "/floor";
  writeFile(path, "old", 0644);
  ASSERT_TRUE(WriteFloor(path, kFloor));
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_THAT(testing::listFolder(dir.path()), ElementsAre("floor")) << "no temporary file left";
  auto json = core::parse(readFile(path));
  ASSERT_TRUE(json);
  EXPECT_EQ((*json)["version"], "0.7.0");
  EXPECT_EQ(*core::Timestamp::parse((*json)["published"].get<std::string>()), kFloor.published);
}

TEST(Floor, AnUnreadableFloorIsAnErrorNotAnEmptyFloor) {
  TempDir dir("tarnu-floor");
  std::string path = dir.path() + "/floor";
  for (const char* text : {"", "{", "[]", "{\"version\": \"\"}", "{\"version\": 7}"}) {
    writeFile(path, text, 0600);
    auto floor = ReadFloor(path, "0.5.7");
    ASSERT_FALSE(floor) << text;
    EXPECT_EQ(floor.error().message, "update: invalid floor in " + path) << text;
  }
  fs::remove(path);
  fs::create_directory(path);
  auto folder = ReadFloor(path, "0.5.7");
  ASSERT_FALSE(folder);
  EXPECT_THAT(folder.error().message, ::testing::StartsWith("update: cannot read the floor: "));
}

// The real client against an installation folder of its own, with updates published on the
// relay as `scripts/release` publishes them.
class FloorClient : public testing::UpdateServer {
 protected:
  void SetUp() override {
    UpdateServer::SetUp();
    fs::create_directory(target);
    writeFile(target + "/" + kInstallationMarker, "0.5.7\n");
    writeFile(target + "/" + kProgram, "program 0.5.7", 0755);
  }

  // The archive of an installation folder of `version` and the signed manifest for it, as the
  // relay would serve them; `complete` false leaves the installation folder out of the archive.
  struct Release {
    std::string manifest;
    std::string signature;
  };
  Release release(const std::string& version, const std::string& published, bool complete = true) {
    std::string file = "tarnu-fernwartung-" + version + (complete ? "" : "-broken") + ".zip";
    std::string path = folder.path() + "/" + file;
    if (complete) {
      testing::writeZip(path, {{.name = "tarnu-fernwartung/", .type = AE_IFDIR},
                               {.name = std::string("tarnu-fernwartung/") + kInstallationMarker,
                                .content = version + "\n"},
                               {.name = std::string("tarnu-fernwartung/") + kProgram,
                                .content = "program " + version,
                                .mode = 0755}});
    } else {
      testing::writeZip(path, {{.name = "readme.txt", .content = "nothing installable"}});
    }
    std::string archive = readFile(path);
    std::string text = manifestText(version, Key(kProduct), file, sha256Hex(archive),
                                    static_cast<std::int64_t>(archive.size()), published);
    return {text, *sign::signBytes(keys.secretKey, text) + "\n"};
  }
  void serve(const Release& r) { publish(r.manifest, r.signature); }

  // A fresh client for the installation, as a newly started program makes one: everything it
  // knows comes from the installation.
  std::shared_ptr<Client> client(core::Timestamp now = kNow) {
    return newClient(Platform::kLinux,
                     {.publicKey = keys.publicKey, .target = target, .now = [now] { return now; }});
  }

  // Check, download and install as the scheduler does for a program of version `current`.
  core::Result<> update(Client& c, const std::string& current) {
    auto checked = c.check(core::Context::background(), relayURL, kProduct, current);
    if (!checked) return std::unexpected(checked.error());
    if (!checked->newer) return core::fail("not newer");
    auto archive = c.download(core::Context::background(), relayURL, checked->manifest, kProduct);
    if (!archive) return std::unexpected(archive.error());
    return c.install(*archive, checked->manifest);
  }

  std::string installedProgram() { return readFile(target + "/" + kProgram); }
  core::Result<Floor> storedFloor() { return ReadFloor(target + "/" + kFloorFile, ""); }

  static constexpr const char* kProgram = "tarnu-fernwartung";
  TempDir installRoot{"tarnu-floor-install"};
  std::string target = installRoot.path() + "/tarnu-fernwartung";
};

// The story of the task: a beta was signed and withdrawn, the release after it installed. The
// relay then serves the beta again; its version is above the installed one, so without the floor
// it would be installed. The floor came with the update and is read again after a restart.
TEST_F(FloorClient, ReplayedOlderManifestIsRefusedAfterAnUpdateAndARestart) {
  Release oldRelease = release("0.6.0", "2024-04-01T10:00:00Z");
  Release withdrawnBeta = release("0.8.0-beta", "2024-05-01T10:00:00Z");
  Release current = release("0.7.0", "2024-06-01T10:00:00Z");

  serve(current);
  {
    auto first = client();
    auto updated = update(*first, "0.5.7");
    ASSERT_TRUE(updated) << updated.error().message;
  }
  EXPECT_EQ(installedProgram(), "program 0.7.0") << "the installation was replaced";
  EXPECT_EQ(modeOf(target + "/" + kFloorFile), 0600u);
  auto floor = storedFloor();
  ASSERT_TRUE(floor) << floor.error().message;
  EXPECT_EQ(floor->version, "0.7.0");
  EXPECT_EQ(floor->published, at("2024-06-01T10:00:00Z"));

  // Restarted: a new program (version 0.7.0) with a new client reads the same installation.
  auto restarted = client();
  serve(withdrawnBeta);
  auto beta = restarted->check(core::Context::background(), relayURL, kProduct, "0.7.0");
  ASSERT_FALSE(beta) << "newer: " << beta->newer;
  EXPECT_EQ(beta.error().message,
            "update: manifest published " + at("2024-05-01T10:00:00Z").rfc3339() +
                " is older than the one this installation has already accepted (" +
                at("2024-06-01T10:00:00Z").rfc3339() + ") \u2013 refusing a replayed manifest");
  // Even a program still at the old version (one that never restarted) is held by the floor.
  EXPECT_FALSE(restarted->check(core::Context::background(), relayURL, kProduct, "0.5.7"));

  serve(oldRelease);
  auto older = restarted->check(core::Context::background(), relayURL, kProduct, "0.5.7");
  ASSERT_FALSE(older);
  EXPECT_EQ(older.error().message,
            "update: version 0.6.0 is below 0.7.0, which this installation has already accepted "
            "\u2013 refusing an older update");

  serve(current);  // the manifest of the installed version is no error, just nothing new
  auto same = restarted->check(core::Context::background(), relayURL, kProduct, "0.7.0");
  ASSERT_TRUE(same) << same.error().message;
  EXPECT_FALSE(same->newer);
  EXPECT_EQ(installedProgram(), "program 0.7.0");
}

// The floor goes from installation to installation: each update carries it into the new folder.
TEST_F(FloorClient, FloorIsCarriedThroughEveryUpdate) {
  serve(release("0.7.0", "2024-06-01T10:00:00Z"));
  ASSERT_TRUE(update(*client(), "0.5.7"));
  serve(release("0.9.0", "2024-06-01T11:00:00Z"));
  auto second = update(*client(), "0.7.0");
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(installedProgram(), "program 0.9.0");
  auto floor = storedFloor();
  ASSERT_TRUE(floor) << floor.error().message;
  EXPECT_EQ(floor->version, "0.9.0");
  EXPECT_EQ(floor->published, at("2024-06-01T11:00:00Z"));
  // Only the installation the last update replaced is kept, with the floor the check raised in
  // it: put back, it still refuses what lies below the manifest it checked.
  EXPECT_THAT(testing::listFolder(installRoot.path()),
              ElementsAre(".tarnu-fernwartung.previous", "tarnu-fernwartung"));
  std::string previous = previousPath(Platform::kLinux, target);
  EXPECT_EQ(readFile(previous + "/" + kProgram), "program 0.7.0");
  auto previousFloor = ReadFloor(previous + "/" + kFloorFile, "");
  ASSERT_TRUE(previousFloor) << previousFloor.error().message;
  EXPECT_EQ(previousFloor->version, "0.9.0");

  serve(release("0.8.0", "2024-06-01T10:30:00Z"));
  auto refused = client()->check(core::Context::background(), relayURL, kProduct, "0.9.0");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message, HasSubstr("is below 0.9.0"));
}

TEST_F(FloorClient, ManifestFromMoreThanADayInTheFutureIsRefusedBeforeAnyDownload) {
  serve(release("0.7.0", "2024-06-02T12:00:01Z"));  // kNow + 24 h + 1 s
  auto checked = client()->check(core::Context::background(), relayURL, kProduct, "0.5.7");
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message, "update: manifest published " +
                                         at("2024-06-02T12:00:01Z").rfc3339() +
                                         " lies more than a day ahead of this computer's clock (" +
                                         kNow.rfc3339Seconds() + ") \u2013 refusing it");
  EXPECT_THAT(server->httpRequests(),
              ElementsAre("/updates/manifest.json", "/updates/manifest.sig"));
  EXPECT_EQ(installedProgram(), "program 0.5.7");

  // The same manifest once the clock has caught up to within a day.
  auto later = update(*client(kNow + 1s), "0.5.7");
  ASSERT_TRUE(later) << later.error().message;
  EXPECT_EQ(installedProgram(), "program 0.7.0");
}

// No file yet: the installed version is the floor, and what lies below it is refused out loud.
TEST_F(FloorClient, WithoutAFloorFileTheInstalledVersionIsTheFloor) {
  serve(release("0.5.0", "2024-06-01T10:00:00Z"));
  auto checked = client()->check(core::Context::background(), relayURL, kProduct, "0.5.7");
  ASSERT_FALSE(checked);
  EXPECT_THAT(checked.error().message, HasSubstr("version 0.5.0 is below 0.5.7"));
  EXPECT_FALSE(fs::exists(target + "/" + kFloorFile)) << "checking writes nothing";
}

// The check raised the floor to the manifest, and an attempt that fails leaves it there: the same
// manifest can be installed again, an older one above the installed version no longer.
TEST_F(FloorClient, AfterAFailedInstallTheSameManifestIsTriedAgain) {
  ASSERT_TRUE(WriteFloor(target + "/" + kFloorFile,
                         {.version = "0.5.7", .published = at("2024-03-01T10:00:00Z")}));
  serve(release("0.7.0", "2024-06-01T10:00:00Z", /*complete=*/false));
  auto failed = update(*client(), "0.5.7");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "update: package contains no installation folder");
  EXPECT_EQ(installedProgram(), "program 0.5.7");
  auto floor = storedFloor();
  ASSERT_TRUE(floor) << floor.error().message;
  EXPECT_EQ(floor->version, "0.7.0");
  EXPECT_EQ(floor->published, at("2024-06-01T10:00:00Z"));

  serve(release("0.6.0", "2024-05-01T10:00:00Z"));
  EXPECT_FALSE(client()->check(core::Context::background(), relayURL, kProduct, "0.5.7"));
  serve(release("0.7.0", "2024-06-01T10:00:00Z"));  // the fixed package, same version and time
  auto retried = update(*client(), "0.5.7");
  ASSERT_TRUE(retried) << retried.error().message;
  EXPECT_EQ(installedProgram(), "program 0.7.0");
  EXPECT_EQ(storedFloor()->version, "0.7.0");
}

// A relay shows a newer signed manifest the program does not install, then an older release that
// is still above the installed version: the first one holds the floor all the same.
struct NotInstalled {
  const char* name;
  bool packageForThisPlatform;
  // The program was busy: the check found the update newer and nothing was installed.
  bool newer;
};
void PrintTo(const NotInstalled& c, std::ostream* os) { *os << c.name; }

class FloorNotInstalled : public FloorClient, public ::testing::WithParamInterface<NotInstalled> {};

TEST_P(FloorNotInstalled, ManifestSeenRaisesTheFloorAndTheOlderReleaseIsRefused) {
  Release seen = release("0.9.0", "2024-06-01T11:00:00Z");
  if (!GetParam().packageForThisPlatform) {
    seen.manifest = manifestText("0.9.0", "fernwartung-otheros-otherarch", "other.zip",
                                 std::string(64, '0'), 1, "2024-06-01T11:00:00Z");
    seen.signature = *sign::signBytes(keys.secretKey, seen.manifest) + "\n";
  }
  serve(seen);
  auto checked = client()->check(core::Context::background(), relayURL, kProduct, "0.5.7");
  ASSERT_TRUE(checked) << checked.error().message;
  EXPECT_EQ(checked->newer, GetParam().newer);
  EXPECT_EQ(installedProgram(), "program 0.5.7");
  auto floor = storedFloor();
  ASSERT_TRUE(floor) << floor.error().message;
  EXPECT_EQ(floor->version, "0.9.0");
  EXPECT_EQ(floor->published, at("2024-06-01T11:00:00Z"));

  for (const auto& [older, why] :
       {std::pair{release("0.8.0", "2024-06-01T10:00:00Z"), "version 0.8.0 is below 0.9.0"},
        std::pair{release("0.9.0", "2024-06-01T10:00:00Z"), "is older than the one"}}) {
    serve(older);
    auto refused = client()->check(core::Context::background(), relayURL, kProduct, "0.5.7");
    ASSERT_FALSE(refused) << why;
    EXPECT_THAT(refused.error().message, HasSubstr(why));
  }
  EXPECT_EQ(installedProgram(), "program 0.5.7");
}

INSTANTIATE_TEST_SUITE_P(Floor, FloorNotInstalled,
                         ::testing::Values(NotInstalled{"SeenWhileBusy", true, true},
                                           NotInstalled{"NoPackageForThisPlatform", false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Between the check and the installation another copy of the program raised the floor: the
// manifest is held against it once more before anything is replaced.
TEST_F(FloorClient, FloorIsReadAgainBeforeInstalling) {
  serve(release("0.7.0", "2024-06-01T10:00:00Z"));
  auto c = client();
  auto checked = c->check(core::Context::background(), relayURL, kProduct, "0.5.7");
  ASSERT_TRUE(checked) << checked.error().message;
  ASSERT_TRUE(checked->newer);
  auto archive = c->download(core::Context::background(), relayURL, checked->manifest, kProduct);
  ASSERT_TRUE(archive) << archive.error().message;
  ASSERT_TRUE(WriteFloor(target + "/" + kFloorFile,
                         {.version = "0.8.0", .published = at("2024-06-01T11:00:00Z")}));
  auto installed = c->install(*archive, checked->manifest);
  ASSERT_FALSE(installed);
  EXPECT_THAT(installed.error().message, HasSubstr("version 0.7.0 is below 0.8.0"));
  EXPECT_EQ(installedProgram(), "program 0.5.7");
}

TEST_F(FloorClient, AnUnreadableFloorStopsTheCheckWithAClearError) {
  writeFile(target + "/" + kFloorFile, "not json", 0600);
  serve(release("0.7.0", "2024-06-01T10:00:00Z"));
  auto checked = client()->check(core::Context::background(), relayURL, kProduct, "0.5.7");
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message, "update: invalid floor in " + target + "/" + kFloorFile);
  EXPECT_THAT(server->httpRequests(), IsEmpty()) << "nothing asked of the relay";
}

}  // namespace
}  // namespace tarnu::update
