#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "console/console.h"
#include "core/context.h"
#include "core/error.h"

namespace tarnu::console {

// Moving whole files with the agent's chunk tools: several chunks in flight, resume of a partial
// file whose beginning still matches, and a SHA-256 comparison of both sides at the end, range by
// range. A check that cannot be made (an error, a timeout) fails the transfer; only a check that
// shows different bytes starts a partial file over.

inline constexpr std::int64_t kChunkSize = 1048576;  // the agent's limit for one chunk
inline constexpr int kDefaultLanes = 4;              // requests in flight
// Bytes one file_hash digests: a range a slow disk still reads well within the agent's tool
// deadline, so large files are compared range by range.
inline constexpr std::int64_t kHashRange = 256 * kChunkSize;

struct Progress {
  std::int64_t done = 0;  // bytes on the target side, including a resumed beginning
  std::int64_t total = 0;
  std::int64_t resumedFrom = 0;  // bytes that were already there
  double seconds = 0;            // since the transfer started
  bool finished = false;
};

struct TransferOptions {
  int lanes = kDefaultLanes;
  // Called after every chunk, from whichever lane finished it.
  std::function<void(const Progress&)> progress;
  std::int64_t hashRange = kHashRange;
};

struct Transfer {
  std::string local;
  std::string remote;
  std::int64_t size = 0;
  std::int64_t resumedFrom = 0;
  std::string sha256;
};

// get REMOTE [LOCAL]: LOCAL defaults to the last element of REMOTE in the working folder.
core::Result<Transfer> getFile(const core::ContextPtr& ctx, Console& console,
                               const std::string& remote, std::string local,
                               const TransferOptions& options = {});

// put LOCAL [DIR]: DIR empty means the agent's download folder.
core::Result<Transfer> putFile(const core::ContextPtr& ctx, Console& console,
                               const std::string& local, const std::string& dir,
                               const TransferOptions& options = {});

// One line of progress: bar, bytes, rate and time left.
std::string progressLine(const Progress& p, int width = 24);

// SHA-256 of the first `length` bytes of a local file (all of it when length < 0).
core::Result<std::string> localSha256(const core::ContextPtr& ctx, const std::string& path,
                                      std::int64_t length = -1);

}  // namespace tarnu::console
