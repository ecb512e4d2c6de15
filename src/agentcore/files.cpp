#include "agentcore/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <optional>
#include <vector>

#include "agentcore/file_access.h"
#include "core/encoding.h"
#include "core/files.h"
#include "core/sha256.h"

namespace tarnu::agentcore {
namespace {

constexpr const char* kIsFolder = "ist ein Ordner";
constexpr const char* kBadChunk = "bad chunk";
constexpr const char* kDirNotAbsolute = "dir must be absolute";
constexpr const char* kNotOurFile = "not a file of this user alone";

// The folder file_put writes into for `dir`.
core::Result<std::string> targetFolder(const std::string& dir, const platform::System& system) {
  if (dir.empty()) return downloadDir(system);
  if (dir.front() != '/') return core::fail(kDirNotAbsolute);
  return core::cleanPath(dir);
}

std::string joinName(const std::string& folder, const std::string& name) {
  return core::cleanPath(folder + "/" + name);
}

// Reads until `size` bytes are in or the file ends; the bytes read, or -1 with errno set.
ssize_t readAt(int fd, char* buf, std::size_t size, std::int64_t offset) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::pread(fd, buf + done, size - done, static_cast<off_t>(offset) + done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

bool writeAt(int fd, const std::uint8_t* data, std::size_t size, std::int64_t offset) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::pwrite(fd, data + done, size - done, static_cast<off_t>(offset) + done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Appends the character at text[i] if it is valid UTF-8, else U+FFFD; returns its length.
std::size_t appendChar(std::string& out, std::string_view text, std::size_t i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  std::size_t len = lead < 0x80                    ? 1
                    : lead >= 0xC2 && lead <= 0xDF ? 2
                    : lead >= 0xE0 && lead <= 0xEF ? 3
                    : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                   : 0;
  if (len == 0 || i + len > text.size() || !core::validUtf8(text.substr(i, len))) {
    out += "\xEF\xBF\xBD";
    return 1;
  }
  out.append(text.substr(i, len));
  return len;
}

bool forbiddenInName(unsigned char c) {
  switch (c) {
    case '<':
    case '>':
    case ':':
    case '"':
    case '|':
    case '?':
    case '*':
      return true;
    default:
      return c < 0x20;
  }
}

}  // namespace

std::string downloadDir(const platform::System& system) {
  return system.downloadDir().value_or("Downloads") + "/Tarnu";
}

std::string safeName(std::string_view name) {
  std::string slashed(name);
  for (char& c : slashed) {
    if (c == '\\') c = '/';
  }
  const std::string base = core::baseName(slashed);
  std::string out;
  for (std::size_t i = 0; i < base.size();) {
    if (forbiddenInName(static_cast<unsigned char>(base[i]))) {
      out += '_';
      ++i;
    } else {
      i += appendChar(out, base, i);
    }
  }
  if (out.empty() || out == "." || out == ".." || out == "/") return "datei";
  return out;
}

namespace {

// What a helper thread found opening a file. Helpers only make system calls (see boundedRun):
// the answer is built and the data hashed on the calling thread.
struct OpenedFile {
  OpenedFile() = default;
  OpenedFile(const OpenedFile&) = delete;
  OpenedFile& operator=(const OpenedFile&) = delete;
  ~OpenedFile() {
    if (fd >= 0) ::close(fd);
  }
  int fd = -1;
  struct stat info {};
  const char* failed = nullptr;  // the call that failed, with `err`
  int err = 0;
  bool folder = false;
};

// Opens path for reading and checks it is no folder; signals `opened` once it may be read.
void openForReading(OpenedFile& file, const std::string& path, const OpenedSignal& opened) {
  // Without O_NONBLOCK a FIFO would hold the open until some writer appears.
  file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (file.fd < 0) {
    file.failed = "open";
    file.err = errno;
  } else if (::fstat(file.fd, &file.info) != 0) {
    file.failed = "stat";
    file.err = errno;
  } else if (S_ISDIR(file.info.st_mode)) {
    file.folder = true;
  } else {
    opened();
  }
}

std::optional<ToolResult> openError(const OpenedFile& file, const std::string& path) {
  if (file.failed) return toolError(core::fsError(file.failed, path, file.err));
  if (file.folder) return toolError(kIsFolder);
  return std::nullopt;
}

// One chunk of file_get as its helper read it.
struct ReadChunk {
  OpenedFile file;
  std::string data;
  int readErr = 0;
};

}  // namespace

ToolResult fileGet(const core::ContextPtr& ctx, const Args& args, const ActivityReport& report) {
  const std::string& path = args.str("path");
  const std::int64_t offset = args.offset("offset");
  std::function<void()> onOpened;
  if (offset == 0) onOpened = [&] { report("lädt eine Datei herunter", path); };
  auto chunk = std::make_shared<ReadChunk>();
  auto stopped = boundedRun(
      ctx, path,
      [chunk, path, offset](const OpenedSignal& opened) {
        openForReading(chunk->file, path, opened);
        if (chunk->file.failed || chunk->file.folder) return;
        if (offset < 0) {
          chunk->readErr = EINVAL;
          return;
        }
        chunk->data.reserve((kFileChunkLimit + 2) / 3 * 4);  // room for the Base64 text as well
        chunk->data.resize(kFileChunkLimit);
        const ssize_t n = readAt(chunk->file.fd, chunk->data.data(), chunk->data.size(), offset);
        if (n < 0) {
          chunk->readErr = errno;
          return;
        }
        chunk->data.resize(static_cast<std::size_t>(n));
      },
      onOpened);
  if (stopped) return std::move(*stopped);
  if (auto failed = openError(chunk->file, path)) return std::move(*failed);
  if (chunk->readErr != 0) return toolError(core::fsError("read", path, chunk->readErr));

  std::string& data = chunk->data;
  const std::int64_t size = chunk->file.info.st_size;
  const bool eof = static_cast<std::int64_t>(data.size()) >= size - offset;
  core::base64EncodeInPlace(data);
  const std::string name = core::dump(core::Json(core::baseName(path)));
  std::string out;
  out.reserve(data.size() + name.size() + 64);
  out += "{\"data\":\"";
  out += data;
  out += eof ? "\",\"eof\":true,\"name\":" : "\",\"eof\":false,\"name\":";
  out += name;
  out += ",\"size\":" + std::to_string(size) + "}";
  return toolOk(std::move(out));
}

namespace {

// The file a chunk of file_put goes into. In a folder others may write, the file could be swapped
// between chunks for a link or for a file of theirs, so a chunk lands only in a regular file of
// ours with no other name, never through a link. Nothing is kept between chunks, so a later chunk
// cannot compare device and inode with the first one's; it must find the file already there
// instead of making one, and that file can only be ours: others cannot make a file we own, nor
// link one of ours that they may not write.
core::Result<core::UniqueFd> openChunkTarget(const std::string& target, std::int64_t offset) {
  // O_NONBLOCK: a FIFO in the file's place must not hold the open.
  int flags = O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  if (offset == 0) flags |= O_CREAT;
  core::UniqueFd file(::open(target.c_str(), flags, 0644));
  if (!file.valid()) return core::fail(core::fsError("open", target, errno));
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return core::fail(core::fsError("stat", target, errno));
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1) {
    return core::fail(target + ": " + kNotOurFile);
  }
  // Emptied only once it is known to be ours.
  if (offset == 0 && ::ftruncate(file.get(), 0) != 0) {
    return core::fail(core::fsError("truncate", target, errno));
  }
  return file;
}

// The file's bytes and its name in the folder on disk, before the file is reported received.
core::Result<> syncReceived(int fd, const std::string& target, const std::string& folder) {
  if (::fsync(fd) != 0) return core::fail(core::fsError("fsync", target, errno));
  core::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.valid()) (void)::fsync(dir.get());  // best effort: some file systems refuse it
  return {};
}

}  // namespace

ToolResult filePut(const Args& args, const platform::System& system, const ActivityReport& report) {
  const std::string name = safeName(args.str("name"));
  const std::int64_t offset = args.offset("offset");
  const auto data = core::base64Decode(args.str("data"));
  if (!data || offset < 0 || data->size() > kFileChunkLimit) return toolError(kBadChunk);

  auto folder = targetFolder(args.str("dir"), system);
  if (!folder) return toolError(folder.error().message);
  if (auto made = core::makeDirs(*folder, 0755); !made) return toolError(made.error().message);
  const std::string target = joinName(*folder, name);

  if (offset == 0) report("sendet Ihnen eine Datei", name);
  auto file = openChunkTarget(target, offset);
  if (!file) return toolError(file.error().message);
  if (!writeAt(file->get(), data->data(), data->size(), offset)) {
    return toolError(core::fsError("write", target, errno));
  }
  const bool final = args.flag("final");
  if (final) {
    if (auto synced = syncReceived(file->get(), target, *folder); !synced) {
      return toolError(synced.error().message);
    }
  }
  if (auto closed = file->close(target); !closed) return toolError(closed.error().message);
  if (final) report("Datei empfangen", target);
  return toolOk(target);
}

ToolResult fileHash(const core::ContextPtr& ctx, const Args& args, const platform::System& system,
                    const ActivityReport& report) {
  std::string path = args.str("path");
  const bool named = path.empty();
  if (named) {
    if (args.str("name").empty()) return toolError("path required");
    auto folder = targetFolder(args.str("dir"), system);
    if (!folder) return toolError(folder.error().message);
    path = joinName(*folder, safeName(args.str("name")));
  }
  // Unreadable text counts as no limit, as numbers take their default when unreadable.
  auto length = args.number("length");
  if (length && *length < 0) return toolError("bad length");
  const std::int64_t start = args.offset("offset");
  if (start < 0) return toolError("bad offset");

  auto file = std::make_shared<OpenedFile>();
  auto stopped = boundedRun(
      ctx, path, [file, path](const OpenedSignal& opened) { openForReading(*file, path, opened); },
      [&] { report("prüft eine Datei", path); });
  if (stopped) return std::move(*stopped);
  if (auto failed = openError(*file, path)) return std::move(*failed);

  // Each block is read on a helper of its own, so a file system that hangs mid-file ends with
  // ctx too; the hashing stays here.
  struct Block {
    std::vector<std::uint8_t> data = std::vector<std::uint8_t>(kHashBlock);
    ssize_t got = 0;
    int err = 0;
  };
  auto block = std::make_shared<Block>();
  core::Sha256 sha;
  std::int64_t offset = start;
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  const std::int64_t limit = length && *length < kMax - start ? start + *length : kMax;
  while (offset < limit) {
    const auto want = static_cast<std::size_t>(
        std::min<std::int64_t>(limit - offset, static_cast<std::int64_t>(kHashBlock)));
    stopped = boundedRun(
        ctx, path,
        [file, block, want, offset](const OpenedSignal&) {
          block->got = readAt(file->fd, reinterpret_cast<char*>(block->data.data()), want, offset);
          block->err = block->got < 0 ? errno : 0;
        },
        {}, false);
    if (stopped) return std::move(*stopped);
    if (block->got < 0) return toolError(core::fsError("read", path, block->err));
    if (block->got == 0) break;
    sha.update(std::span(block->data.data(), static_cast<std::size_t>(block->got)));
    offset += block->got;
  }
  core::Json out = {{"size", static_cast<std::int64_t>(file->info.st_size)},
                    {"sha256", sha.hexDigest()}};
  if (named) out["path"] = path;
  return toolOk(core::dump(out));
}

std::span<const ToolRow> fileTools() {
  using enum Deadline;
  static constexpr ToolRow kRows[] = {
      {"file_get", nullptr, kTool, false,
       [](ToolHost&, const ToolCall& call) { return fileGet(call.ctx, call.args, call.report); }},
      {"file_put", nullptr, kNone, true,
       [](ToolHost& host, const ToolCall& call) {
         return filePut(call.args, *host.system(), call.report);
       }},
      {"file_hash", nullptr, kTool, false,
       [](ToolHost& host, const ToolCall& call) {
         return fileHash(call.ctx, call.args, *host.system(), call.report);
       }},
  };
  return kRows;
}

}  // namespace tarnu::agentcore
