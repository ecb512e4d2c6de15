/*
 * Checks how the agent's identity record (secret, code, remembered consent and crypto session) is
 * kept on disk between starts. Tests plant a file, a link or loose permissions, load through a new
 * IdentityStore as a next start would, and look at both the returned Identity and the disk. A
 * record that others could have written is ignored and a new secret made; it is stored only if the
 * folder is ours alone. Later tests cover saving: the size limit, a full disk, the IdentityWriter
 * with its own thread, and the clearing of consent.
 */
#include "agentcore/identity.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <limits>
#include <thread>
#include <vector>

#include "core/files.h"
#include "core/json.h"
#include "e2e/e2e.h"
#include "support/platform_fake/fake_system.h"
#include "support/scoped.h"
#include "support/small_tmpfs.h"

namespace tarnu::agentcore {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Stores share system_ with the test, so a change such as resetting config applies to every store
// made afterwards.
class IdentityStoreTest : public ::testing::Test {
 protected:
  // Only the temporary folder exists at first. The config folder is left to the store, so that the
  // tests also cover its creation.
  void SetUp() override {
    system_ = std::make_shared<platform::FakeSystem>();
    system_->config = root_ + "/config";
    system_->temp = root_ + "/tmp";
    fs::create_directory(system_->temp);
  }
  // A new store for each call, so what a test loads back has come from the disk and not from an
  // earlier object's memory.
  IdentityStore store(std::string dataDir = {}) { return IdentityStore(system_, dataDir); }
  std::string folder() { return fs::path(store().identityPath()).parent_path(); }
  // A record with a remembered consent that the agent must not take up when it is not ours.
  static std::string planted(std::size_t padding = 0) {
    // The secret has the right length and the consent is far from over, so nothing but the
    // distrust of its place keeps the record from being used. The padding sets the file size to
    // the byte.
    return R"({"secret":")" + std::string(64, 'e') + R"(","pad":")" + std::string(padding, ' ') +
           R"(","consent_operator":"Mallory","consent_until":"2999-01-01T00:00:00Z"})";
  }

  // Stands before root_, which is initialised from it.
  testing::TempDir tmp_{"tarnu-identity"};
  const std::string root_ = tmp_.path();
  std::shared_ptr<platform::FakeSystem> system_;
};

// A given data folder is used as it is, without the product's subfolder. Otherwise the config
// folder comes first and the temporary one serves when there is none.
TEST_F(IdentityStoreTest, LocationRules) {
  EXPECT_EQ(store("/fixed").identityPath(), "/fixed/agent.json");
  EXPECT_EQ(store().identityPath(), root_ + "/config/Tarnu Fernwartung/agent.json");
  system_->config.reset();
  EXPECT_EQ(store().identityPath(), root_ + "/tmp/Tarnu Fernwartung/agent.json");
}

TEST_F(IdentityStoreTest, FirstLoadMakesSecretAndPrivateFile) {
  auto id = store().loadIdentity();
  EXPECT_EQ(id.secret.size(), 64u);
  auto path = store().identityPath();
  auto text = core::readWholeFile(path);
  ASSERT_TRUE(text);
  // Empty fields are left out, but the end of consent is written even when unset, as the zero
  // time.
  EXPECT_EQ(*text, "{\n  \"secret\": \"" + id.secret +
                       "\",\n  \"consent_until\": \"0001-01-01T00:00:00Z\"\n}");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // Readable by the owner alone, as is the folder below: the file holds the secret.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(fs::path(path).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(store().loadIdentity().secret, id.secret);  // kept once made
}

TEST_F(IdentityStoreTest, UnreadableFileIsReplacedAndMissingSecretIsAdded) {
  auto path = store().identityPath();
  // The folder is made private first, because a record in a folder that others may write would be
  // ignored for that reason.
  ASSERT_TRUE(core::makePrivateDirs(fs::path(path).parent_path()));
  ASSERT_TRUE(core::writeFileAtomic(path, "not json", 0600));
  EXPECT_EQ(store().loadIdentity().secret.size(), 64u);
  // A record without a secret is completed, not replaced: the code and the operator survive.
  ASSERT_TRUE(core::writeFileAtomic(path, R"({"code":"123","consent_operator":"Anna"})", 0600));
  auto id = store().loadIdentity();
  EXPECT_EQ(id.code, "123");
  EXPECT_EQ(id.consentOp, "Anna");
  EXPECT_EQ(id.secret.size(), 64u);
}

