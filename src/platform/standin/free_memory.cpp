#include "platform/free_memory.h"

#include <malloc.h>

namespace mirovex::platform {

// glibc raises its mmap and trim thresholds each time a large mapped block is
// freed (up to 32 MB and 64 MB): later pictures then come from the arenas,
// and the free top of every thread's arena stays resident, which malloc_trim
// does not touch. Fixed thresholds (which also stop the raising) keep blocks
// of 128 KiB and more in mappings of their own and give an arena's free top
// back as it is freed.
void limit_retained_heap() {
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    mallopt(M_TRIM_THRESHOLD, 128 * 1024);
}

// Free chunks inside every arena, returned page by page.
void release_free_memory() { malloc_trim(0); }

}  // namespace mirovex::platform
