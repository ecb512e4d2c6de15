/*
 * Checks file transfer in chunks (fileGet, filePut), hashing of whole files and ranges (fileHash),
 * the cleaning of proposed names and the reading of offsets. The fixture runs them against a
 * temporary folder and a fake system whose download folder lies inside it, while the report
 * callback collects activity lines in lines_ under linesMu_. Tests compare the returned output or
 * error with the bytes on disk. A put at offset 0 truncates the file, so it has to come before the
 * later chunks, which may then arrive in any order.
 */
#include "agentcore/files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <thread>

#include "core/encoding.h"
#include "core/sha256.h"
#include "support/hung_file_system.h"
#include "support/platform_fake/fake_system.h"
#include "support/scoped.h"
#include "support/small_tmpfs.h"

namespace tarnu::agentcore {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Also the chunk limit: a get returns at most this many bytes per reply, and a put with one byte
// more is refused as a bad chunk.
constexpr std::size_t kMiB = 1048576;
// SHA-256 of the three bytes "abc", used wherever exactly these are hashed, be it a whole file or
// the front of "abcdef".
constexpr const char* kAbcSha = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// One call of the activity report. Equality lets a test compare the whole list at once, and
// PrintTo makes gtest show both texts when that fails.
struct Line {
  std::string text;
  std::string detail;
  bool operator==(const Line&) const = default;
  friend void PrintTo(const Line& l, std::ostream* os) { *os << l.text << " | " << l.detail; }
};

// The helpers hand errors back instead of failing the test, except getJson and data, which expect
// success.
class FilesTest : public ::testing::Test {
 protected:
  // Without a "dir" argument a put therefore lands in dir_/Downloads/Tarnu and not in a real home
  // folder.
  void SetUp() override { system_.downloads = dir_ + "/Downloads"; }

  // The unnamed stream is closed at the end of its statement, so the content is on disk before the
  // path is returned. An existing file is overwritten.
  std::string write(const std::string& name, const std::string& content) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  // A missing file reads as an empty string, so tests for which that matters check existence as
  // well.
  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  // The i / 251 term keeps the bytes from repeating every 256: byte 0 is 0 while byte 1048576 is
  // 81 (4177 & 0xFF). A chunk stored at the wrong MiB therefore shows up in a comparison.
  static std::string pattern(std::size_t size) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    return out;
  }

  // Gives the raw result, for the cases that expect an error.
  ToolResult get(const std::string& path, const std::string& offset) {
    return fileGet(core::Context::background(), core::StringMap{{"path", path}, {"offset", offset}},
                   report_);
  }
  // Uses EXPECT because ASSERT cannot leave a function that returns a value. Output that does not
  // parse becomes an empty Json.
  core::Json getJson(const std::string& path, const std::string& offset) {
    auto r = get(path, offset);
    EXPECT_FALSE(r.error) << r.error->message;
    return core::parse(r.output).value_or(core::Json());
  }
  static std::string data(const core::Json& reply) {
    auto bytes = core::base64Decode(reply["data"].get<std::string>());
    EXPECT_TRUE(bytes);
    return bytes ? std::string(bytes->begin(), bytes->end()) : "";
  }
  ToolResult put(core::StringMap args) { return filePut(args, system_, report_); }
  // The default context is made anew for each call and is cancelled by nobody; tests of timeouts
  // and cancelling pass their own.
  ToolResult hash(core::StringMap args,
                  core::ContextPtr ctx = core::Context::withCancel(core::Context::background())) {
    return fileHash(ctx, args, system_, report_);
  }

  // Has to stand before dir_, which is initialised from it. Being declared first, it is also
  // destroyed last, after everything that uses the folder.
  testing::TempDir tmp_{"tarnu-files"};
  const std::string dir_ = tmp_.path();
  platform::FakeSystem system_;
  std::vector<Line> lines_;
  // Needed because puts run on several threads at once in one test, and each may report.
  std::mutex linesMu_;
  // Captures this, so no call may still report once the fixture is gone.
  ActivityReport report_ = [this](const std::string& text, const std::string& detail) {
    std::lock_guard lock(linesMu_);
    lines_.push_back({text, detail});
  };
};

