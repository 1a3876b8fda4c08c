#include "main/pending.h"

#include "common/error.h"

namespace mirovex {
namespace {
[[noreturn]] void not_built(const char* what) { throw Error(fmt::format("{} is not built yet", what)); }
}  // namespace

int run_standalone_gui() { not_built("the standalone GUI"); }
Task<> run_self_test() { not_built("the self-test"); co_return; }

}  // namespace mirovex
