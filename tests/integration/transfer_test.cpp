/*
 * Runs whole file downloads and uploads between a console and an agent, both working in one
 * temporary directory, and checks the bytes on disk, the returned result and the activity lines
 * shown to the person at the agent. The fixture claims an access as Anna before each of its tests;
 * a test then writes its starting files, calls getFile or putFile, and compares. Variants damage a
 * copy through the progress callback, put a message-swapping relay in the connection, or let the
 * remote file system hang. The last test needs none of this and checks only how a progress line is
 * formatted.
 */
#include <gmock/gmock.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "console/transfer.h"
#include "core/encoding.h"
#include "integration/session_fixture.h"
#include "protocol/websocket.h"
#include "support/hung_file_system.h"

namespace tarnu::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr std::int64_t kMiB = 1048576;

class TransferFixture : public ClaimFixture {
 protected:
  // The order matters: the claim needs the code from ready(), and allowAll() comes before it so
  // that the claim is granted. A fatal failure here makes GoogleTest skip the test body, so tests
  // may use anna_ without checking it.
  void SetUp() override {
    ClaimFixture::SetUp();
    code_ = ready();
    allowAll();
    anna_ = console();
    auto claim = anna_->claim(deadline(), code_, "Anna");
    ASSERT_TRUE(claim && claim->allowed);
  }
  // Replaces whatever the file held. The stream is a temporary, so it is flushed and closed by the
  // end of the statement and the next line can already read the file. It does not create
  // directories, which is why the tests make here_ and there_ first.
  static void write(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
  }
  // Gives an empty string for a missing file as well as for an empty one, so a test about empty
  // files has to ask the file system instead.
  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  // The bytes can include zeros and line ends, hence the range constructor here and the binary
  // mode in write() and read().
  static std::string randomText(std::size_t size) {
    auto bytes = core::randomBytes(size);
    return std::string(bytes.begin(), bytes.end());
  }
  // File activities after the grant's own line.
  std::vector<std::string> fileLines() {
    // Starting at index 1 drops the grant's line; with no activities at all the loop does not run
    // and the result is empty.
    std::vector<std::string> out;
    auto all = ui_->activities();
    for (std::size_t i = 1; i < all.size(); ++i) out.push_back(all[i].text);
    return out;
  }
  // The callback holds `this` and appends to progress_, which is not cleared between transfers. A
  // test that uses these options twice must look at progress_.back() before the second transfer.
  console::TransferOptions recording() {
    console::TransferOptions options;
    options.lanes = 4;
    options.progress = [this](const console::Progress& p) {
      std::lock_guard lock(progressMu_);
      progress_.push_back(p);
    };
    return options;
  }

  TempDir files_{"tarnu-transfer"};
  // Initialised from files_, so files_ has to stay declared above both paths. Only `there_` is
  // reached through the agent; `here_` is the console's side of the same disk.
  const std::string here_ = files_.path() + "/here";
  const std::string there_ = files_.path() + "/there";
  std::string code_;
  std::unique_ptr<console::Console> anna_;
  // Guards progress_ while callbacks append to it. The tests read the vector without the lock, but
  // only after the transfer has returned.
  std::mutex progressMu_;
  std::vector<console::Progress> progress_;
};

TEST_F(TransferFixture, GetAndPutWholeFilesWithSeveralChunksInFlight) {
  std::filesystem::create_directories(here_);
  std::filesystem::create_directories(there_);
  // Not a multiple of 1 MiB, so the last chunk is a short one: five full chunks and 4321 bytes,
  // six in all, over four lanes.
  const std::string content = randomText(5 * kMiB + 4321);
  write(there_ + "/remote.bin", content);

  auto got = console::getFile(deadline(), *anna_, there_ + "/remote.bin", here_ + "/copy.bin",
                              recording());
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(read(here_ + "/copy.bin"), content);
  EXPECT_EQ(got->size, static_cast<std::int64_t>(content.size()));
  EXPECT_EQ(got->resumedFrom, 0);
  ASSERT_FALSE(progress_.empty());
  EXPECT_TRUE(progress_.back().finished);
  EXPECT_EQ(progress_.back().done, got->size);

  // Neither `in` nor `inbox` exists yet. The result must name the path with `in/..` resolved and
  // the local file's name appended, and the folder must have been made on the way.
  auto put = console::putFile(deadline(), *anna_, here_ + "/copy.bin", there_ + "/in/../inbox",
                              recording());
  ASSERT_TRUE(put) << put.error().message;
  EXPECT_EQ(put->remote, there_ + "/inbox/copy.bin");
  EXPECT_EQ(read(there_ + "/inbox/copy.bin"), content);
  EXPECT_EQ(put->sha256, got->sha256);

  // The completion line comes once, after every other chunk was answered.
  const auto lines = fileLines();
  // Six chunks travel each way, yet the person sees one line per transfer and not one per chunk.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "lädt eine Datei herunter"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "sendet Ihnen eine Datei"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Datei empfangen"), 1);
  auto received = ui_->activities();
  EXPECT_EQ(received.back().text, "prüft eine Datei");  // the final comparison
}

