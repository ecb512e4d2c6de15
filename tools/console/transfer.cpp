/*
 * Copies whole files between this machine and an agent, in chunks sent as tool calls through
 * Console. Both directions keep one order: compare digests of a partial target to pick the start
 * offset, move the chunks on parallel lanes, then compare SHA-256 range by range, which decides
 * success. The source side's digest runs in a std::async task beside the transfer, so an early
 * exit before that task is collected cancels it and waits. Lanes share one file descriptor through
 * positioned reads and writes, and one Tracker whose mutex puts the progress reports in order. The
 * first failing lane cancels the rest.
 */
#include "console/transfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/encoding.h"
#include "core/files.h"
#include "core/sha256.h"

namespace tarnu::console {

using core::ContextPtr;
using core::Result;

namespace {

using Clock = std::chrono::steady_clock;

// What the agent's file_hash answered for one range, or for each range of a file.
struct RemoteHash {
  // Size of the whole remote file, not of the hashed range: remoteDigests compares it from answer
  // to answer, and getFile with the size of its partial file.
  std::int64_t size = 0;
  std::string sha256;
  std::string path;
};
struct RemoteDigests {
  std::int64_t size = 0;
  std::string path;
  // Hex digests in file order. They are compared element by element with LocalDigests::ranges, so
  // both sides must be cut with the same range length.
  std::vector<std::string> ranges;
};

// The SHA-256 of a file, and of each range of it.
struct LocalDigests {
  // Only reported, in Transfer::sha256; the comparison with the agent uses the ranges.
  std::string whole;
  std::vector<std::string> ranges;
};

// One chunk of file_get.
struct Chunk {
  core::Bytes data;
  bool eof = false;
  // Size of the whole remote file as reported with this chunk; getFile uses it to notice that the
  // file changed midway.
  std::int64_t size = 0;
};

// The tool's output, or its error (sealed or plain) as the error.
Result<std::string> outputOf(Result<Console::Reply> reply) {
  // Three kinds of failure end up in one Result: the call itself, then the plain error, then the
  // other. The output is moved out only when all three are absent, so callers need a single check.
  if (!reply) return std::unexpected(reply.error());
  if (!reply->plainError.empty()) return core::fail(reply->plainError);
  if (!reply->error.empty()) return core::fail(reply->error);
  return std::move(reply->output);
}

Result<RemoteHash> remoteHash(const ContextPtr& ctx, Console& console, e2e::Session& crypto,
                              const core::StringMap& args) {
  auto output = outputOf(console.execWith(ctx, crypto, "file_hash", args));
  if (!output) return std::unexpected(output.error());
  auto json = core::parse(*output);
  RemoteHash out;
  // A reply that does not give all three members becomes an error. Otherwise the defaults, size 0
  // and an empty digest, could pass for a real answer in the comparisons.
  if (!json || !core::JsonReader(*json)
                    .i64("size", out.size)
                    .str("sha256", out.sha256)
                    .str("path", out.path)
                    .ok()) {
    return core::fail("bad file_hash reply");
  }
  return out;
}

// The agent's digests of the file `target` names, range by range over its first `length` bytes
// (its whole size when not given); fewer when the file is shorter than `length`. Every answer
// must report the same size.
Result<RemoteDigests> remoteDigests(const ContextPtr& ctx, Console& console, e2e::Session& crypto,
                                    const core::StringMap& target,
                                    std::optional<std::int64_t> length, std::int64_t range) {
  RemoteDigests out;
  // The test for offset 0 comes first because *length may still be empty then, and because an
  // empty file needs one request too. A file of 600 MiB in ranges of 256 MiB is asked for at 0,
  // 256 and 512 MiB; 768 MiB ends the loop.
  for (std::int64_t offset = 0; offset == 0 || offset < *length; offset += range) {
    core::StringMap args = target;
    args["offset"] = std::to_string(offset);
    // The last range is cut to what is left, 88 MiB of those 600, so that it covers the same bytes
    // as the last range of localDigests.
    if (length) args["length"] = std::to_string(std::min(range, *length - offset));
    if (!length) args["length"] = std::to_string(range);
    auto answer = remoteHash(ctx, console, crypto, args);
    if (!answer) return std::unexpected(answer.error());
    if (offset == 0) {
      out.size = answer->size;
      out.path = answer->path;
      // From here on the reported size bounds the loop, and later requests take the branch with a
      // known length.
      if (!length) length = answer->size;
      // The remote file is shorter than the prefix asked about, so it cannot match. One digest and
      // the size are enough for getFile to see that and start over.
      if (out.size < *length) {
        out.ranges.push_back(answer->sha256);
        return out;
      }
    } else if (answer->size != out.size) {
      // Digests taken from two states of the file would form a list that describes neither of
      // them.
      return core::fail("the remote file changed during the check");
    }
    out.ranges.push_back(answer->sha256);
  }
  return out;
}

Result<Chunk> fetch(const ContextPtr& ctx, Console& console, e2e::Session& crypto,
                    const std::string& remote, std::int64_t offset) {
  auto output = outputOf(console.execWith(ctx, crypto, "file_get",
                                          {{"path", remote}, {"offset", std::to_string(offset)}}));
  if (!output) return std::unexpected(output.error());
  // Read without a tree: the Base64 text has no escapes and is decoded where it lies.
  auto members = core::rawMembers(*output);
  if (!members) return core::fail("bad file_get reply");
  Chunk chunk;
  bool haveData = false;
  for (const auto& [key, raw] : *members) {
    if (key == "data") {
      // The token is raw JSON text with its quotes. A backslash would be an escape, which this
      // path does not decode, so it is refused instead of being read as Base64.
      if (raw.size() < 2 || raw.front() != '"' || raw.find('\\') != std::string_view::npos) {
        return core::fail("bad file_get reply");
      }
      // Drops the two quotes: the token "QUJD" has 6 characters, substr(1, 4) leaves QUJD, and
      // that decodes to the bytes ABC.
      auto bytes = core::base64Decode(raw.substr(1, raw.size() - 2));
      if (!bytes) return core::fail("bad file_get reply");
      chunk.data = std::move(*bytes);
      haveData = true;
    } else if (key == "eof") {
      chunk.eof = raw == "true";
    } else if (key == "size") {
      auto size = core::parse(raw);
      if (!size || !size->is_number_integer()) return core::fail("bad file_get reply");
      chunk.size = size->get<std::int64_t>();
    }
  }
  // The flag tells a reply without the member from one whose data is empty, which chunk.data alone
  // could not.
  if (!haveData) return core::fail("bad file_get reply");
  return chunk;
}

// Counts the bytes done and reports them.
class Tracker {
 public:
  // A resumed beginning counts as done from the start while the clock begins now, so progressLine
  // has to subtract resumedFrom to get the rate.
  Tracker(const TransferOptions& options, std::int64_t total, std::int64_t resumedFrom)
      : options_(options), start_(Clock::now()) {
    p_.total = total;
    p_.done = resumedFrom;
    p_.resumedFrom = resumedFrom;
  }
  // Called from several lanes at once. The callback runs while mu_ is held, so reports come one at
  // a time and in rising order, but a slow callback holds up the other lanes.
  void add(std::int64_t bytes) {
    std::lock_guard lock(mu_);
    p_.done += bytes;
    report();
  }
  void finish() {
    std::lock_guard lock(mu_);
    p_.finished = true;
    report();
  }

