/*
 * Exercises the update client from the relay address to the installed folder: address and version
 * rules, signature checks on the manifest, download checks, installation with undo, and the way
 * requests end. Most tests use the UpdateServer fixture: they publish a manifest, call check or
 * Download against the fixture's relay, and compare exact error texts. Tests that need no server
 * call the functions directly, and the request tests use a local port that accepts connections but
 * stays mute. Temporary folders hold the served files, downloads and installations, and several
 * tests list them to prove that nothing was left behind.
 */
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/encoding.h"
#include "core/json.h"
#include "relay/relay_server.h"
#include "sign/sign.h"
#include "support/scoped.h"
#include "update/http.h"
#include "update/install.h"
#include "update/update.h"
#include "update_server.h"
#include "update_testing.h"

namespace tarnu::update {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using namespace std::chrono_literals;
using tarnu::testing::ScopedEnv;
using tarnu::testing::TempDir;
using testing::readFile;
using testing::writeFile;

using testing::kProduct;
using testing::sha256Hex;
using testing::UpdateServer;

// Compared in full, en dash included, so a change to the wording in the client has to be made here
// too.
const std::string kInvalidSignature = "update: invalid signature \u2013 ignoring this update";

// ws becomes http and wss becomes https, while an https address keeps its scheme. Trailing slashes
// are dropped however many there are, and a path such as /base stays in front of /updates.
TEST(UpdateLocation, BaseURL) {
  struct Case {
    const char* relay;
    const char* want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"wss://relay.tarnu.example/", "https://relay.tarnu.example/updates"},
           {"wss://relay.tarnu.example", "https://relay.tarnu.example/updates"},
           {"ws://127.0.0.1:8080///", "http://127.0.0.1:8080/updates"},
           {"wss://relay.tarnu.example/base/", "https://relay.tarnu.example/base/updates"},
           {"https://relay.tarnu.example", "https://relay.tarnu.example/updates"},
       }) {
    EXPECT_EQ(BaseURL(c.relay), c.want) << c.relay;
  }
}

TEST(UpdateVersion, Newer) {
  struct Case {
    const char* offered;
    const char* current;
    bool want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"1.2.10", "1.2.9", true},
           {"1.3.0", "1.10.0", false},
           {"v1.2.10", "1.2.9", true},
           {"v1.2.9", "1.2.9", false},
           {"0.5.7", "0.5.7-beta", true},
           {"0.5.7-beta", "0.5.7", false},
           {"0.5.7", "0.5.7", false},
           {"1.2", "1.2.0", false},
           {"2", "1.9.9", true},
           {"1.2.x", "1.2.0", false},    // an unreadable piece counts as 0
           {"1.2.3.4", "1.2.2", false},  // the third piece keeps its dots and reads as 0
       }) {
    EXPECT_EQ(Newer(c.offered, c.current), c.want) << c.offered << " against " << c.current;
  }
}

TEST(UpdateKey, NamesProductSystemAndArchitecture) {
  EXPECT_EQ(Key("fernwartung"), std::string("fernwartung-") + version::kOS + "-" + version::kArch);
}

TEST_F(UpdateServer, CheckFindsSignedNewerVersion) {
  publish(manifestText("0.6.0", Key(kProduct), "tarnu.zip", std::string(64, 'a'), 10));
  auto checked = check();
  ASSERT_TRUE(checked) << checked.error().message;
  EXPECT_TRUE(checked->newer);
  EXPECT_EQ(checked->manifest.version, "0.6.0");
  EXPECT_EQ(checked->manifest.notes, "Fehlerbehebungen");
  ASSERT_TRUE(checked->manifest.packages.contains(Key(kProduct)));
  EXPECT_EQ(checked->manifest.packages.at(Key(kProduct)).size, 10);
  EXPECT_FALSE(check("0.6.0")->newer);
}