TEST_F(TransferFixture, GetResumesAMatchingPartialFileAndRestartsADifferentOne) {
  std::filesystem::create_directories(here_);
  std::filesystem::create_directories(there_);
  const std::string content = randomText(3 * kMiB + 17);
  write(there_ + "/r.bin", content);

  // Five bytes past a chunk boundary, so resuming has to work from an exact byte and not from the
  // last full chunk.
  write(here_ + "/r.bin", content.substr(0, kMiB + 5));
  auto resumed = console::getFile(deadline(), *anna_, there_ + "/r.bin", here_ + "/r.bin");
  ASSERT_TRUE(resumed) << resumed.error().message;
  EXPECT_EQ(resumed->resumedFrom, kMiB + 5);
  EXPECT_EQ(read(here_ + "/r.bin"), content);

  // One flipped bit at byte 1000 makes the prefix differ. The local file is also longer than the
  // remote one, over 5 MiB against 3 MiB + 17, so the final comparison of contents also proves
  // that the old tail is cut off.
  std::string wrong = content.substr(0, 2 * kMiB);
  wrong[1000] ^= 1;
  write(here_ + "/r.bin", wrong + "trailing bytes beyond the remote end" + content);
  auto restarted = console::getFile(deadline(), *anna_, there_ + "/r.bin", here_ + "/r.bin");
  ASSERT_TRUE(restarted) << restarted.error().message;
  EXPECT_EQ(restarted->resumedFrom, 0);
  EXPECT_EQ(read(here_ + "/r.bin"), content);
}

TEST_F(TransferFixture, PutResumesAMatchingPartialRemoteFile) {
  std::filesystem::create_directories(here_);
  std::filesystem::create_directories(there_);
  const std::string content = randomText(4 * kMiB + 99);
  write(here_ + "/p.bin", content);
  write(there_ + "/p.bin", content.substr(0, 2 * kMiB + 7));

  auto put = console::putFile(deadline(), *anna_, here_ + "/p.bin", there_, recording());
  ASSERT_TRUE(put) << put.error().message;
  EXPECT_EQ(put->resumedFrom, 2 * kMiB + 7);
  EXPECT_EQ(read(there_ + "/p.bin"), content);
  // Progress counts the resumed bytes too. What is left is 2 MiB + 92 bytes: two full chunks and a
  // tail of 92. The tail completes the file and goes last, so the first report is one full chunk
  // past the resume point, whichever lane answers first.
  EXPECT_EQ(progress_.front().done, 2 * kMiB + 7 + kMiB);
  const auto lines = fileLines();
  // A resumed upload is not announced as a new one; only its completion shows.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "sendet Ihnen eine Datei"), 0);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Datei empfangen"), 1);

  // Complete already: only the final mark goes, and nothing changes.
  auto again = console::putFile(deadline(), *anna_, here_ + "/p.bin", there_);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->resumedFrom, static_cast<std::int64_t>(content.size()));
  EXPECT_EQ(read(there_ + "/p.bin"), content);
}

