#include "core/memory.h"

#include <malloc.h>

namespace tarnu::core {

namespace {
// Above the largest message (a 1 MiB chunk sealed and in Base64 is under 2 MiB, a screen frame
// under 8 MiB); fixing it also stops glibc from moving the limit on its own.
constexpr int kMmapThreshold = 16 << 20;
// How much free memory the heap may keep at its top before it shrinks.
constexpr int kTrimThreshold = 64 << 20;
}  // namespace

void keepLargeBuffers() {
  mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
}

}  // namespace tarnu::core
