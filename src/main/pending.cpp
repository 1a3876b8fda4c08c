#include "main/pending.h"

#include "common/error.h"

namespace mirovex {
namespace {
[[noreturn]] void not_built(const char* what) { throw Error(fmt::format("{} is not built yet", what)); }
}  // namespace

int run_standalone_gui() { not_built("the standalone GUI"); }
Task<> run_self_test() { not_built("the self-test"); co_return; }
void run_service_dispatcher() { not_built("the Windows service"); }
void install_service() { not_built("the service install"); }
void uninstall_service() { not_built("the service uninstall"); }
Task<> claim_pairing_code(AppContext, std::string, std::optional<std::string>) { not_built("pairing"); co_return; }
Task<> sign_in_with_browser(AppContext, std::string, std::optional<std::string>) { not_built("browser sign-in"); co_return; }
void print_status_json(const AppContext&) { not_built("the JSON status report"); }
Task<> sync_auth_from_stdin(AppContext) { not_built("credential sync"); co_return; }
Task<> sync_auth_from_args(AppContext, std::vector<std::string>) { not_built("credential sync"); co_return; }
void print_status(const AppContext&) { not_built("the status report"); }
Task<> run_host_standby(AppContext) { not_built("the host engine"); co_return; }

}  // namespace mirovex