// The signature is served as text, so a line end or spaces added around it must not matter. The
// manifest gets no such tolerance, as its exact bytes are what was signed.
TEST_F(UpdateServer, SignatureWithSurroundingWhiteSpaceVerifies) {
  std::string manifest = manifestText("0.6.0", Key(kProduct), "tarnu.zip", "", 1);
  std::string sig = *sign::signBytes(keys.secretKey, manifest);
  for (const std::string& served : {sig + "\n", sig + "\r\n", "  " + sig + "\n\n", sig}) {
    publish(manifest, served);
    auto checked = check();
    ASSERT_TRUE(checked) << checked.error().message;
    EXPECT_TRUE(checked->newer);
  }
}

TEST_F(UpdateServer, OneChangedManifestByteFailsTheSignature) {
  std::string manifest = manifestText("0.6.0", Key(kProduct), "tarnu.zip", "", 1);
  std::string sig = *sign::signBytes(keys.secretKey, manifest);
  std::string tampered = manifest;
  // Turns 0.6.0 into 1.6.0, which is still well-formed JSON with a newer version, so the signature
  // is the only thing that can refuse it.
  tampered[tampered.find("0.6.0")] = '1';
  publish(tampered, sig);
  auto checked = check();
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message, kInvalidSignature);
}

// Four ways to fail with one message: a genuine signature by a different key, text that isn't
// base64, nothing at all, and base64 that decodes properly but to only 63 bytes.
TEST_F(UpdateServer, SignatureOfAnotherKeyOrGarbageIsInvalid) {
  std::string manifest = manifestText("0.6.0", Key(kProduct), "tarnu.zip", "", 1);
  auto other = sign::generateKeyPair();
  for (const std::string& sig :
       {*sign::signBytes(other.secretKey, manifest), std::string("not base64!"), std::string(),
        core::base64Encode(std::string(63, 'x'))}) {
    publish(manifest, sig);
    auto checked = check();
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message, kInvalidSignature);
  }
}

// The signature passed is empty too, yet the error names the key, so an unusable key is reported
// ahead of a bad signature. The last key decodes properly, but to only 31 bytes.
TEST(UpdateSignature, BadPublicKey) {
  for (std::string key :
       {std::string(), std::string("%%%"), core::base64Encode(std::string(31, 'k'))}) {
    auto verified = VerifyManifest("{}", "", key);
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error().message, "update: bad public key");
  }
}

// Version 9.9.9 alone would count as newer; without a package for this platform's key the check
// still succeeds, reports that version and leaves newer false. Download treats the same manifest
// as an error, so callers should look at newer first.
TEST_F(UpdateServer, NoPackageForThisPlatformIsNotNewerAndNoError) {
  publish(manifestText("9.9.9", "fernwartung-plan9-mips", "tarnu.zip", "", 1));
  auto checked = check();
  ASSERT_TRUE(checked) << checked.error().message;
  EXPECT_FALSE(checked->newer);
  EXPECT_EQ(checked->manifest.version, "9.9.9");
  auto downloaded = Download(core::Context::background(), relayURL, checked->manifest, kProduct);
  ASSERT_FALSE(downloaded);
  EXPECT_EQ(downloaded.error().message, "update: no package for this system");
}

// Nothing has been published, and the error carries the full address along with the status.
TEST_F(UpdateServer, MissingManifestIsAnHTTPError) {
  auto checked = check();
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message, BaseURL(relayURL) + "/manifest.json: HTTP 404");
}

// An array in place of the object and a number in place of the version string both fail. Only the
// failure is asserted, not its wording.
TEST_F(UpdateServer, SignedManifestThatIsNotAManifestIsADecodingError) {
  publish("[1, 2]");
  EXPECT_FALSE(check());
  publish("{\"version\": 7}");
  EXPECT_FALSE(check());
}

