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

const std::string& arg(const core::StringMap& args, const char* key) {
  static const std::string kNone;
  auto it = args.find(key);
  return it == args.end() ? kNone : it->second;
}

// A signed decimal number; nothing when the text is not one. Beyond the range: the nearest limit.
std::optional<std::int64_t> parseDecimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  std::int64_t value = 0;  // kept negative while reading, so that the minimum fits
  bool saturated = false;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    if (saturated) continue;
    if (value < (kMin + digit) / 10) {
      saturated = true;
    } else {
      value = value * 10 - digit;
    }
  }
  if (saturated) return negative ? kMin : kMax;
  if (negative) return value;
  return value == kMin ? kMax : -value;
}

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

std::int64_t parseOffset(std::string_view text) { return parseDecimal(text).value_or(0); }

namespace {

// The blocking part of file_get, on its helper thread.
ToolResult fileGetNow(const std::string& path, std::int64_t offset, const OpenedSignal& opened) {
  // Without O_NONBLOCK a FIFO would hold the open until some writer appears.
  core::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!file.valid()) return toolError(core::fsError("open", path, errno));
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return toolError(core::fsError("stat", path, errno));
  if (S_ISDIR(info.st_mode)) return toolError(kIsFolder);
  opened();

  std::string data;
  if (offset < 0) return toolError(core::fsError("read", path, EINVAL));
  data.reserve((kFileChunkLimit + 2) / 3 * 4);  // room for the Base64 text in the same buffer
  data.resize(kFileChunkLimit);
  const ssize_t n = readAt(file.get(), data.data(), data.size(), offset);
  if (n < 0) return toolError(core::fsError("read", path, errno));
  data.resize(static_cast<std::size_t>(n));
  const bool eof = static_cast<std::int64_t>(n) >= info.st_size - offset;
  core::base64EncodeInPlace(data);

  const std::string name = core::dump(core::Json(core::baseName(path)));
  std::string out;
  out.reserve(data.size() + name.size() + 64);
  out += "{\"data\":\"";
  out += data;
  out += eof ? "\",\"eof\":true,\"name\":" : "\",\"eof\":false,\"name\":";
  out += name;
  out += ",\"size\":" + std::to_string(info.st_size) + "}";
  return toolOk(std::move(out));
}

// The blocking part of file_hash, on its helper thread; it stops between blocks once ctx ends.
ToolResult fileHashNow(const core::ContextPtr& ctx, const std::string& path,
                       std::optional<std::int64_t> length, bool named, const OpenedSignal& opened) {
  core::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!file.valid()) return toolError(core::fsError("open", path, errno));
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return toolError(core::fsError("stat", path, errno));
  if (S_ISDIR(info.st_mode)) return toolError(kIsFolder);
  opened();

  core::Sha256 sha;
  std::vector<std::uint8_t> block(kHashBlock);
  std::int64_t offset = 0;
  const std::int64_t limit = length.value_or(std::numeric_limits<std::int64_t>::max());
  while (offset < limit) {
    if (ctx->done()) return toolError(stoppedBy(ctx));
    const auto want = static_cast<std::size_t>(
        std::min<std::int64_t>(limit - offset, static_cast<std::int64_t>(block.size())));
    const ssize_t n = readAt(file.get(), reinterpret_cast<char*>(block.data()), want, offset);
    if (n < 0) return toolError(core::fsError("read", path, errno));
    if (n == 0) break;
    sha.update(std::span(block.data(), static_cast<std::size_t>(n)));
    offset += n;
  }
  core::Json out = {{"size", static_cast<std::int64_t>(info.st_size)}, {"sha256", sha.hexDigest()}};
  if (named) out["path"] = path;
  return toolOk(core::dump(out));
}

}  // namespace

ToolResult fileGet(const core::ContextPtr& ctx, const core::StringMap& args,
                   const ActivityReport& report) {
  const std::string& path = arg(args, "path");
  const std::int64_t offset = parseOffset(arg(args, "offset"));
  std::function<void()> onOpened;
  if (offset == 0) onOpened = [&] { report("lädt eine Datei herunter", path); };
  return boundedFileCall(
      ctx, path,
      [path, offset](const OpenedSignal& opened) { return fileGetNow(path, offset, opened); },
      onOpened);
}

ToolResult filePut(const core::StringMap& args, const platform::System& system,
                   const ActivityReport& report) {
  const std::string name = safeName(arg(args, "name"));
  const std::int64_t offset = parseOffset(arg(args, "offset"));
  const auto data = core::base64Decode(arg(args, "data"));
  if (!data || offset < 0 || data->size() > kFileChunkLimit) return toolError(kBadChunk);

  auto folder = targetFolder(arg(args, "dir"), system);
  if (!folder) return toolError(folder.error().message);
  if (auto made = core::makeDirs(*folder, 0755); !made) return toolError(made.error().message);
  const std::string target = joinName(*folder, name);

  int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
  if (offset == 0) {
    report("sendet Ihnen eine Datei", name);
    flags |= O_TRUNC;
  }
  core::UniqueFd file(::open(target.c_str(), flags, 0644));
  if (!file.valid()) return toolError(core::fsError("open", target, errno));
  if (!writeAt(file.get(), data->data(), data->size(), offset)) {
    return toolError(core::fsError("write", target, errno));
  }
  if (auto closed = file.close(target); !closed) return toolError(closed.error().message);
  if (arg(args, "final") == "true") report("Datei empfangen", target);
  return toolOk(target);
}

ToolResult fileHash(const core::ContextPtr& ctx, const core::StringMap& args,
                    const platform::System& system, const ActivityReport& report) {
  std::string path = arg(args, "path");
  const bool named = path.empty();
  if (named) {
    if (arg(args, "name").empty()) return toolError("path required");
    auto folder = targetFolder(arg(args, "dir"), system);
    if (!folder) return toolError(folder.error().message);
    path = joinName(*folder, safeName(arg(args, "name")));
  }
  // Unreadable text counts as no limit, as numbers take their default when unreadable.
  auto length = parseDecimal(arg(args, "length"));
  if (length && *length < 0) return toolError("bad length");

  return boundedFileCall(
      ctx, path,
      [ctx, path, length, named](const OpenedSignal& opened) {
        return fileHashNow(ctx, path, length, named, opened);
      },
      [&] { report("prüft eine Datei", path); });
}

}  // namespace tarnu::agentcore