TEST_F(FilesTest, GetThreeBytesThenAtTheEnd) {
  const std::string path = write("abc.txt", "abc");
  auto first = getJson(path, "0");
  // "YWJj" is base64 for "abc". The reply that carries the last byte already says eof, so a reader
  // needs no extra call to learn it.
  EXPECT_EQ(first.dump(), R"({"data":"YWJj","eof":true,"name":"abc.txt","size":3})");
  EXPECT_EQ(lines_, (std::vector<Line>{{"lädt eine Datei herunter", path}}));

  // An offset equal to the size is no error: the reply has no data and says eof again.
  auto end = getJson(path, "3");
  EXPECT_EQ(end.dump(), R"({"data":"","eof":true,"name":"abc.txt","size":3})");
  EXPECT_EQ(lines_.size(), 1u) << "no activity line after the first chunk";
}

// The border case of the chunk limit: a file of exactly 1 MiB ends with its first reply, one byte
// more takes a second reply that carries that single byte.
TEST_F(FilesTest, GetExactlyOneChunkAndOneByteMore) {
  const std::string exact = write("exact.bin", pattern(kMiB));
  auto whole = getJson(exact, "0");
  EXPECT_EQ(data(whole), pattern(kMiB));
  EXPECT_TRUE(whole["eof"].get<bool>());

  const std::string content = pattern(kMiB + 1);
  const std::string more = write("more.bin", content);
  auto first = getJson(more, "0");
  EXPECT_EQ(data(first), content.substr(0, kMiB));
  EXPECT_FALSE(first["eof"].get<bool>());
  EXPECT_EQ(first["size"].get<std::int64_t>(), static_cast<std::int64_t>(kMiB + 1));
  auto last = getJson(more, std::to_string(kMiB));
  EXPECT_EQ(data(last), content.substr(kMiB));
  EXPECT_TRUE(last["eof"].get<bool>());
}

// "-1" is a valid number and fails as a read at that position would. "zwei" is no number and
// counts as 0, so it behaves like a first chunk, activity line included.
TEST_F(FilesTest, GetNegativeOffsetIsTheReadErrorAndNonNumericReadsFromTheStart) {
  const std::string path = write("abc.txt", "abc");
  auto negative = get(path, "-1");
  ASSERT_TRUE(negative.error);
  EXPECT_EQ(negative.error->message, "read " + path + ": invalid argument");
  EXPECT_TRUE(lines_.empty());

  auto word = getJson(path, "zwei");
  EXPECT_EQ(data(word), "abc");
  EXPECT_EQ(lines_.size(), 1u);
}

// A folder gets a message of its own, a missing file the system's text with the path. The empty
// lines_ shows that activity is reported only after the path has proved to be a readable file.
TEST_F(FilesTest, GetFolderAndMissingFile) {
  auto folder = get(dir_, "0");
  ASSERT_TRUE(folder.error);
  EXPECT_EQ(folder.error->message, "ist ein Ordner");
  auto missing = get(dir_ + "/nope", "0");
  ASSERT_TRUE(missing.error);
  EXPECT_EQ(missing.error->message, "open " + dir_ + "/nope: no such file or directory");
  EXPECT_TRUE(lines_.empty());
}

// A name as the sender proposes it and the file name that must come of it. PrintTo keeps gtest
// from printing the struct as raw bytes.
struct NameCase {
  const char* proposed;
  const char* stored;
  friend void PrintTo(const NameCase& c, std::ostream* os) { *os << c.proposed; }
};

class SafeNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(SafeNames, Cleaned) { EXPECT_EQ(safeName(GetParam().proposed), GetParam().stored); }

