#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "stream/tile_compressor.h"

namespace tarnu::stream {

// Helper threads that share the tiles of one frame with the encoding thread, each with a
// compressor of its own. run() returns only when every helper that joined in has finished, so the
// encoder's caller still sees one synchronous call.
class TileWorkers {
 public:
  using Job = std::function<void(TileCompressor&)>;

  explicit TileWorkers(unsigned helpers);
  ~TileWorkers();
  TileWorkers(const TileWorkers&) = delete;
  TileWorkers& operator=(const TileWorkers&) = delete;

  // Runs job on the calling thread with `own` and on every helper that wakes before the caller's
  // run has returned. The job must share out its work so that any number of runs finish it.
  void run(TileCompressor& own, const Job& job);

 private:
  void serve();

  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  const Job* job_ = nullptr;  // open for helpers to join, or none
  std::uint64_t generation_ = 0;
  unsigned running_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace tarnu::stream