// The version is fine in these manifests, so it is the type of packages that decides: array,
// string, number and boolean are refused rather than read as an empty list, which would look like
// a missing package.
TEST_F(UpdateServer, PackagesThatAreNoObjectMakeAnInvalidManifest) {
  for (const char* packages : {"[]", "\"x\"", "7", "true"}) {
    publish(std::string("{\"version\": \"9.9.9\", \"packages\": ") + packages + "}");
    auto checked = check();
    ASSERT_FALSE(checked) << packages;
    EXPECT_EQ(checked.error().message, "invalid manifest");
  }
}

// The download result owns the file on disk, which is why the test looks at path, content and mode
// inside the inner scope and at the emptied folder after it.
TEST_F(UpdateServer, DownloadStoresTheCheckedArchiveInAnOwnerOnlyFile) {
  std::string archive = "PK archive bytes \x01\x02";
  Manifest m = publishArchive(archive, "tarnu-9.0.0.zip", static_cast<std::int64_t>(archive.size()),
                              sha256Hex(archive));
  std::string path;
  {
    auto downloaded = Download(core::Context::background(), relayURL, m, kProduct);
    ASSERT_TRUE(downloaded) << downloaded.error().message;
    path = downloaded->path();
    EXPECT_THAT(path, StartsWith(temp.path() + "/tarnu-update-"));
    EXPECT_EQ(readFile(path), archive);
    struct stat info;
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // Masks off the file type bits and leaves the permissions: read and write for the owner,
    // nothing for others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
  }
  EXPECT_THAT(testing::listFolder(temp.path()), IsEmpty()) << "removed with the archive";
}

// The checked bytes are installed even when another file takes the archive's name between the
// check and the installation.
TEST_F(UpdateServer, ArchiveReplacedAfterItsCheckStillInstallsTheCheckedOne) {
  // Builds an archive with one program file and returns its bytes, so the same layout can serve as
  // the published archive and as the one swapped in. Only the program's content differs.
  auto zip = [&](const std::string& path, const std::string& program) {
    testing::writeZip(path, {{.name = "app/", .type = AE_IFDIR},
                             {.name = std::string("app/") + kInstallationMarker, .content = "9\n"},
                             {.name = "app/program", .content = program}});
    return readFile(path);
  };
  std::string checked = zip(folder.path() + "/tarnu-9.0.0.zip", "signed program");
  Manifest m = publishArchive(checked, "tarnu-9.0.0.zip", static_cast<std::int64_t>(checked.size()),
                              sha256Hex(checked));
  auto downloaded = Download(core::Context::background(), relayURL, m, kProduct);
  ASSERT_TRUE(downloaded) << downloaded.error().message;
  std::string other = temp.path() + "/other.zip";
  zip(other, "planted program");
  // rename replaces the name in one step: the path now leads to the other archive, while the
  // downloaded object still stands for the checked one. An installer that opened the path again
  // would install "planted program".
  ASSERT_EQ(::rename(other.c_str(), downloaded->path().c_str()), 0);

  TempDir parent("tarnu-install");
  std::string target = parent.path() + "/app";
  ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
  // The old installation is marked 1 and the archive carries 9.
  writeFile(target + "/" + kInstallationMarker, "1\n");
  auto installed = installInto(Platform::kLinux, *downloaded, target, {.version = "9.0.0"});
  ASSERT_TRUE(installed) << installed.error().message;
  EXPECT_EQ(readFile(target + "/program"), "signed program");
}