// Both kinds of slash separate, and the last part is kept: "..\..\Users\a:b?.txt" gives
// "a:b?.txt", then "a_b_.txt". Reserved and control characters turn into one underscore each,
// every byte of broken UTF-8 into one U+FFFD, while umlauts and spaces stay. Where no usable part
// is left, as with "..", "///" or an empty name, the file is called "datei".
INSTANTIATE_TEST_SUITE_P(
    Files, SafeNames,
    ::testing::Values(NameCase{"../../etc/passwd", "passwd"},
                      NameCase{"..\\..\\Users\\a:b?.txt", "a_b_.txt"}, NameCase{"..", "datei"},
                      NameCase{"", "datei"}, NameCase{".", "datei"}, NameCase{"///", "datei"},
                      NameCase{"dir/", "dir"}, NameCase{"<x>|\"*\".txt", "_x_____.txt"},
                      NameCase{"tab\there\x01.txt", "tab_here_.txt"},
                      NameCase{"Bericht März 2024.pdf", "Bericht März 2024.pdf"},
                      NameCase{"bad\xff\xe2\x82.bin", "bad\uFFFD\uFFFD\uFFFD.bin"}));

// No offset is given, which counts as 0. The target folder does not exist beforehand, so the first
// put has to make it.
TEST_F(FilesTest, PutNamesLandInsideTheTargetFolder) {
  const std::string target = dir_ + "/in";
  for (const char* name : {"../../x/passwd", "..\\sub\\a:b?.txt", "..", ""}) {
    auto r = put({{"name", name}, {"data", "eA=="}, {"dir", target}});
    EXPECT_FALSE(r.error) << name;
  }
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(target)) {
    names.insert(entry.path().filename().string());
  }
  // Four puts leave three files, because ".." and the empty name both become "datei" and the
  // second replaces the first.
  EXPECT_EQ(names, (std::set<std::string>{"passwd", "a_b_.txt", "datei"}));
  EXPECT_FALSE(fs::exists(dir_ + "/x"));
}

// The start line names the file alone, the end line its full path. The start comes from offset 0
// and the end from "final", so one chunk with both gives both lines.
TEST_F(FilesTest, PutSingleChunkReportsStartAndEnd) {
  auto r = put({{"name", "notes.txt"}, {"data", "aGFsbG8="}, {"final", "true"}});
  const std::string target = dir_ + "/Downloads/Tarnu/notes.txt";
  ASSERT_FALSE(r.error) << r.error->message;
  EXPECT_EQ(r.output, target);
  EXPECT_EQ(read(target), "hallo");
  EXPECT_EQ(lines_, (std::vector<Line>{{"sendet Ihnen eine Datei", "notes.txt"},
                                       {"Datei empfangen", target}}));
  // Holds for the finished file: other local users must not be able to change it.
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::others_write, fs::perms::none);
}

// Any other spelling counts as not final. Each of the five puts is at offset 0 and so reports a
// start, but none may report an arrival.
TEST_F(FilesTest, PutFinalOnlyForExactlyTrue) {
  for (const char* final : {"TRUE", "True", "1", "yes", ""}) {
    auto r = put({{"name", "f.txt"}, {"data", ""}, {"offset", "0"}, {"final", final}});
    ASSERT_FALSE(r.error);
  }
  for (const auto& line : lines_) EXPECT_EQ(line.text, "sendet Ihnen eine Datei");
  EXPECT_EQ(lines_.size(), 5u);
}

// An empty file is sent as one chunk without bytes, so a put must not skip the opening of the file
// when there is nothing to write.
TEST_F(FilesTest, PutEmptyDataAtZeroCreatesAnEmptyFile) {
  auto r = put({{"name", "empty"}, {"data", ""}, {"dir", dir_}});
  ASSERT_FALSE(r.error);
  EXPECT_TRUE(fs::exists(dir_ + "/empty"));
  EXPECT_EQ(fs::file_size(dir_ + "/empty"), 0u);
}

