#pragma once

#include "common/runtime.h"
#include "main/args.h"

namespace mirovex {

// The command-line dispatcher: tests the options in their fixed order and
// carries out the first that applies. Throws Error on failure.
Task<> run_main(Args args);

}  // namespace mirovex