TEST_F(IdentityStoreTest, FieldOfTheWrongTypeKeepsEveryOtherField) {
  const std::string secret(64, 'a');
  const std::string until = "2030-01-02T03:04:05Z";
  struct Case {
    const char* key;
    const char* badValue;
  };
  // One bad field at a time. "yesterday" has the right type but is no time, and "unknown" is a key
  // the record does not have; both must do no more harm than a wrong type.
  for (const auto& c :
       {Case{"code", "123"}, Case{"consent_operator", "{}"}, Case{"consent_until", "\"yesterday\""},
        Case{"consent_until", "5"}, Case{"e2e", "[1]"}, Case{"unknown", "true"}}) {
    SCOPED_TRACE(c.key + std::string("=") + c.badValue);
    core::Json record = {{"code", "ABC123DEF"},
                         {"secret", secret},
                         {"consent_operator", "Anna"},
                         {"consent_until", until},
                         {"e2e", "opaque"}};
    std::string text = core::dump(record);
    // Put the bad value in place of the key's, or in front of all keys when it is new.
    const std::string key = "\"" + std::string(c.key) + "\":";
    // The record is edited as text, for example from "code":"ABC123DEF" to "code":123.
    auto at = text.find(key);
    if (at == std::string::npos) {
      // Position 1 is just behind the opening brace.
      text.insert(1, key + c.badValue + ",");
    } else {
      // The value ends at the next comma or brace, which works because none of the values above
      // contains either.
      auto end = text.find_first_of(",}", text.find(':', at));
      text.replace(at, end - at, key + c.badValue);
    }
    auto path = store().identityPath();
    ASSERT_TRUE(core::makePrivateDirs(fs::path(path).parent_path()));
    ASSERT_TRUE(core::writeFileAtomic(path, text, 0600));

    auto id = store().loadIdentity();
    const std::string bad = c.key;
    EXPECT_EQ(id.secret, secret);
    // Only the bad field falls back to its empty value. Losing the secret or the code over a
    // broken consent would make the agent a different one to the other side.
    EXPECT_EQ(id.code, bad == "code" ? "" : "ABC123DEF");
    EXPECT_EQ(id.consentOp, bad == "consent_operator" ? "" : "Anna");
    EXPECT_EQ(id.consentUntil.rfc3339(), bad == "consent_until"
                                             ? "0001-01-01T00:00:00Z"
                                             : core::Timestamp::parse(until)->rfc3339());
    EXPECT_EQ(id.e2e, bad == "e2e" ? "" : "opaque");
  }
}

TEST_F(IdentityStoreTest, SharedTempFolderOfSomeoneElseIsNeverUsed) {
  system_->config.reset();
  std::string folder = system_->temp + "/Tarnu Fernwartung";
  fs::create_directory(folder);
  // Set by chmod because the mode of a new folder is narrowed by the umask.
  chmod(folder.c_str(), 0777);  // anyone could have planted a file here
  std::string planted = R"({"secret":")" + std::string(64, 'e') +
                        R"(","consent_operator":"Mallory",)"
                        R"("consent_until":"2999-01-01T00:00:00Z"})";
  ASSERT_TRUE(core::writeFileAtomic(folder + "/agent.json", planted, 0644));
  // The agent still gets a usable identity with a new secret, but it is not stored, as the
  // unchanged file below shows.
  auto id = store().loadIdentity();
  EXPECT_NE(id.secret, std::string(64, 'e'));
  EXPECT_TRUE(id.consentOp.empty());
  EXPECT_EQ(*core::readWholeFile(folder + "/agent.json"), planted);  // not written through

  fs::remove_all(folder);
  // Now the folder's name is a link to a folder that is ours. Following it would leave an
  // agent.json in root_.
  fs::create_directory_symlink(root_, folder);
  EXPECT_TRUE(store().loadIdentity().consentOp.empty());
  EXPECT_FALSE(fs::exists(root_ + "/agent.json"));
}