TEST_F(TransferFixture, EmptyFileBothWays) {
  std::filesystem::create_directories(here_);
  std::filesystem::create_directories(there_);
  write(here_ + "/empty", "");
  auto put = console::putFile(deadline(), *anna_, here_ + "/empty", there_);
  ASSERT_TRUE(put) << put.error().message;
  EXPECT_TRUE(std::filesystem::exists(there_ + "/empty"));
  auto got = console::getFile(deadline(), *anna_, there_ + "/empty", here_ + "/empty2");
  ASSERT_TRUE(got) << got.error().message;
  // file_size throws when the file is missing, so this also proves that the download created it.
  EXPECT_EQ(std::filesystem::file_size(here_ + "/empty2"), 0u);
}

TEST_F(TransferFixture, ChangedCopyFailsTheFinalComparisonLoudly) {
  std::filesystem::create_directories(here_);
  std::filesystem::create_directories(there_);
  const std::string content = randomText(2 * kMiB + 3);
  write(there_ + "/g.bin", content);
  write(here_ + "/p.bin", content);

  // A copy altered between the last chunk and the comparison, here and there.
  auto alter = [](const std::string& path) {
    console::TransferOptions options;
    // Relies on the finished report coming before the final comparison. The path is captured by
    // copy because the options outlive this call.
    options.progress = [path](const console::Progress& p) {
      if (!p.finished) return;
      // Opening for both reading and writing keeps the rest of the file, so its size stays right
      // and only the hash can tell. Two bytes are overwritten because random content could already
      // hold a single given value once in 256 runs, but both only once in 65536. The stream closes
      // on return, before the hash is taken.
      std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(kMiB);
      f.put('\x42');
      f.put('\x43');
    };
    return options;
  };
  auto got = console::getFile(deadline(), *anna_, there_ + "/g.bin", here_ + "/g.bin",
                              alter(here_ + "/g.bin"));
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message, StartsWith("SHA-256 MISMATCH: local "));

  auto put =
      console::putFile(deadline(), *anna_, here_ + "/p.bin", there_, alter(there_ + "/p.bin"));
  ASSERT_FALSE(put);
  EXPECT_THAT(put.error().message, StartsWith("SHA-256 MISMATCH: local "));
}

TEST_F(TransferFixture, RemoteErrorsReachTheConsole) {
  // The source is the temporary directory itself, and the error text must arrive without anything
  // added to it.
  auto folder = console::getFile(deadline(), *anna_, files_.path(), files_.path() + "/x");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message, "ist ein Ordner");
  auto missing = console::putFile(deadline(), *anna_, files_.path() + "/missing", there_);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message, HasSubstr("no such file or directory"));
}

TEST_F(TransferFixture, LargeFilesAreComparedRangeByRange) {
  std::filesystem::create_directories(here_);
  std::filesystem::create_directories(there_);
  const std::string content = randomText(3 * kMiB + 17);
  write(there_ + "/big.bin", content);
  auto options = recording();
  options.hashRange = kMiB;  // four ranges, as 256 MiB ranges would be for a 1 GB file

  // Ends five bytes into the third range, so the resume check covers two full ranges and one of 5
  // bytes. The whole file is three full ranges and one of 17 bytes.
  write(here_ + "/big.bin", content.substr(0, 2 * kMiB + 5));
  auto got = console::getFile(deadline(), *anna_, there_ + "/big.bin", here_ + "/big.bin", options);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->resumedFrom, 2 * kMiB + 5);
  EXPECT_EQ(read(here_ + "/big.bin"), content);
  const auto lines = fileLines();
  // Three ranges of the partial file, four of the whole one.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "prüft eine Datei"), 3 + 4);

  // A difference in the third range only is found.
  std::string changed = content;
  changed[2 * kMiB + 1] ^= 1;
  write(here_ + "/changed.bin", changed);
  // Drops the recording callback for the plain upload that puts a matching remote copy in place.
  options.progress = {};
  auto put = console::putFile(deadline(), *anna_, here_ + "/changed.bin", there_, options);
  ASSERT_TRUE(put) << put.error().message;
  // The second upload finds the remote file complete and passes its resume check. Only then does
  // this put back the original content, which differs at byte 2 MiB + 1, so the final comparison
  // must name the range starting at 2 * 1048576 = 2097152.
  options.progress = [&](const console::Progress& p) {
    if (p.finished) write(there_ + "/changed.bin", content);
  };
  auto altered = console::putFile(deadline(), *anna_, here_ + "/changed.bin", there_, options);
  ASSERT_FALSE(altered);
  EXPECT_THAT(altered.error().message, StartsWith("SHA-256 MISMATCH: local "));
  EXPECT_THAT(altered.error().message, HasSubstr("in the range from byte 2097152"));
}

