// Console attachment for a GUI-subsystem executable started from a console.
#pragma once

namespace mirovex::platform {

// When the process has no standard output, attach to the parent's console;
// failures are ignored.
void attach_parent_console_if_needed();

}  // namespace mirovex::platform
