#include "main/pending.h"

#include "common/error.h"

namespace mirovex {
namespace {
[[noreturn]] void not_built(const char* what) { throw Error(fmt::format("{} is not built yet", what)); }
}  // namespace

Task<> run_self_test() { not_built("the self-test"); co_return; }

}  // namespace mirovex