// The agent holds every sender of an access until it ends and refuses more than its replay
// table holds; a console that made new senders per transfer ran out after about a hundred.
TEST_F(TransferFixture, ManyTransfersInOneAccessReuseTheirLanes) {
  std::filesystem::create_directories(here_);
  std::filesystem::create_directories(there_);
  write(here_ + "/small.bin", randomText(1000));
  // Each round took three new senders before: one for the upload, two for the download.
  const std::size_t rounds = e2e::kReplaySenders / 3 + 10;
  for (std::size_t i = 0; i < rounds; ++i) {
    auto put = console::putFile(deadline(), *anna_, here_ + "/small.bin", there_);
    ASSERT_TRUE(put) << "round " << i << ": " << put.error().message;
    auto got = console::getFile(deadline(), *anna_, there_ + "/small.bin", here_ + "/back.bin");
    ASSERT_TRUE(got) << "round " << i << ": " << got.error().message;
    ASSERT_EQ(got->sha256, put->sha256);
  }
}

// Stands between a console and the relay as a relay that turned hostile would: passes everything
// on, but holds the first two results after the claim and hands each to the other's request.
class SwappingRelay {
 public:
  // Port 0 lets the system choose a free port, which url() then reports. The thread starts last,
  // once the listener it uses is in place.
  explicit SwappingRelay(std::string upstream) : upstream_(std::move(upstream)) {
    auto listener = protocol::WebSocketListener::listen("127.0.0.1", 0);
    EXPECT_TRUE(listener);
    listener_ = std::move(*listener);
    accept_ = std::thread([this] { serve(); });
  }
  // Cancelling and closing first releases the threads that wait on the network. accept_ is joined
  // before pumps_ is walked, because serve() on that thread is what fills the vector.
  ~SwappingRelay() {
    ctx_->cancel();
    listener_->close();
    accept_.join();
    for (auto& t : pumps_) t.join();
  }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(listener_->port()); }
  int swapped() const { return swapped_.load(); }

 private:
  // Serves a single connection: one dial to the real relay, then one pump for each direction. Both
  // pumps share ownership of the two sockets. On a failed step it returns with no pumps, and the
  // destructor has only this thread to join.
  void serve() {
    auto incoming = listener_->accept(ctx_);
    if (!incoming) return;
    auto accepted = (*incoming)->handshake(ctx_);
    if (!accepted || !accepted->socket) return;
    auto relay = protocol::WebSocket::dial(ctx_, upstream_ + "/console/connect");
    if (!relay) return;
    auto console = accepted->socket;
    pumps_.emplace_back([this, from = console, to = *relay] { pass(from, to, false); });
    pumps_.emplace_back([this, from = *relay, to = console] { pass(from, to, true); });
  }
  void pass(std::shared_ptr<protocol::WebSocket> from, std::shared_ptr<protocol::WebSocket> to,
            bool towardConsole) {
    // Only the pump toward the console uses this. A held result waits until a second one arrives,
    // so the caller must have two requests open at once.
    std::optional<protocol::Message> held;
    while (auto text = from->read(ctx_)) {
      auto m = protocol::decode(*text);
      if (towardConsole && m && m->type == "result" && swapped_ == 0) {
        if (!held) {
          held = *m;
          continue;
        }
        // Request ids change places while the contents stay: (A, a) and (B, b) go out as (B, a)
        // and (A, b).
        std::swap(held->id, m->id);
        (void)to->write(ctx_, protocol::encode(*held));
        (void)to->write(ctx_, protocol::encode(*m));
        // From here on the condition above is false and later results pass unchanged.
        ++swapped_;
        continue;
      }
      (void)to->write(ctx_, *text);
    }
    // Passes the end of one side on to the other, which also ends the opposite pump's read.
    to->closeNow();
  }

  const std::string upstream_;
  core::ContextPtr ctx_ = core::Context::withCancel(core::Context::background());
  std::unique_ptr<protocol::WebSocketListener> listener_;
  std::thread accept_;
  std::vector<std::thread> pumps_;
  std::atomic<int> swapped_{0};
};