// The counterpart of the test above: a temporary folder that the store has made itself is used
// like any other, so what counts is who can write it, not where it lies.
TEST_F(IdentityStoreTest, OwnSharedTempFolderWorks) {
  system_->config.reset();
  auto id = store().loadIdentity();
  id.code = "999";
  store().save(id);
  EXPECT_EQ(store().loadIdentity().code, "999");
}

TEST_F(IdentityStoreTest, SymlinkedFolderInConfigLocationIsNotFollowed) {
  const std::string elsewhere = root_ + "/elsewhere";
  // Folder and file are private and ours, so the link is the one reason left to refuse them.
  ASSERT_TRUE(core::makePrivateDirs(elsewhere));
  ASSERT_TRUE(core::writeFileAtomic(elsewhere + "/agent.json", planted(), 0600));
  ASSERT_TRUE(core::makePrivateDirs(root_ + "/config"));
  fs::create_directory_symlink(elsewhere, folder());

  auto id = store().loadIdentity();
  EXPECT_NE(id.secret, std::string(64, 'e'));
  EXPECT_TRUE(id.consentOp.empty());
  EXPECT_EQ(*core::readWholeFile(elsewhere + "/agent.json"), planted());  // not written through
  // One entry, the planted file: no temporary file was left behind the link either.
  EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere), fs::directory_iterator()), 1);
}

// A link in place of the file is handled differently from one in place of the folder. The folder
// is ours, so the name can be taken over by a real file, and the next load finds the new secret
// there.
TEST_F(IdentityStoreTest, SymlinkedFileIsNotFollowedAndReplacedByOurOwn) {
  const std::string outside = root_ + "/outside.json";
  ASSERT_TRUE(core::writeFileAtomic(outside, planted(), 0600));
  ASSERT_TRUE(core::makePrivateDirs(folder()));
  fs::create_symlink(outside, store().identityPath());

  auto id = store().loadIdentity();
  EXPECT_NE(id.secret, std::string(64, 'e'));
  EXPECT_TRUE(id.consentOp.empty());
  EXPECT_EQ(*core::readWholeFile(outside), planted());
  EXPECT_FALSE(fs::is_symlink(store().identityPath()));
  EXPECT_EQ(store().loadIdentity().secret, id.secret);
}

TEST_F(IdentityStoreTest, WritesLeaveNoTemporaryFilesAndClearThoseOfEarlierVersions) {
  ASSERT_TRUE(core::makePrivateDirs(folder()));
  // Sixteen hex digits mark a leftover temporary file. ".agent-notes.tmp" has the same start and
  // end but no such digits and must stay, so the clearing may not take everything between the two.
  const std::string oldTemp = folder() + "/.agent-0123456789abcdef.tmp";
  const std::vector<std::string> kept = {folder() + "/.agent-notes.tmp", folder() + "/other.txt"};
  for (const auto& path : kept) ASSERT_TRUE(core::writeFileAtomic(path, "x", 0600));
  ASSERT_TRUE(core::writeFileAtomic(oldTemp, "half a record", 0600));
  // A link under the one temporary name is replaced, not followed.
  const std::string outside = root_ + "/outside.json";
  ASSERT_TRUE(core::writeFileAtomic(outside, planted(), 0600));
  fs::create_symlink(outside, folder() + "/.agent.json.tmp");

  auto id = store().loadIdentity();
  EXPECT_EQ(*core::readWholeFile(outside), planted());
  EXPECT_FALSE(fs::exists(oldTemp));
  // Asks about the name itself and not about what a link there leads to.
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder() + "/.agent.json.tmp")));
  for (const auto& path : kept) EXPECT_TRUE(fs::exists(path)) << path;
  EXPECT_EQ(store().loadIdentity().secret, id.secret);
}

