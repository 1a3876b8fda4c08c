// The heap's free memory given back to the system. Allocators keep freed
// blocks for reuse; after a session's large buffers (pictures, the encoder)
// are gone, an idle process would otherwise stay near its high-water mark.
#pragma once

namespace mirovex::platform {

// Sets the allocator up to give back large blocks and the free end of its
// heaps as they are freed. Called once at process start.
void limit_retained_heap();

// Returns free heap pages to the system; takes milliseconds on a large heap,
// so call it off the runtime's workers.
void release_free_memory();

}  // namespace mirovex::platform