// A relaunch that cannot start the new program is an error the program hears before it quits,
// and the client can then put the installation that is still running back in place.
TEST(UpdateClient, FailedRelaunchCanBeUndoneAndAStartForgetsTheReplacedInstallation) {
  TempDir parent("tarnu-client-install");
  std::string target = parent.path() + "/app";
  ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
  writeFile(target + "/" + kInstallationMarker, "1\n");
  auto client = newClient(Platform::kLinux, {.target = target});
  std::string previous = previousPath(Platform::kLinux, target);
  Manifest manifest{.version = "9.0.0", .published = core::Timestamp::now()};
  // Runs twice, once to be undone and once to be kept. It returns nothing because ASSERT_ macros
  // can only be used in a void function.
  auto install = [&] {
    // Holds no program of the running one's name; removed with the archive.
    std::string zip = parent.path() + "/update.zip";
    testing::writeZip(zip, {{.name = "app/", .type = AE_IFDIR},
                            {.name = std::string("app/") + kInstallationMarker, .content = "9\n"}});
    auto archive = Archive::open(zip);
    ASSERT_TRUE(archive) << archive.error().message;
    auto installed = client->install(*archive, manifest);
    ASSERT_TRUE(installed) << installed.error().message;
    ASSERT_EQ(readFile(target + "/" + kInstallationMarker), "9\n");
  };

  // First round: the marker goes from 1 to 9, the relaunch fails, and restore brings back 1.
  // Afterwards the parent holds only app, so neither the replaced copy nor the new one lingers
  // beside it.
  install();
  auto relaunched = client->relaunch();
  ASSERT_FALSE(relaunched);
  EXPECT_THAT(relaunched.error().message, StartsWith("update: cannot start " + target + "/"));
  EXPECT_THAT(relaunched.error().message, HasSubstr(": no such file or directory"));
  auto restored = client->restore();
  ASSERT_TRUE(restored) << restored.error().message;
  EXPECT_EQ(readFile(target + "/" + kInstallationMarker), "1\n");
  EXPECT_THAT(testing::listFolder(parent.path()), ::testing::ElementsAre("app"));

  // Second round: this time the update stays. The old installation waits as .app.previous with
  // marker 1 until forgetPrevious deletes it, and app keeps marker 9.
  install();
  EXPECT_THAT(testing::listFolder(parent.path()), ::testing::ElementsAre(".app.previous", "app"));
  EXPECT_EQ(readFile(previous + "/" + kInstallationMarker), "1\n");
  auto forgot = client->forgetPrevious();
  ASSERT_TRUE(forgot) << forgot.error().message;
  EXPECT_THAT(testing::listFolder(parent.path()), ::testing::ElementsAre("app"));
  EXPECT_EQ(readFile(target + "/" + kInstallationMarker), "9\n");
}

// The archive has 1000 bytes, so announced sizes of 999 and 1001 miss by one in either direction
// even though the digest is right. The digest is compared case-sensitively: the correct one in
// capitals is refused as well. Size and digest errors share one message, and the final listing
// shows that rejected downloads leave no file.
TEST_F(UpdateServer, ArchiveThatDoesNotMatchTheManifestIsRejected) {
  std::string archive(1000, 'z');
  struct Case {
    const char* what;
    std::int64_t size;
    std::string sha256;
  };
  std::string upper = sha256Hex(archive);
  // toupper is undefined for negative values, which a plain char may hold, hence the detour
  // through unsigned char.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  for (const Case& c : std::initializer_list<Case>{
           {"one byte longer than announced", 999, sha256Hex(archive)},
           {"one byte shorter than announced", 1001, sha256Hex(archive)},
           {"upper-case digest", 1000, upper},
           {"other digest", 1000, sha256Hex("other")},
       }) {
    Manifest m = publishArchive(archive, "tarnu.zip", c.size, c.sha256);
    auto downloaded = Download(core::Context::background(), relayURL, m, kProduct);
    ASSERT_FALSE(downloaded) << c.what;
    EXPECT_EQ(downloaded.error().message, "update: package does not match the signed manifest")
        << c.what;
  }
  EXPECT_THAT(testing::listFolder(temp.path()), IsEmpty());
}

