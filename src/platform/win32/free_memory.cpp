#include "platform/free_memory.h"

#include <windows.h>

namespace mirovex::platform {

// The process heap gives large blocks their own virtual memory and decommits
// large free blocks by itself: nothing to set.
void limit_retained_heap() {}

// Coalesces the process heap's free blocks and decommits what it can.
void release_free_memory() { HeapCompact(GetProcessHeap(), 0); }

}  // namespace mirovex::platform
