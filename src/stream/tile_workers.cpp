/*
 * Runs one job at a time on the calling thread and the helper threads. Under the mutex, run
 * publishes a pointer to the job and raises the generation; helpers in serve pick it up, count
 * themselves in running_ and work unlocked. Then run withdraws the job and waits for that count to
 * reach zero.
 */
#include "stream/tile_workers.h"

namespace tarnu::stream {

TileWorkers::TileWorkers(unsigned helpers) {
  for (unsigned i = 0; i < helpers; ++i) threads_.emplace_back([this] { serve(); });
}

TileWorkers::~TileWorkers() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

void TileWorkers::run(TileCompressor& own, const Job& job) {
  {
    std::lock_guard lock(mu_);
    job_ = &job;
    ++generation_;
  }
  wake_.notify_all();
  job(own);
  std::unique_lock lock(mu_);
  // Nothing is left to take: a helper that has not woken yet skips this job.
  job_ = nullptr;
  // The job belongs to the caller, so it must outlive every helper still inside it.
  idle_.wait(lock, [this] { return running_ == 0; });
}

void TileWorkers::serve() {
  TileCompressor compressor;
  std::uint64_t seen = 0;
  std::unique_lock lock(mu_);
  for (;;) {
    // Without the generation test, a helper that finishes early would join the same job again
    // while it is still open.
    wake_.wait(lock, [&] { return stopping_ || (job_ != nullptr && generation_ != seen); });
    if (stopping_) return;
    seen = generation_;
    const Job* job = job_;
    // Counted before unlocking, so run cannot see zero while this helper holds the pointer.
    ++running_;
    lock.unlock();
    (*job)(compressor);
    lock.lock();
    if (--running_ == 0) idle_.notify_all();
  }
}

}  // namespace tarnu::stream