// Slash, backslash and two dots in a row are refused anywhere in the name, so even x..zip fails
// although it names no other folder. The manifest is built by hand, without check, so the empty
// request list at the end proves that Download looks at the name before it contacts the server.
TEST_F(UpdateServer, BadFileNamesAreRejectedBeforeAnyRequest) {
  for (const char* file : {"../tarnu.zip", "a/tarnu.zip", "a\\tarnu.zip", "..", "x..zip"}) {
    Manifest m;
    m.version = "9.0.0";
    m.packages[Key(kProduct)] = {.file = file, .sha256 = std::string(64, '0'), .size = 1};
    auto path = Download(core::Context::background(), relayURL, m, kProduct);
    ASSERT_FALSE(path) << file;
    EXPECT_EQ(path.error().message, "update: bad file name") << file;
  }
  EXPECT_THAT(server->httpRequests(), IsEmpty());
}

// Of 100000 bytes a limit of 10 returns the first 10 and still succeeds, so a caller that must
// notice a cut body has to compare sizes itself. A limit equal to the length returns everything.
TEST_F(UpdateServer, ReadingStopsSilentlyAtTheLimit) {
  writeFile(folder.path() + "/big", std::string(100000, 'b'));
  auto body = get(core::Context::background(), BaseURL(relayURL) + "/big", 10);
  ASSERT_TRUE(body) << body.error().message;
  EXPECT_EQ(*body, std::string(10, 'b'));
  auto whole = get(core::Context::background(), BaseURL(relayURL) + "/big", 100000);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->size(), 100000u);
}

// A TCP port on 127.0.0.1 that takes connections (the kernel completes them) and never answers.
class SilentServer {
 public:
  // The port in addr stays 0, which lets the kernel pick a free one; getsockname then reads back
  // which it was. There is no accept call: listening is enough for clients to connect.
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentServer() { ::close(fd_); }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// Check blocks this thread, so the cancellation has to come from another one, 200 ms after the
// start.
TEST(UpdateRequest, EndOfTheCallersContextAbortsTheTransferAtOnce) {
  SilentServer silent;
  auto ctx = core::Context::withCancel(core::Context::background());
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(200ms);
    ctx->cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto checked = Check(ctx, silent.url(), kProduct, "0.5.7", {}, core::Timestamp::now(), "");
  auto took = std::chrono::steady_clock::now() - start;
  // Join before the first ASSERT: a failing one returns from the test, and destroying a thread
  // that is still joinable ends the whole program.
  canceller.join();
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message,
            "Get \"" + BaseURL(silent.url()) + "/manifest.json\": context canceled");
  // Nowhere near the request's own 600-second limit (generous for a loaded machine).
  EXPECT_LT(took, 5s);
}

// Same mute server, but here the context runs out by itself after 300 ms; the error then speaks of
// the deadline, not of a cancellation.
TEST(UpdateRequest, DeadlineOfTheCallersContextEndsAWaitForASilentServer) {
  SilentServer silent;
  auto ctx = core::Context::withTimeout(core::Context::background(), 300ms);
  auto checked = Check(ctx, silent.url(), kProduct, "0.5.7", {}, core::Timestamp::now(), "");
  ASSERT_FALSE(checked);
  EXPECT_THAT(checked.error().message, HasSubstr("context deadline exceeded"));
}

TEST(UpdateRequest, RefusedConnectionIsATransportError) {
  std::uint16_t port;
  {
    // The probe's destructor closes the port at the end of this block, so the later connection is
    // refused instead of left waiting. The number is whatever follows the last colon of its
    // address.
    SilentServer probe;  // a port that was free a moment ago and is closed now
    port = static_cast<std::uint16_t>(std::stoi(probe.url().substr(probe.url().rfind(':') + 1)));
  }
  auto body =
      get(core::Context::background(), "http://127.0.0.1:" + std::to_string(port) + "/x", 10);
  ASSERT_FALSE(body);
  EXPECT_THAT(body.error().message, StartsWith("Get \"http://127.0.0.1:"));
}

}  // namespace
}  // namespace tarnu::update
