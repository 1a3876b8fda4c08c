#include "main/pending.h"

#include "common/error.h"

namespace mirovex {
namespace {
[[noreturn]] void not_built(const char* what) { throw Error(fmt::format("{} is not built yet", what)); }
}  // namespace

void run_service_dispatcher() { not_built("the Windows service"); }
void install_service() { not_built("the service install"); }
void uninstall_service() { not_built("the service uninstall"); }

}  // namespace mirovex
