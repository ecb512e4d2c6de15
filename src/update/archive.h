#pragma once

#include <string>

#include "core/error.h"

namespace tarnu::update {

// A downloaded update archive: its owner-only temporary file and the descriptor it was written
// through after its check against the signed manifest. Unpacking reads through that descriptor,
// never the path again, so that a file put in its place after the check is not what gets
// installed. The file is removed when the object goes.
class Archive {
 public:
  Archive() = default;
  // Takes over the file at `path` and `fd`, a descriptor open on it for reading.
  Archive(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  // Takes over the file at `path`, opened for reading here.
  static core::Result<Archive> open(const std::string& path);

  Archive(Archive&& other) noexcept;
  Archive& operator=(Archive&& other) noexcept;
  Archive(const Archive&) = delete;
  Archive& operator=(const Archive&) = delete;
  ~Archive();

  const std::string& path() const { return path_; }
  // Open for reading; the position is wherever the last reader left it.
  int fd() const { return fd_; }

 private:
  void release();

  std::string path_;
  int fd_ = -1;
};

}  // namespace tarnu::update
