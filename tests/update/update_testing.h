#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tarnu::update::testing {

// One entry of a zip archive written for a test.
struct ZipEntry {
  std::string name;
  std::string content;       // for files
  unsigned type = AE_IFREG;  // AE_IFREG, AE_IFDIR, AE_IFLNK, AE_IFIFO, ...
  std::string link;          // target of a symbolic link
  unsigned mode = 0644;
};

// Writes the entries, as given, into a zip archive at path.
inline void writeZip(const std::string& path, const std::vector<ZipEntry>& entries) {
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  archive_write_open_filename(a, path.c_str());
  for (const ZipEntry& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_filetype(entry, e.type);
    archive_entry_set_perm(entry, e.type == AE_IFDIR ? 0755 : e.mode);
    if (e.type == AE_IFLNK) archive_entry_set_symlink(entry, e.link.c_str());
    if (e.type == AE_IFREG)
      archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
    archive_write_header(a, entry);
    if (e.type == AE_IFREG) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
}

inline std::string readFile(const std::string& path);

// Rewrites the Unix file type and mode that the archive's directory records for every entry, the
// way a crafted archive could declare a device or a pipe.
inline void setUnixModeOfAllEntries(const std::string& path, unsigned mode) {
  std::string zip = readFile(path);
  const std::string central("PK\x01\x02", 4);
  constexpr std::size_t kExternalAttributes = 38;
  for (auto at = zip.find(central); at != std::string::npos; at = zip.find(central, at + 4)) {
    unsigned attributes = mode << 16;
    for (int i = 0; i < 4; ++i) {
      zip[at + kExternalAttributes + i] = static_cast<char>((attributes >> (8 * i)) & 0xff);
    }
  }
  std::ofstream(path, std::ios::binary) << zip;
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void writeFile(const std::string& path, const std::string& data, unsigned mode = 0644) {
  std::ofstream(path, std::ios::binary) << data;
  ::chmod(path.c_str(), mode);
}

// Waits (generously) until the file exists and holds something.
inline std::string waitForFile(const std::string& path) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < deadline) {
    std::string text = readFile(path);
    if (!text.empty() && text.ends_with('\n')) return text;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return readFile(path);
}

inline std::vector<std::string> listFolder(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace tarnu::update::testing
