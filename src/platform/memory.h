// The agent's soft cap on its own heap.
//
// The cap is soft: nothing fails when it is passed. The allocator is told to
// hand freed memory back to the system eagerly, and TrimHeap() releases free
// pages whenever the heap in use is above the cap. On Windows the process
// working set gets the cap as a soft maximum.
#pragma once

#include <cstdint>

namespace tavrune::platform {

void SetSoftHeapLimit(uint64_t bytes);
// Bytes the allocator currently has in use (0 when the platform cannot tell).
uint64_t HeapInUse();
// Returns free heap memory to the system when the heap in use is above the cap.
void TrimHeapIfOverLimit();

}  // namespace tavrune::platform