// Offset 0 truncates. Without that, "neu" would overwrite just three bytes and leave "neuold and
// much longer content".
TEST_F(FilesTest, PutAtZeroReplacesAnExistingFile) {
  write("report.txt", "an old and much longer content");
  auto r = put({{"name", "report.txt"}, {"data", "bmV1"}, {"dir", dir_}});
  ASSERT_FALSE(r.error);
  EXPECT_EQ(read(dir_ + "/report.txt"), "neu");
}

// "XY" at offset 1 turns "abc" into "aXY" without truncating. "Z" at offset 5 then leaves bytes 3
// and 4 as zeros. Neither put starts at 0 nor is final, hence no activity line.
TEST_F(FilesTest, PutLaterChunkKeepsTheRestAndZeroFillsAGap) {
  write("gap.bin", "abc");
  ASSERT_FALSE(put({{"name", "gap.bin"}, {"data", "WFk="}, {"offset", "1"}, {"dir", dir_}}).error);
  EXPECT_EQ(read(dir_ + "/gap.bin"), "aXY");
  ASSERT_FALSE(put({{"name", "gap.bin"}, {"data", "Wg=="}, {"offset", "5"}, {"dir", dir_}}).error);
  // The length is given because the literal contains zero bytes, at the first of which a plain C
  // string would end.
  EXPECT_EQ(read(dir_ + "/gap.bin"), std::string("aXY\0\0Z", 6));
  EXPECT_TRUE(lines_.empty());
}

TEST_F(FilesTest, PutFolderRules) {
  auto relative = put({{"name", "x"}, {"data", "eA=="}, {"dir", "tmp/b"}});
  ASSERT_TRUE(relative.error);
  EXPECT_EQ(relative.error->message, "dir must be absolute");

  // The ".." is resolved in the text of the path before any folder is made: dir_/a/../b becomes
  // dir_/b, and "a" neither has to exist nor is created.
  auto dotted = put({{"name", "x"}, {"data", "eA=="}, {"dir", dir_ + "/a/../b"}});
  ASSERT_FALSE(dotted.error) << dotted.error->message;
  EXPECT_EQ(dotted.output, dir_ + "/b/x");
  EXPECT_EQ(read(dir_ + "/b/x"), "x");
  EXPECT_FALSE(fs::exists(dir_ + "/a"));

  // A plain file in the middle of the path makes the creation of folders fail, and that error goes
  // back with the full folder path.
  write("plain", "");
  auto blocked = put({{"name", "x"}, {"data", "eA=="}, {"dir", dir_ + "/plain/sub"}});
  ASSERT_TRUE(blocked.error);
  EXPECT_EQ(blocked.error->message, "mkdir " + dir_ + "/plain/sub: not a directory");
}

// Four ways to be bad: characters outside base64, missing padding, a negative offset, and one byte
// over the chunk limit.
TEST_F(FilesTest, PutBadChunksWriteNothing) {
  const std::string big = core::base64Encode(std::string(kMiB + 1, 'x'));
  for (core::StringMap args : std::vector<core::StringMap>{{{"data", "not base64!"}},
                                                           {{"data", "eA"}},
                                                           {{"data", "eA=="}, {"offset", "-1"}},
                                                           {{"data", big}}}) {
    args["name"] = "bad";
    auto r = put(args);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->message, "bad chunk");
  }
  // The chunk is checked before anything else happens: not even the download folder is made, and
  // no activity is reported.
  EXPECT_FALSE(fs::exists(dir_ + "/Downloads"));
  EXPECT_TRUE(lines_.empty());
  // Exactly 1 MiB is still accepted, so the limit is inclusive.
  EXPECT_FALSE(put({{"name", "ok"}, {"data", core::base64Encode(std::string(kMiB, 'x'))}}).error);
}

