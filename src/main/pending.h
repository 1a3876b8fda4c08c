// Operations of the command line whose modules are not built yet. Each one
// fails with a clear error; each module replaces its entry when it lands.
#pragma once

#include <string>
#include <vector>

#include "common/runtime.h"
#include "identity/app_context.h"

namespace mirovex {

// "--self-test".
Task<> run_self_test();

}  // namespace mirovex