// Two lanes ask for two chunks of the same file at once; every lane starts at 1, so each reply
// answers "request 1". The replies name the lane that asked, and the console refuses the swap.
TEST_F(TransferFixture, RepliesSwappedBetweenLanesAreRefused) {
  std::filesystem::create_directories(there_);
  write(there_ + "/two.bin", randomText(2 * kMiB));
  SwappingRelay hostile(relay_->url());
  auto bob = console::Console::connect(deadline(), hostile.url());
  ASSERT_TRUE(bob);
  auto claim = (*bob)->claim(deadline(), code_, "Bob");
  ASSERT_TRUE(claim && claim->allowed);

  auto chunk = [&](std::int64_t offset) {
    // std::launch::async gives each request its own thread; a deferred one would start only at
    // get(), and the relay would hold the first reply while nobody asked for the second. The
    // offset is copied because chunk() has returned by the time the thread uses it.
    return std::async(std::launch::async, [&, offset] {
      auto lane = (*bob)->lane();
      return (*bob)->execWith(deadline(), **lane, "file_get",
                              {{"path", there_ + "/two.bin"}, {"offset", std::to_string(offset)}});
    });
  };
  auto first = chunk(0);
  auto second = chunk(kMiB);
  for (auto* reply : {&first, &second}) {
    auto got = reply->get();
    ASSERT_FALSE(got) << "a swapped reply was taken";
    EXPECT_EQ(got.error().message, "e2e: reply meant for another sender");
  }
  EXPECT_EQ(hostile.swapped(), 1);
}

// A check that cannot be made during a resume (here the remote file system does not answer
// within the tool's deadline) is an error: the partial file stays as it is.
class SlowChecks : public TransferFixture {
 protected:
  // Set in the constructor, which GoogleTest runs before SetUp, so the value is in place when
  // ready() is called.
  SlowChecks() { toolTimeout_ = 2s; }
};

TEST_F(SlowChecks, AFailedCheckDuringAResumeKeepsThePartialDownload) {
  std::filesystem::create_directories(here_);
  std::filesystem::create_directories(there_);
  const std::string content = randomText(2 * kMiB + 3);
  const std::string remote = there_ + "/slow.bin";
  write(remote, content);
  const std::string partial = content.substr(0, kMiB + 1);
  write(here_ + "/slow.bin", partial);

  HungFileSystem hung(files_.path(), remote, 1);  // only the resume check hangs
  // The 60 s allowed here are far above the tool's 2 s, so the expected timeout is the check's own
  // and not that of the whole transfer. Later requests would be answered, so a download that
  // ignored the failed check could go on and would be caught below.
  auto got = console::getFile(deadline(60s), *anna_, remote, here_ + "/slow.bin");
  ASSERT_FALSE(got) << "the transfer went on after a failed check, resumed from "
                    << got->resumedFrom;
  EXPECT_THAT(got.error().message, HasSubstr("timeout"));
  EXPECT_EQ(read(here_ + "/slow.bin"), partial);
}

TEST(ProgressLine, BytesRateAndTimeLeft) {
  // The rate leaves out the resumed bytes: (25 - 5) MiB in 2 s is 10 MiB/s. The remaining 75 MiB
  // then take 7.5 s, shown as 0:08, and a quarter of the 8 cells is 2 marks.
  console::Progress p{
      .done = 25 * kMiB, .total = 100 * kMiB, .resumedFrom = 5 * kMiB, .seconds = 2.0};
  EXPECT_EQ(console::progressLine(p, 8), "[##------] 25.0 MiB / 100.0 MiB  10.0 MiB/s  0:08 left");
  // Now (100 - 5) MiB in 9.5 s is again 10 MiB/s, and the finished line shows the time taken, 9.5
  // s as 0:10, in place of the time left.
  p.done = p.total;
  p.seconds = 9.5;
  p.finished = true;
  EXPECT_EQ(console::progressLine(p, 8),
            "[########] 100.0 MiB / 100.0 MiB  10.0 MiB/s  done in 0:10");
}

}  // namespace
}  // namespace tarnu::testing