// Another local user may write the target folder: between chunks the file can be swapped for a
// link, a file of theirs or a second name of another file. No chunk may write through any of
// them, and a later chunk does not make a file that is gone.
TEST_F(FilesTest, PutBetweenChunksSwappedForALinkWritesNothingThroughIt) {
  // The file that the links lead to. Any write that follows one would change "keep".
  const std::string outside = write("outside", "keep");
  const bool root = ::geteuid() == 0;
  struct Case {
    std::string what;
    std::string offset;
    std::function<void(const std::string& path)> plant;
  };
  // Each plant puts something in the place of f.bin before the put. Offset 0 is the chunk that
  // truncates, offset 3 one that expects the file of the earlier chunks. Opening a FIFO for
  // writing alone waits for a reader unless told not to, so a put that did this would hang here.
  const std::vector<Case> cases = {
      {"a link at the first chunk", "0", [&](auto& p) { fs::create_symlink(outside, p); }},
      {"a link at a later chunk", "3", [&](auto& p) { fs::create_symlink(outside, p); }},
      {"a dangling link", "0", [&](auto& p) { fs::create_symlink(dir_ + "/nowhere", p); }},
      {"a second name of another file", "3", [&](auto& p) { fs::create_hard_link(outside, p); }},
      {"a FIFO", "0", [&](auto& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0666), 0); }},
      {"nothing at a later chunk", "3", [](auto&) {}},
      {"another user's file at the first chunk", "0",
       [&](auto& p) {
         std::ofstream(p) << "theirs";
         ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
       }},
      {"another user's file at a later chunk", "3",
       [&](auto& p) {
         std::ofstream(p) << "theirs";
         ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
       }},
  };
  // Each case gets a folder of its own, so that nothing planted for one is met by the next.
  int n = 0;
  for (const auto& c : cases) {
    if (c.what.starts_with("another user") && !root) continue;  // chown needs root
    SCOPED_TRACE(c.what);
    const std::string folder = dir_ + "/case" + std::to_string(n++);
    fs::create_directory(folder);
    const std::string target = folder + "/f.bin";
    c.plant(target);
    auto r = put({{"name", "f.bin"},
                  {"data", "eHl6"},
                  {"offset", c.offset},
                  {"dir", folder},
                  {"final", "true"}});
    EXPECT_TRUE(r.error);
    EXPECT_EQ(read(outside), "keep");
    // These cases do not touch "outside", so the planted file itself has to be compared.
    if (c.what.starts_with("another user")) {
      EXPECT_EQ(read(target), "theirs");
    }
    // symlink_status looks at the name itself and does not follow it, so even a dangling link left
    // there would be noticed.
    if (c.what.starts_with("nothing")) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
    }
  }
  // Every put above was marked final, yet a refused chunk must not announce a received file.
  for (const auto& line : lines_) EXPECT_NE(line.text, "Datei empfangen");
  // The refusal of a link names it.
  fs::create_symlink(outside, dir_ + "/outside-link");
  auto refused = put({{"name", "outside-link"}, {"data", "eA=="}, {"dir", dir_}});
  ASSERT_TRUE(refused.error);
  // This is the system's text for ELOOP, which open gives for a link as the last part of a path
  // when told not to follow it.
  EXPECT_EQ(refused.error->message,
            "open " + dir_ + "/outside-link: too many levels of symbolic links");
}

