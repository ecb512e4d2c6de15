/*
 * Unpacks a zip into a folder with libarchive, a reader feeding a writer that creates the files on
 * disk. For each entry, extractZip has refusal() judge the name and type, places the name under
 * the folder, writes the header, copies the contents of a regular file and finishes the entry. The
 * first error ends the run and leaves what was already written, so callers must expect a partly
 * filled folder. While entries are processed, libarchive's warnings are tolerated and only codes
 * below ARCHIVE_WARN count as failures.
 */
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string_view>

#include "core/files.h"
#include "update/install.h"

namespace tarnu::update {
namespace {

// The deleters free both handles on every early return of extractZip.
struct ReadDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};
using Reader = std::unique_ptr<archive, ReadDeleter>;
using Writer = std::unique_ptr<archive, WriteDeleter>;

constexpr std::size_t kBlockSize = 64 * 1024;
// The last two flags add libarchive's own checks to those of refusal(). SECURE_SYMLINKS matters
// for what a name alone cannot show: a path that runs through a symbolic link already on disk.
constexpr int kDiskFlags =
    ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS;

// Compares whole components: "a/../b" is caught at its second one, while "a..b" passes.
bool hasDotDot(std::string_view path) {
  while (!path.empty()) {
    auto slash = path.find('/');
    if (path.substr(0, slash) == "..") return true;
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return false;
}

std::string libraryError(archive* a) {
  const char* text = archive_error_string(a);
  return text ? text : "unknown error";
}

// Why an entry may not be unpacked, or "" when it may. The names are checked as the archive
// holds them, before they are placed under the target folder.
std::string refusal(archive_entry* entry) {
  const char* raw = archive_entry_pathname(entry);
  std::string_view name = raw ? raw : "";
  std::string prefix = "entry " + core::quote(name) + ": ";
  if (name.empty()) return prefix + "no name";
  if (name.starts_with('/')) return prefix + "absolute path";
  if (hasDotDot(name)) return prefix + "path leaves the folder";
  // Tested before the type, since a hard link entry can carry the type of a regular file.
  if (archive_entry_hardlink(entry)) return prefix + "hard links are not allowed";
  switch (archive_entry_filetype(entry)) {
    case AE_IFREG:
    case AE_IFDIR:
      return "";
    case AE_IFLNK: {
      const char* target = archive_entry_symlink(entry);
      std::string_view to = target ? target : "";
      // Any ".." in a link is refused, even if it would stay inside: a link "a/b" to "../c" fails.
      if (to.empty() || to.starts_with('/') || hasDotDot(to)) {
        return prefix + "link points out of the folder";
      }
      return "";
    }
    default:
      return prefix + "not a file, folder or link";
  }
}

core::Result<> copyData(archive* in, archive* out) {
  const void* block = nullptr;
  std::size_t size = 0;
  la_int64_t offset = 0;
  for (;;) {
    int rc = archive_read_data_block(in, &block, &size, &offset);
    if (rc == ARCHIVE_EOF) return {};
    if (rc < ARCHIVE_WARN) return core::fail(libraryError(in));
    // Passing the block's offset on keeps gaps in sparse files where they were.
    if (archive_write_data_block(out, block, size, offset) < ARCHIVE_WARN) {
      return core::fail(libraryError(out));
    }
  }
}

}  // namespace

core::Result<> extractZip(const std::string& path, const std::string& dir) {
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return core::fail(core::fsError("open", path, errno));
  return extractZip(fd.get(), dir);
}

core::Result<> extractZip(int fd, const std::string& dir) {
  // An earlier reader may have left the position anywhere. The descriptor must therefore be
  // seekable; a pipe fails here.
  if (::lseek(fd, 0, SEEK_SET) != 0) return core::fail(core::fsError("seek", "archive", errno));
  Reader in(archive_read_new());
  Writer out(archive_write_disk_new());
  if (!in || !out) return core::fail("out of memory");
  archive_read_support_format_zip(in.get());
  archive_write_disk_set_options(out.get(), kDiskFlags);
  // libarchive does not close a descriptor opened this way, so it stays the caller's.
  if (archive_read_open_fd(in.get(), fd, kBlockSize) != ARCHIVE_OK) {
    return core::fail(libraryError(in.get()));
  }
  for (;;) {
    archive_entry* entry = nullptr;
    int rc = archive_read_next_header(in.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) return core::fail(libraryError(in.get()));
    if (std::string why = refusal(entry); !why.empty()) return core::fail(why);
    // The name is not null here, as refusal() turns down an entry without one. It is copied before
    // archive_entry_set_pathname replaces the entry's own string.
    std::string name = archive_entry_pathname(entry);
    archive_entry_set_pathname(entry, (dir + "/" + name).c_str());
    if (archive_write_header(out.get(), entry) < ARCHIVE_WARN) {
      return core::fail(libraryError(out.get()));
    }
    if (archive_entry_filetype(entry) == AE_IFREG) {
      if (auto copied = copyData(in.get(), out.get()); !copied) return copied;
    }
    if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN) {
      return core::fail(libraryError(out.get()));
    }
  }
  // Closed explicitly because delayed work, such as setting folder times, happens now, and the
  // deleter would discard its error.
  if (archive_write_close(out.get()) < ARCHIVE_WARN) return core::fail(libraryError(out.get()));
  return {};
}

}  // namespace tarnu::update
