#include <malloc.h>

#include <atomic>

#include "platform/memory.h"

namespace tavrune::platform {

namespace {
std::atomic<uint64_t> g_limit{0};
}

void SetSoftHeapLimit(uint64_t bytes) {
  g_limit = bytes;
  // Give freed memory back promptly and keep one arena, so the heap tracks
  // what is in use instead of its high-water mark. The agent's threads
  // allocate little and seldom at the same time; the collectors' worker
  // builds every pass's metrics, and an arena of its own would keep free
  // pages of its own beside the main heap's.
  mallopt(M_TRIM_THRESHOLD, 1 << 20);
  mallopt(M_ARENA_MAX, 1);
}

uint64_t HeapInUse() {
  struct mallinfo2 mi = mallinfo2();
  return static_cast<uint64_t>(mi.uordblks) + static_cast<uint64_t>(mi.hblkhd);
}

void TrimHeapIfOverLimit() {
  uint64_t limit = g_limit.load();
  if (limit == 0) return;
  if (HeapInUse() > limit) malloc_trim(0);
}

}  // namespace tavrune::platform