TEST_F(FilesTest, HashARangeFromAnOffset) {
  const std::string content = pattern(2 * kMiB + 1000);
  const std::string path = write("ranged", content);
  struct Case {
    std::string offset;
    std::string length;  // empty: to the end
  };
  const std::size_t size = content.size();
  // The third range takes 10 bytes before the 1 MiB border and 4990 after it. An offset at or
  // beyond the end hashes zero bytes instead of failing, and "viel" counts as offset 0.
  for (const auto& c : std::vector<Case>{{"0", "1000"},
                                         {"1000", "1000"},
                                         {std::to_string(kMiB - 10), "5000"},  // across blocks
                                         {std::to_string(2 * kMiB), ""},
                                         {std::to_string(size), ""},
                                         {std::to_string(size + 10), "5"},
                                         {"viel", "3"}}) {
    SCOPED_TRACE(c.offset + "+" + c.length);
    // The offset is cut to the size because substr throws for a start beyond the end, while a
    // count that is too large is simply cut.
    const std::size_t from = std::min<std::size_t>(parseOffset(c.offset), size);
    const std::size_t count = c.length.empty() ? std::string::npos : std::stoul(c.length);
    core::Sha256 expected;
    expected.update(std::string_view(content).substr(from, count));
    core::StringMap args{{"path", path}, {"offset", c.offset}};
    if (!c.length.empty()) args["length"] = c.length;
    auto reply = core::parse(hash(args).output);
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["sha256"], expected.hexDigest());
    // The size is that of the whole file, 2098152 bytes, however short the hashed range is.
    EXPECT_EQ((*reply)["size"], size);
  }
  // Unlike a get, which passes on the read error, a hash refuses a negative offset with a message
  // of its own.
  auto negative = hash({{"path", path}, {"offset", "-1"}});
  ASSERT_TRUE(negative.error);
  EXPECT_EQ(negative.error->message, "bad offset");
}

// Without a known download folder the result is a relative path, where otherwise "Tarnu" is
// appended to the system's folder.
TEST_F(FilesTest, DownloadFolderWithoutHomeIsRelative) {
  system_.downloads.reset();
  EXPECT_EQ(downloadDir(system_), "Downloads/Tarnu");
  system_.downloads = "/home/anna/Herunterladen";
  EXPECT_EQ(downloadDir(system_), "/home/anna/Herunterladen/Tarnu");
}

