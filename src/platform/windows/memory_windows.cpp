#include <windows.h>
#include <malloc.h>
#include <psapi.h>

#include <atomic>

#include "platform/memory.h"

namespace tavrune::platform {

namespace {
std::atomic<uint64_t> g_limit{0};
}

void SetSoftHeapLimit(uint64_t bytes) {
  g_limit = bytes;
  // A soft maximum: the memory manager trims the working set towards it under
  // pressure but never fails an allocation because of it.
  SIZE_T min_ws = 0;
  SIZE_T max_ws = 0;
  DWORD flags = 0;
  if (GetProcessWorkingSetSizeEx(GetCurrentProcess(), &min_ws, &max_ws, &flags)) {
    SetProcessWorkingSetSizeEx(GetCurrentProcess(), min_ws, static_cast<SIZE_T>(bytes),
                               QUOTA_LIMITS_HARDWS_MIN_DISABLE | QUOTA_LIMITS_HARDWS_MAX_DISABLE);
  }
}

uint64_t HeapInUse() {
  PROCESS_MEMORY_COUNTERS_EX pmc{};
  pmc.cb = sizeof pmc;
  if (GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&pmc),
                           sizeof pmc)) {
    return pmc.PrivateUsage;
  }
  return 0;
}

void TrimHeapIfOverLimit() {
  uint64_t limit = g_limit.load();
  if (limit == 0) return;
  if (HeapInUse() > limit) {
    _heapmin();
    HeapCompact(GetProcessHeap(), 0);
  }
}

}  // namespace tavrune::platform