TEST_F(IdentityStoreTest, OversizedFileIsNotRead) {
  ASSERT_TRUE(core::makePrivateDirs(folder()));
  // Each unit of padding adds one byte, so this fills the file to exactly kIdentityFileLimit. One
  // more byte below and the record is ignored, which shows as a new secret.
  const std::size_t atLimit = kIdentityFileLimit - planted().size();
  ASSERT_TRUE(core::writeFileAtomic(store().identityPath(), planted(atLimit), 0600));
  EXPECT_EQ(store().loadIdentity().secret, std::string(64, 'e'));  // the limit itself is fine

  ASSERT_TRUE(core::writeFileAtomic(store().identityPath(), planted(atLimit + 1), 0600));
  auto id = store().loadIdentity();
  EXPECT_NE(id.secret, std::string(64, 'e'));
  EXPECT_TRUE(id.consentOp.empty());
}

TEST_F(IdentityStoreTest, FileOrFolderNotOursAloneIsNotTrustedInConfigLocation) {
  const passwd* nobody = ::getpwnam("nobody");
  // Giving a file to another user needs root and an account to give it to; without them the
  // foreign cases are skipped and the others still run.
  const bool canChown = ::geteuid() == 0 && nobody != nullptr;
  struct Case {
    const char* name;
    bool onFolder;
    mode_t mode;
    bool foreign;
  };
  // Write permission for the group counts as much as for everyone. The foreign cases keep private
  // modes, so that ownership alone decides.
  for (const auto& c :
       {Case{"world-writable file", false, 0666, false},
        Case{"group-writable file", false, 0620, false}, Case{"foreign file", false, 0600, true},
        Case{"world-writable folder", true, 0777, false},
        Case{"group-writable folder", true, 0770, false},
        Case{"foreign folder", true, 0700, true}}) {
    SCOPED_TRACE(c.name);
    if (c.foreign && !canChown) continue;  // needs root to give a file away
    // Starts each case from an empty private folder, since the last one left wrong modes or owners
    // behind.
    fs::remove_all(folder());
    ASSERT_TRUE(core::makePrivateDirs(folder()));
    const std::string path = store().identityPath();
    ASSERT_TRUE(core::writeFileAtomic(path, planted(), 0600));
    // Only one of the two is spoiled, the other stays private and ours.
    const std::string target = c.onFolder ? folder() : path;
    ASSERT_EQ(::chmod(target.c_str(), c.mode), 0);
    if (c.foreign) {
      ASSERT_EQ(::chown(target.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    }

    auto id = store().loadIdentity();
    EXPECT_NE(id.secret, std::string(64, 'e'));
    EXPECT_TRUE(id.consentOp.empty());
    struct stat st {};
    // lstat describes the entry itself, so a link in its place would not pass for a file of ours.
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    if (c.onFolder) {
      EXPECT_EQ(*core::readWholeFile(path), planted());  // nothing written into it
    } else {
      // Replaced by a file of ours alone, which the next start trusts.
      EXPECT_EQ(st.st_uid, ::geteuid());
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      EXPECT_EQ(store().loadIdentity().secret, id.secret);
    }
  }
}

// A record too large for the read limit was written as it was; the next start could not read it
// and made a new secret, a new session code. Now the parts that only serve a resume give way.
TEST_F(IdentityStoreTest, SaveNeverWritesWhatTheNextStartCannotRead) {
  // The secret and the code are what must survive every save below.
  Identity id = store().loadIdentity();
  id.code = "123456789";
  struct Case {
    const char* what;
    std::string consentOp;
    std::string e2e;
    bool keepsConsent;
  };
  // As long as the whole file may be, so a record with this in any field is too large.
  const std::string huge(kIdentityFileLimit, 'x');
  // The crypto session gives way first, and if that is enough the consent stays. With an operator
  // name that is itself too long, the consent goes as well, and the crypto session with it,
  // although that one is small.
  for (const auto& c :
       std::vector<Case>{{"small", "Anna", "c2Vzc2lvbg==", true},
                         {"crypto session too large", "Anna", huge, true},
                         {"operator name too large", huge, "c2Vzc2lvbg==", false}}) {
    SCOPED_TRACE(c.what);
    id.consentOp = c.consentOp;
    id.consentUntil = core::Timestamp::now() + 60s;
    id.e2e = c.e2e;
    store().save(id);
    EXPECT_LE(fs::file_size(store().identityPath()), kIdentityFileLimit);
    auto back = store().loadIdentity();
    EXPECT_EQ(back.secret, id.secret);
    EXPECT_EQ(back.code, "123456789");
    EXPECT_EQ(back.consentOp, c.keepsConsent ? c.consentOp : "");
    // The length check tells the small crypto session from the huge one, which is dropped even
    // where the consent is kept.
    EXPECT_EQ(back.e2e, c.e2e.size() < 100 && c.keepsConsent ? c.e2e : "");
  }
}

// The replay table travels in the identity file. Full, with every number at its widest, it still
// fits well within the file and resumes refusing what it refused before.
TEST_F(IdentityStoreTest, AFullReplayTableWithTheWidestNumbersStillFitsAndResumes) {
  // Both ends of one session, made from the same code; the last argument tells the console's side
  // from the agent's.
  const auto consoleKeys = *e2e::NewKeyPair();
  const auto agentKeys = *e2e::NewKeyPair();
  const std::string c = consoleKeys.Public(), a = agentKeys.Public();
  auto console = *e2e::Derive(consoleKeys, a, c, a, "123456789", true);
  auto agent = *e2e::Derive(agentKeys, c, c, a, "123456789", false);
  // An exported session is JSON in base64. It is unpacked here so that its fields can be changed
  // before the import.
  core::Json state = *core::parse(core::asText(*core::base64Decode(console->Export())));
  // 20 digits, the widest a 64-bit number gets, with one step left before it would wrap.
  state["seq"] = std::numeric_limits<std::uint64_t>::max() - 1;
  std::string lastSealed;
  // Fills the table: each round imports the console's state under another random sender and lets
  // the agent open one message from it.
  for (std::size_t i = 0; i < e2e::kReplaySenders; ++i) {
    state["sender"] = core::randomHex(8);
    auto lane = *e2e::Session::Import(core::base64Encode(core::dump(state)));
    lastSealed = lane->Seal("logs", i, 0)->text;
    ASSERT_TRUE(agent->Open("logs", lastSealed, true));
  }
  Identity id = store().loadIdentity();
  id.consentOp = "Anna";
  id.consentUntil = core::Timestamp::now() + 60s;
  id.e2e = agent->Export();
  store().save(id);
  // Half the limit leaves room for the rest of the record, so the session is not dropped on
  // saving.
  EXPECT_LE(fs::file_size(store().identityPath()), kIdentityFileLimit / 2);
  auto back = store().loadIdentity();
  EXPECT_EQ(back.secret, id.secret);
  // Must be unchanged, because a dropped or shortened session would make the import below
  // meaningless.
  ASSERT_EQ(back.e2e, id.e2e);
  auto resumed = e2e::Session::Import(back.e2e);
  ASSERT_TRUE(resumed) << resumed.error().message;
  // The agent opened this text before the save. Refusing it now shows that the table came back
  // with the session.
  EXPECT_FALSE((*resumed)->Open("logs", lastSealed, true)) << "the latest sender's replay opened";
  EXPECT_FALSE((*resumed)->Open("logs", console->Fork()->Seal("logs", 0, 0)->text, true))
      << "a sender beyond the table was let in";
}

// A write that failed (a full disk) used to count as written, so whatever relied on the record
// (a restart's resume, a command that must not run twice) went ahead without it.
TEST_F(IdentityStoreTest, AWriteThatFailsIsAFailedFlushAndASlowOneIsNot) {
  const std::string full = root_ + "/full";
  fs::create_directory(full);
  // Loaded before the mount, so the record in the real folder is made normally. The mount then
  // covers it, but only for the thread below.
  Identity id = store(full).loadIdentity();
  id.consentOp = "Anna";
  std::string cannotMount;
  core::Result<> saved;
  core::Result<bool> flushed;
  std::thread([&] {
    cannotMount = testing::mountFullTmpfs(full);
    if (!cannotMount.empty()) return;
    saved = store(full).save(id);
    // Built inside this thread because on Linux a new thread starts in the mount namespace of the
    // one that creates it. Built outside, it would write to the real folder and succeed.
    IdentityWriter writer(store(full), 30s);  // its thread sees the mount
    writer.save(id);
    flushed = writer.flush();
  }).join();
  if (!cannotMount.empty()) GTEST_SKIP() << "no private tmpfs here (needs root): " << cannotMount;
  ASSERT_FALSE(saved);
  // The error names the temporary file, as that is where the bytes go first.
  EXPECT_EQ(saved.error().message, core::fsError("write", full + "/.agent.json.tmp", ENOSPC));
  // A flush has three outcomes: an error when the write failed, false when it was not done in
  // time, true when the record is on disk.
  ASSERT_FALSE(flushed) << "a failed write counted as written";
  EXPECT_EQ(flushed.error().message, saved.error().message);

  // A folder that does not answer (another writer holds its lock) is slow, not failed; once it
  // answers, the record lands and the flush says so.
  core::UniqueFd folder(::open(full.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder.valid());
  // A flock belongs to the opened file and not to the process, so it also holds off a store in
  // this same process that opens the folder for itself.
  ASSERT_EQ(::flock(folder.get(), LOCK_EX), 0);
  // Waits just 50 ms, so the flush gives up while the lock is still held.
  IdentityWriter writer(store(full), 50ms);
  writer.save(id);
  auto slow = writer.flush();
  ASSERT_TRUE(slow);
  EXPECT_FALSE(*slow);
  // Has to come before the next writer, which would otherwise wait out its 30 seconds.
  ASSERT_EQ(::flock(folder.get(), LOCK_UN), 0);
  IdentityWriter patient(store(full), 30s);
  patient.save(id);
  auto landed = patient.flush();
  ASSERT_TRUE(landed) << landed.error().message;
  EXPECT_TRUE(*landed);
  EXPECT_EQ(store(full).loadIdentity().consentOp, "Anna");
}

TEST_F(IdentityStoreTest, ForgetConsentKeepsEverythingElseAndCreatesNothing) {
  Identity id = store().loadIdentity();
  id.code = "123456789";
  id.consentOp = "Anna";
  id.consentUntil = core::Timestamp::now() + 15min;
  id.e2e = "crypto";
  ASSERT_TRUE(store().save(id));
  // The crypto session goes together with the consent, since it serves only to resume it. Secret
  // and code stay, so the agent can still be reached under the same code.
  store().forgetConsent();
  auto back = store().loadIdentity();
  EXPECT_EQ(back.secret, id.secret);
  EXPECT_EQ(back.code, "123456789");
  EXPECT_EQ(back.consentOp, "");
  EXPECT_TRUE(back.consentUntil.isZero());
  EXPECT_EQ(back.e2e, "");

  // With no record there is nothing to forget, so neither a folder nor a new secret may come of
  // it.
  store(root_ + "/none").forgetConsent();
  EXPECT_FALSE(fs::exists(root_ + "/none"));
}

// The name must match exactly, in case too. An empty name matches nothing, not even a record whose
// operator is empty.
TEST(Identity, ConsentValidFor) {
  Identity id;
  id.consentOp = "Anna";
  id.consentUntil = core::Timestamp::now() + 60s;
  EXPECT_TRUE(id.consentValidFor("Anna"));
  EXPECT_FALSE(id.consentValidFor("anna"));
  EXPECT_FALSE(id.consentValidFor(""));
  Identity none;
  EXPECT_FALSE(none.consentValidFor(""));
  id.consentUntil = core::Timestamp::now();
  EXPECT_FALSE(id.consentValidFor("Anna"));  // the window's last instant is already over
  id.clearConsent();
  EXPECT_EQ(encodeIdentity(id),
            "{\n  \"secret\": \"\",\n  \"consent_until\": \"0001-01-01T00:00:00Z\"\n}");
}

}  // namespace
}  // namespace tarnu::agentcore