// Six chunks: five of 1 MiB and a last one of 123 bytes. Chunk 5 is marked final but may well land
// before others, so "final" must neither cut the file nor shut out later writes.
TEST_F(FilesTest, ChunksOutOfOrderAndConcurrentAssembleTheFile) {
  const std::string content = pattern(5 * kMiB + 123);
  auto chunk = [&](std::size_t i) {
    core::StringMap args{
        {"name", "big.bin"},
        {"dir", dir_},
        {"offset", std::to_string(i * kMiB)},
        {"data", core::base64Encode(std::string_view(content).substr(i * kMiB, kMiB))}};
    if (i == 5) args["final"] = "true";
    return put(args);
  };
  ASSERT_FALSE(chunk(0).error);  // the truncating chunk goes first
  std::vector<std::thread> threads;
  // Chunk 0 is missing here on purpose: run among these, it would wipe what others had already
  // stored. Each thread copies i, since the loop variable changes while the threads run.
  for (std::size_t i : {4, 2, 5, 1, 3}) {
    threads.emplace_back([&, i] { EXPECT_FALSE(chunk(i).error); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(read(dir_ + "/big.bin"), content);
}

TEST_F(FilesTest, HashWholeFilePrefixAndBeyond) {
  const std::string path = write("abcdef", "abcdef");
  // Length 3 hashes just "abc", while the size stays 6.
  EXPECT_EQ(hash({{"path", path}, {"length", "3"}}).output,
            std::string(R"({"size":6,"sha256":")") + kAbcSha + "\"}");
  EXPECT_EQ(lines_, (std::vector<Line>{{"prüft eine Datei", path}}));

  // A length beyond the end and one that is no number both give the hash of the whole file; a
  // negative one is an error.
  core::Sha256 whole;
  whole.update(std::string_view("abcdef"));
  const std::string wholeReply = R"({"size":6,"sha256":")" + whole.hexDigest() + "\"}";
  EXPECT_EQ(hash({{"path", path}}).output, wholeReply);
  EXPECT_EQ(hash({{"path", path}, {"length", "100"}}).output, wholeReply);
  EXPECT_EQ(hash({{"path", path}, {"length", "viel"}}).output, wholeReply);
  auto negative = hash({{"path", path}, {"length", "-1"}});
  ASSERT_TRUE(negative.error);
  EXPECT_EQ(negative.error->message, "bad length");
}

// With reads of 1 MiB the second has to be cut to 17 bytes; hashing the full block would give
// another digest.
TEST_F(FilesTest, HashOfAPrefixAcrossBlocks) {
  const std::string content = pattern(2 * kMiB + 1000);
  const std::string path = write("big", content);
  core::Sha256 expected;
  expected.update(std::string_view(content).substr(0, kMiB + 17));
  auto reply = core::parse(hash({{"path", path}, {"length", std::to_string(kMiB + 17)}}).output);
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["sha256"], expected.hexDigest());
  EXPECT_EQ((*reply)["size"], content.size());
}

// Hashing by name must clean the name and choose the folder just as the put did, so that a sender
// can check a file without knowing its path. Only this form is shown with a "path" in the reply.
TEST_F(FilesTest, HashByNameFindsThePutTarget) {
  ASSERT_FALSE(put({{"name", "..\\a:b.txt"}, {"data", "YWJj"}}).error);
  auto reply = hash({{"name", "..\\a:b.txt"}});
  ASSERT_FALSE(reply.error) << reply.error->message;
  EXPECT_EQ(reply.output, std::string(R"({"size":3,"sha256":")") + kAbcSha + R"(","path":")" +
                              dir_ + "/Downloads/Tarnu/a_b.txt\"}");
  auto relative = hash({{"name", "x"}, {"dir", "rel"}});
  ASSERT_TRUE(relative.error);
  EXPECT_EQ(relative.error->message, "dir must be absolute");
  // Neither a path nor a name was given.
  auto none = hash({});
  ASSERT_TRUE(none.error);
  EXPECT_EQ(none.error->message, "path required");
}

// The file system does not answer, so a call that opened or read the file on its own thread would
// hang. Both tools have to come back when their context ends, by timeout or by cancelling.
TEST_F(FilesTest, GetAndHashOnAHungFileSystemEndWithTheirContext) {
  const std::string path = write("remote", "abc");
  testing::HungFileSystem hung(dir_, path);
  auto r = fileGet(core::Context::withTimeout(core::Context::background(), 100ms),
                   core::StringMap{{"path", path}, {"offset", "0"}}, report_);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message, "timeout");
  r = hash({{"path", path}}, core::Context::withTimeout(core::Context::background(), 100ms));
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message, "timeout");

  // The calls above may have ended before their helpers started, so only one more stuck call is
  // certain: this one's.
  auto ctx = core::Context::withCancel(core::Context::background());
  // The count is taken while the lambda is made, before the hash below starts. Read inside the
  // thread, it could already include that call, and the wait would be for one that does not come.
  std::thread stop([&, before = hung.stuck()] {
    (void)hung.waitStuck(before + 1);
    ctx->cancel();
  });
  r = hash({{"path", path}}, ctx);
  stop.join();
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message, "context canceled");
  // Helpers may still be running after their calls have returned, so even this read needs the
  // lock.
  std::lock_guard lock(linesMu_);
  EXPECT_TRUE(lines_.empty()) << "no activity line for a file that never opened";
}