 private:
  void report() {
    p_.seconds = std::chrono::duration<double>(Clock::now() - start_).count();
    if (options_.progress) options_.progress(p_);
  }
  // Only a reference: the options must outlive the tracker. As parameters of getFile and putFile
  // they do.
  const TransferOptions& options_;
  const Clock::time_point start_;
  std::mutex mu_;
  Progress p_;
};

// Runs `work` for every item on up to `lanes` threads, each on a lane of its own with one request
// at a time. The first failure stops the others and is returned.
Result<> inLanes(
    const ContextPtr& ctx, Console& console, int lanes, std::size_t items,
    const std::function<Result<>(const ContextPtr&, e2e::Session&, std::size_t)>& work) {
  if (items == 0) return {};
  // A child context, so that stopping the lanes after a failure does not cancel the caller's ctx.
  auto stop = core::Context::withCancel(ctx);
  std::atomic<std::size_t> next{0};
  std::mutex mu;
  std::optional<core::Error> failure;
  auto lane = [&] {
    // One session for each thread, opened once and used for all the items the thread takes. If it
    // is refused, the thread's first item reports the error.
    auto crypto = console.lane();
    while (true) {
      // The counter gives each index to one thread only, and a faster lane simply takes more of
      // them. An index past the end, or a stop, ends the lane.
      const std::size_t item = next.fetch_add(1);
      if (item >= items || stop->done()) return;
      auto done = crypto ? work(stop, **crypto, item) : core::fail("no access granted");
      if (!done) {
        std::lock_guard lock(mu);
        // Recorded before cancel(), so errors that the cancellation causes in other lanes come
        // later and do not replace the real reason.
        if (!failure) failure = done.error();
        stop->cancel();
        return;
      }
    }
  };
  std::vector<std::thread> threads;
  // At least one thread even when lanes is 0 or negative, and no more threads than items: 4 lanes
  // for 2 items start 2.
  const auto count = std::min<std::size_t>(items, static_cast<std::size_t>(std::max(lanes, 1)));
  for (std::size_t i = 0; i < count; ++i) threads.emplace_back(lane);
  for (auto& t : threads) t.join();
  if (failure) return std::unexpected(*failure);
  // Lanes leave without an error when the caller cancels; without this check a half-finished run
  // would look like success.
  if (ctx->done()) return std::unexpected(*ctx->err());
  return {};
}

// pwrite takes its own offset, so lanes can write through one descriptor without disturbing a
// shared file position. A short write goes on where it ended: if 600 of 1000 bytes were written,
// the next call starts at offset + 600.
Result<> writeAll(int fd, const core::Bytes& data, std::int64_t offset, const std::string& path) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::pwrite(fd, data.data() + done, data.size() - done,
                         static_cast<off_t>(offset + static_cast<std::int64_t>(done)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return core::fail(core::fsError("write", path, errno));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Returns exactly `size` bytes or an error. A size of 0 gives an empty string without reading,
// which putFile uses when only the final mark is left to send.
Result<std::string> readChunk(int fd, std::int64_t offset, std::int64_t size,
                              const std::string& path) {
  std::string data(static_cast<std::size_t>(size), '\0');
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::pread(fd, data.data() + done, data.size() - done,
                        static_cast<off_t>(offset + static_cast<std::int64_t>(done)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return core::fail(core::fsError("read", path, errno));
    // The size was taken when the transfer began, so an early end means the file shrank; a shorter
    // chunk would leave a gap before the next one.
    if (n == 0) return core::fail("read " + path + ": the file became shorter");
    done += static_cast<std::size_t>(n);
  }
  return data;
}

// Equal sizes and equal digest lists are the only success. Otherwise `i` stops at the first
// difference or at the end of the shorter list, and a side with no digest there is shown as
// "none".
Result<> compare(const std::string& local, std::int64_t localSize, const LocalDigests& ours,
                 const RemoteDigests& theirs, std::int64_t range) {
  if (localSize == theirs.size && ours.ranges == theirs.ranges) return {};
  std::size_t i = 0;
  while (i < ours.ranges.size() && i < theirs.ranges.size() && ours.ranges[i] == theirs.ranges[i])
    ++i;
  const bool one = ours.ranges.size() <= 1 && theirs.ranges.size() <= 1;
  auto at = [&](const std::vector<std::string>& ranges) {
    return i < ranges.size() ? ranges[i] : std::string("none");
  };
  // The position is left out when neither side has more than one range. With ranges of 268435456
  // bytes and i = 1, the text names byte 268435456.
  const std::string where =
      one ? "" : " in the range from byte " + std::to_string(static_cast<std::int64_t>(i) * range);
  return core::fail("SHA-256 MISMATCH: local " + at(ours.ranges) + " (" +
                    std::to_string(localSize) + " bytes) != remote " + at(theirs.ranges) + " (" +
                    std::to_string(theirs.size) + " bytes)" + where + "; " + local +
                    " is not a faithful copy");
}

// Whether the remote error says the file is not there, which is an answer, not a failed check.
bool missingFile(const core::Error& error) {
  // Depends on the exact end of the agent's message. With any other wording putFile takes it for a
  // failed check and stops instead of starting at 0.
  return std::string_view(error.message).ends_with(": no such file or directory");
}

// Divides by 1024 until the value is below it or the unit is TiB: 1536 gives "1.5 KiB", while
// plain bytes such as 1023 have no decimals.
std::string bytesText(double bytes) {
  const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int unit = 0;
  while (bytes >= 1024 && unit < 4) {
    bytes /= 1024;
    ++unit;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, units[unit]);
  return buf;
}

// Rounds to whole seconds before splitting, so 59.6 becomes "1:00" and not "0:60"; 3725 becomes
// "1:02:05".
std::string durationText(double seconds) {
  const auto s = static_cast<long long>(seconds + 0.5);
  char buf[32];
  if (s >= 3600) {
    std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
  } else {
    std::snprintf(buf, sizeof buf, "%lld:%02lld", s / 60, s % 60);
  }
  return buf;
}

// The digests of the first `length` bytes of a local file (all of it when length < 0), whole and
// in ranges of `range` bytes; at least one range, the empty one for an empty file.
Result<LocalDigests> localDigests(const ContextPtr& ctx, const std::string& path,
                                  std::int64_t length, std::int64_t range) {
  core::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return core::fail(core::fsError("open", path, errno));
  core::Sha256 whole;
  // Held in an optional so that emplace() can start a new hash at each range boundary, while
  // `whole` runs on over the entire file.
  std::optional<core::Sha256> part(std::in_place);
  LocalDigests out;
  std::vector<std::uint8_t> block(kChunkSize);
  std::int64_t done = 0;
  std::int64_t inRange = 0;
  while (length < 0 || done < length) {
    if (ctx->done()) return std::unexpected(*ctx->err());
    // A read stops at the range boundary, so no block has to be split between two digests. With a
    // range of 1.5 MiB the reads ask for 1 MiB and then 512 KiB.
    std::int64_t want = std::min<std::int64_t>(kChunkSize, range - inRange);
    if (length >= 0) want = std::min(want, length - done);
    ssize_t n = ::read(file.get(), block.data(), static_cast<std::size_t>(want));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return core::fail(core::fsError("read", path, errno));
    // A file that ends before `length` is no error here; the digests then cover the bytes that
    // were there.
    if (n == 0) break;
    const std::span bytes(block.data(), static_cast<std::size_t>(n));
    whole.update(bytes);
    part->update(bytes);
    done += n;
    inRange += n;
    if (inRange == range) {
      out.ranges.push_back(part->hexDigest());
      part.emplace();
      inRange = 0;
    }
  }
  // A file that ends on a boundary gets no extra digest: 512 MiB in ranges of 256 MiB gives two.
  // An empty file gets the digest of zero bytes. remoteDigests counts the same way, and the
  // comparison of the lists relies on it.
  if (inRange > 0 || out.ranges.empty()) out.ranges.push_back(part->hexDigest());
  out.whole = whole.hexDigest();
  return out;
}

}  // namespace

// Reads block by block, so memory use does not grow with the file, and looks at ctx before each
// read, so a cancel takes effect within one block. A file shorter than `length` is hashed to its
// end without an error.
Result<std::string> localSha256(const ContextPtr& ctx, const std::string& path,
                                std::int64_t length) {
  core::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return core::fail(core::fsError("open", path, errno));
  core::Sha256 sha;
  std::vector<std::uint8_t> block(kChunkSize);
  std::int64_t done = 0;
  while (length < 0 || done < length) {
    if (ctx->done()) return std::unexpected(*ctx->err());
    std::size_t want = block.size();
    if (length >= 0)
      want = static_cast<std::size_t>(std::min<std::int64_t>(length - done, kChunkSize));
    ssize_t n = ::read(file.get(), block.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return core::fail(core::fsError("read", path, errno));
    if (n == 0) break;
    sha.update(std::span(block.data(), static_cast<std::size_t>(n)));
    done += n;
  }
  return sha.hexDigest();
}

// A failed transfer leaves the local file behind. A later call resumes it only if all its range
// digests match, so gaps left by lanes that finished out of order lead to a fresh start, not to a
// damaged copy.
Result<Transfer> getFile(const ContextPtr& ctx, Console& console, const std::string& remote,
                         std::string local, const TransferOptions& options) {
  if (local.empty()) {
    local = core::baseName(remote);
    if (local == "/" || local == "." || local == "..") {
      return core::fail("no file name in " + remote + "; give the local name");
    }
  }
  auto crypto = console.lane();
  if (!crypto) return core::fail("no access granted");

  // A partial local file resumes when its bytes are the beginning of the remote file. A check
  // that could not be made is no reason to throw the partial file away.
  const std::int64_t range = std::max<std::int64_t>(options.hashRange, 1);
  std::int64_t start = 0;
  struct stat info {};
  // Only a regular file with content can be resumed; in any other case start stays 0.
  if (::stat(local.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
    auto theirs = remoteDigests(ctx, console, **crypto, {{"path", remote}}, info.st_size, range);
    if (!theirs) {
      return core::fail("cannot compare the partial file " + local + " with " + remote + ": " +
                        theirs.error().message);
    }
    if (theirs->size >= info.st_size) {
      auto ours = localDigests(ctx, local, info.st_size, range);
      if (!ours) return std::unexpected(ours.error());
      // All or nothing: one differing range starts the file over, and matching ranges before it
      // are not kept.
      if (ours->ranges == theirs->ranges) start = info.st_size;
    }
  }

  // Fetched ahead of the lanes because its size member fixes `total`, from which the other offsets
  // follow. It also comes before the local file is opened, so a failure here leaves that file
  // untouched.
  auto first = fetch(ctx, console, **crypto, remote, start);
  if (first && first->size < start) {  // the remote file shrank after the check
    start = 0;
    first = fetch(ctx, console, **crypto, remote, start);
  }
  if (!first) return std::unexpected(first.error());
  const std::int64_t total = first->size;

  // The remote digest for the final comparison is computed beside the transfer.
  auto stop = core::Context::withCancel(ctx);
  // The digest requests run while the chunk lanes are busy, so they get a session of their own.
  auto hashCrypto = console.lane();
  auto theirs = std::async(std::launch::async, [&] {
    return hashCrypto
               ? remoteDigests(stop, console, **hashCrypto, {{"path", remote}}, std::nullopt, range)
               : Result<RemoteDigests>(core::fail("no access granted"));
  });
  // The digest task uses locals of this function by reference, so it must have ended before they
  // go; cancelling first keeps the wait short.
  auto fail = [&](core::Error err) -> Result<Transfer> {
    stop->cancel();
    theirs.wait();
    return std::unexpected(std::move(err));
  };

  // Truncates only on a fresh start; on a resume that would destroy the beginning that was just
  // compared.
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (start == 0 ? O_TRUNC : 0);
  core::UniqueFd file(::open(local.c_str(), flags, 0644));
  if (!file.valid()) return fail(core::Error{core::fsError("open", local, errno)});
  Tracker tracker(options, total, start);
  if (auto wrote = writeAll(file.get(), first->data, start, local); !wrote)
    return fail(wrote.error());
  tracker.add(static_cast<std::int64_t>(first->data.size()));

  // Counts from what the first chunk really brought, not from start + kChunkSize, so a short first
  // chunk leaves no gap.
  const std::int64_t rest = start + static_cast<std::int64_t>(first->data.size());
  // Rounded up: with total 2621440 and rest 1048576, 1572864 bytes remain, and (1572864 + 1048575)
  // / 1048576 gives 2 chunks.
  const auto chunks = static_cast<std::size_t>(
      (std::max<std::int64_t>(total - rest, 0) + kChunkSize - 1) / kChunkSize);
  auto moved =
      inLanes(stop, console, options.lanes, chunks,
              [&](const ContextPtr& c, e2e::Session& lane, std::size_t i) -> Result<> {
                const std::int64_t offset = rest + static_cast<std::int64_t>(i) * kChunkSize;
                auto chunk = fetch(c, console, lane, remote, offset);
                if (!chunk) return std::unexpected(chunk.error());
                const std::int64_t want = std::min(kChunkSize, total - offset);
                // Each chunk must report the size seen at the start and be full, except the last,
                // which is 2621440 - 2097152 = 524288 bytes in that example. Anything else would
                // mix two states of the remote file.
                if (chunk->size != total || static_cast<std::int64_t>(chunk->data.size()) != want) {
                  return core::fail(remote + " changed during the transfer");
                }
                if (auto wrote = writeAll(file.get(), chunk->data, offset, local); !wrote) {
                  return wrote;
                }
                tracker.add(want);
                return {};
              });
  if (!moved) return fail(moved.error());
  if (::ftruncate(file.get(), total) != 0)
    return fail(core::Error{core::fsError("truncate", local, errno)});
  // Closed before the digest is taken, so that a write error that shows only at close fails the
  // transfer.
  if (auto closed = file.close(local); !closed) return fail(closed.error());
  tracker.finish();

  // Hashed from the finished file because the lanes write out of order; this also covers what
  // really reached the file.
  auto ours = localDigests(ctx, local, -1, range);
  // Collected before either result is looked at, so that no return below leaves the task running.
  auto remoteSums = theirs.get();
  if (!ours) return std::unexpected(ours.error());
  if (!remoteSums) return core::fail("cannot verify " + remote + ": " + remoteSums.error().message);
  if (auto same = compare(local, total, *ours, *remoteSums, range); !same)
    return std::unexpected(same.error());
  return Transfer{local, remote, total, start, ours->whole};
}

// The agent is the target here, which adds a rule of order: the chunk at offset 0 goes alone, the
// middle ones share the lanes, and the one marked final goes alone at the end.
Result<Transfer> putFile(const ContextPtr& ctx, Console& console, const std::string& local,
                         const std::string& dir, const TransferOptions& options) {
  core::UniqueFd file(::open(local.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return core::fail(core::fsError("open", local, errno));
  struct stat info {};
  // Asks the open descriptor, so the size belongs to the same file that readChunk reads, even if
  // the path is replaced meanwhile.
  if (::fstat(file.get(), &info) != 0) return core::fail(core::fsError("stat", local, errno));
  if (!S_ISREG(info.st_mode)) return core::fail(local + " is not a regular file");
  const std::int64_t total = info.st_size;
  const std::string name = core::baseName(local);
  auto crypto = console.lane();
  if (!crypto) return core::fail("no access granted");

  // The local digest for the final comparison is computed beside the transfer.
  auto stop = core::Context::withCancel(ctx);
  // At least 1, because a range of 0 would keep the offset in remoteDigests from advancing.
  const std::int64_t range = std::max<std::int64_t>(options.hashRange, 1);
  auto ours = std::async(std::launch::async, [&] { return localDigests(stop, local, -1, range); });
  auto fail = [&](core::Error err) -> Result<Transfer> {
    stop->cancel();
    ours.wait();
    return std::unexpected(std::move(err));
  };

  // The remote path is not known yet: the agent finds the file by name and folder until its
  // replies give remotePath.
  core::StringMap target{{"name", name}};
  if (!dir.empty()) target["dir"] = dir;
  // A partial remote file resumes when its bytes are the beginning of the local file. No file
  // there means starting at 0; a check that could not be made fails the transfer.
  std::int64_t start = 0;
  auto theirs = remoteDigests(ctx, console, **crypto, target, std::nullopt, range);
  if (!theirs && !missingFile(theirs.error())) {
    return fail(core::Error{"cannot compare the partial remote file with " + local + ": " +
                            theirs.error().message});
  }
  // A remote file longer than the local one cannot be its beginning, and an empty one means
  // starting at 0 anyway.
  if (theirs && theirs->size > 0 && theirs->size <= total) {
    auto prefix = localDigests(ctx, local, theirs->size, range);
    if (!prefix) return fail(prefix.error());
    if (prefix->ranges == theirs->ranges) start = theirs->size;
  }

  std::vector<std::int64_t> offsets;
  // For start 0 and total 2621440 the offsets are 0, 1048576 and 2097152.
  for (std::int64_t o = start; o < total; o += kChunkSize) offsets.push_back(o);
  if (offsets.empty()) offsets.push_back(start);  // nothing left: only the final mark

  Tracker tracker(options, total, start);
  std::mutex pathMu;
  std::string remotePath;
  auto send = [&](const ContextPtr& c, e2e::Session& lane, std::size_t i) -> Result<> {
    const std::int64_t offset = offsets[i];
    // Comes to 0 when the only offset is `total` itself, that is for an empty file or a remote
    // copy that is already complete.
    const std::int64_t size = std::min(kChunkSize, total - offset);
    auto data = readChunk(file.get(), offset, size, local);
    if (!data) return std::unexpected(data.error());
    core::base64EncodeInPlace(*data);
    core::StringMap args = target;
    args["offset"] = std::to_string(offset);
    args["data"] = std::move(*data);
    if (i + 1 == offsets.size()) args["final"] = "true";
    auto path = outputOf(console.execWith(c, lane, "file_put", args));
    if (!path) return std::unexpected(path.error());
    {
      std::lock_guard lock(pathMu);
      // Lanes overwrite this in no fixed order, but the final call runs after they have joined, so
      // its answer is the one that stays.
      remotePath = *path;
    }
    tracker.add(size);
    return {};
  };

  // The chunk at offset 0 empties the target, so it is answered before any other is sent; the
  // final one reports the file as received, so it goes once all others are written.
  std::size_t from = 0;
  std::size_t to = offsets.size() - 1;
  // Three chunks from 0 go as chunk 0 here, chunk 1 in the lanes and chunk 2 last. A single chunk
  // gives from = 1 and to = 0, which skips the block below, since chunk 0 already carried the
  // final mark. On a resume `from` stays 0 and no chunk has to go first.
  if (start == 0) {
    if (auto sent = send(stop, **crypto, 0); !sent) return fail(sent.error());
    from = 1;
  }
  if (from <= to) {
    auto moved = inLanes(stop, console, options.lanes, to - from,
                         [&](const ContextPtr& c, e2e::Session& lane, std::size_t i) {
                           return send(c, lane, from + i);
                         });
    if (!moved) return fail(moved.error());
    if (auto sent = send(stop, **crypto, to); !sent) return fail(sent.error());
  }
  tracker.finish();

  // Asks by the path the agent reported, so the check reads the file the chunks went to and does
  // not look it up by name again.
  auto received =
      remoteDigests(ctx, console, **crypto, {{"path", remotePath}}, std::nullopt, range);
  auto mine = ours.get();
  if (!mine) return std::unexpected(mine.error());
  if (!received) return core::fail("cannot verify " + remotePath + ": " + received.error().message);
  if (auto same = compare(remotePath, total, *mine, *received, range); !same) {
    return std::unexpected(same.error());
  }
  return Transfer{local, remotePath, total, start, mine->whole};
}

// `width` must not be negative. An empty file counts as complete, which also avoids a division by
// zero.
std::string progressLine(const Progress& p, int width) {
  const double fraction =
      p.total > 0 ? static_cast<double>(p.done) / static_cast<double>(p.total) : 1.0;
  // Rounded to the nearest cell: 50 of 200 bytes at width 24 gives 6.5, cut to 6, so 6 marks and
  // 18 dashes. The clamp keeps both string lengths from going negative when done exceeds total.
  const int filled = static_cast<int>(fraction * width + 0.5);
  std::string line =
      "[" + std::string(static_cast<std::size_t>(std::clamp(filled, 0, width)), '#') +
      std::string(static_cast<std::size_t>(width - std::clamp(filled, 0, width)), '-') + "] " +
      bytesText(static_cast<double>(p.done)) + " / " + bytesText(static_cast<double>(p.total));
  // Resumed bytes cost no time and would inflate the rate. Resumed at 600 MiB and now at 700 of
  // 1000 after 10 seconds, the rate is 10 MiB/s and 0:30 is left.
  const double moved = static_cast<double>(p.done - p.resumedFrom);
  const double rate = p.seconds > 0 ? moved / p.seconds : 0;
  line += "  " + bytesText(rate) + "/s";
  if (p.finished) {
    line += "  done in " + durationText(p.seconds);
  } else if (rate > 0) {
    line += "  " + durationText(static_cast<double>(p.total - p.done) / rate) + " left";
  } else {
    line += "  --:-- left";
  }
  return line;
}

}  // namespace tarnu::console