TEST_F(FilesTest, PutIntoAFullDiskSaysSoAndReportsNoChunkItDidNotStore) {
  // 3 MiB in quarter-MiB chunks into a 1 MiB tmpfs, mounted in a mount namespace of the sending
  // thread's own, so the mount goes with the thread.
  constexpr std::size_t kChunk = kMiB / 4;
  const std::string content = pattern(3 * kMiB);
  const std::string small = dir_ + "/small";
  fs::create_directory(small);
  // These carry the results out of the thread, because the mount and the file on it can be seen
  // only from inside.
  std::string cannotMount;
  std::vector<ToolResult> answers;
  std::vector<std::uintmax_t> sizeAfter;  // the file's size after each answer
  std::string onDisk;
  std::thread([&] {
    cannotMount = testing::mountSmallTmpfs(small, "1m");
    if (!cannotMount.empty()) return;
    // At most four chunks of 256 KiB fit into 1 MiB, so the fifth of twelve has to fail at the
    // latest. The loop ends with the first refusal.
    for (std::size_t offset = 0; offset < content.size(); offset += kChunk) {
      answers.push_back(
          put({{"name", "big.bin"},
               {"dir", small},
               {"offset", std::to_string(offset)},
               {"data", core::base64Encode(std::string_view(content).substr(offset, kChunk))}}));
      sizeAfter.push_back(fs::file_size(small + "/big.bin"));
      if (answers.back().error) break;
    }
    onDisk = read(small + "/big.bin");
  }).join();
  if (!cannotMount.empty()) GTEST_SKIP() << "no private tmpfs here (needs root): " << cannotMount;

  ASSERT_FALSE(answers.empty());
  ASSERT_TRUE(answers.back().error) << "3 MiB fitted into 1 MiB";
  EXPECT_THAT(answers.back().error->message, HasSubstr("no space left on device"));
  EXPECT_THAT(answers.back().error->message, HasSubstr("big.bin"));
  EXPECT_GE(answers.size(), 2u) << "the first chunk fits";
  // Leaves out the last answer, the refusal. After answer i the file must hold at least i + 1
  // chunks: 512 KiB after answer 1.
  for (std::size_t i = 0; i + 1 < answers.size(); ++i) {
    EXPECT_GE(sizeAfter[i], (i + 1) * kChunk) << "chunk " << i << " answered as stored";
  }
  EXPECT_LE(onDisk.size(), kMiB);
  // Not an exact size, as the refused chunk may have been written in part before the space ran
  // out.
  EXPECT_GE(onDisk.size(), (answers.size() - 1) * kChunk);
  // Compared inside EXPECT_TRUE, since EXPECT_EQ would print up to 1 MiB of bytes on failure.
  EXPECT_TRUE(onDisk == content.substr(0, onDisk.size()))
      << "the file is a prefix of the sent bytes";
}

TEST_F(FilesTest, HashErrors) {
  auto folder = hash({{"path", dir_}});
  ASSERT_TRUE(folder.error);
  EXPECT_EQ(folder.error->message, "ist ein Ordner");
  auto missing = hash({{"path", dir_ + "/nope"}});
  ASSERT_TRUE(missing.error);
  EXPECT_THAT(missing.error->message, HasSubstr("no such file or directory"));

  const std::string path = write("abc", "abc");
  // The wait returns once the time is up, so the hash starts with a context that has already
  // ended. The file itself is readable, which leaves the context as the one reason to fail.
  auto expired = core::Context::withTimeout(core::Context::background(), 1ms);
  expired->wait();
  auto late = hash({{"path", path}}, expired);
  ASSERT_TRUE(late.error);
  EXPECT_EQ(late.error->message, "timeout");
  // Cancelling and running out of time are told apart by the message.
  auto stopped = core::Context::withCancel(core::Context::background());
  stopped->cancel();
  auto cancelled = hash({{"path", path}}, stopped);
  ASSERT_TRUE(cancelled.error);
  EXPECT_EQ(cancelled.error->message, "context canceled");
}

TEST(ParseOffset, DecimalWithLimits) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  // The whole text must be an optional sign and digits: "1e3" gives 0, not 1, and a leading space
  // is not skipped. Numbers out of range stop at the nearest limit instead of wrapping: one above
  // the maximum stays the maximum. The minimum itself must come out exactly, although its digits
  // without the sign do not fit into an int64.
  const std::vector<std::pair<const char*, std::int64_t>> cases = {
      {"", 0},
      {"abc", 0},
      {"12", 12},
      {"+5", 5},
      {"-3", -3},
      {"1e3", 0},
      {" 5", 0},
      {"-", 0},
      {"9223372036854775807", kMax},
      {"9223372036854775808", kMax},
      {"99999999999999999999999", kMax},
      {"-9223372036854775808", kMin},
      {"-9223372036854775809", kMin},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(parseOffset(text), value) << text;
}

}  // namespace
}  // namespace tarnu::agentcore
