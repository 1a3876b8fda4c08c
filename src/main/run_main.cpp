#include "main/run_main.h"

#include <cstdio>

#include "common/log.h"
#include "identity/app_context.h"
#include "identity/host_state.h"
#include "identity/pin.h"
#include "main/self_test.h"
#include "main/status_commands.h"
#include "main/usage.h"
#include "rtc/peer_connection.h"
#include "service/service.h"
#include "signaling/account.h"
#include "signaling/standby.h"
#include "webrtc_session/host_session.h"

namespace mirovex {
namespace {

void print(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

}  // namespace

Task<> run_main(Args args) {
    if (args_have(args, "-h") || args_have(args, "--help")) {
        print(usage_text());
        co_return;
    }
    if (args_have(args, "--self-test")) {
        co_await run_self_test();
        co_return;
    }
    if (args_have(args, "--service")) {
        co_await run_blocking([] { run_service_dispatcher(); });
        co_return;
    }
    if (args_have(args, "--install-service")) {
        // Reads access lists and talks to the service manager: off the event loop.
        auto install = [] { install_service(); };
        co_await run_blocking(std::move(install));
        print("✅ Installed Windows Session 0 SYSTEM Service (BrenlowMirovexHost).\n"
              "   Start immediately with: sc.exe start BrenlowMirovexHost\n");
        co_return;
    }
    if (args_have(args, "--uninstall-service")) {
        uninstall_service();
        print("✅ Uninstalled Windows Service (BrenlowMirovexHost).\n");
        co_return;
    }

    HostStateStore store = load_host_state();
    std::optional<std::string> name = option_value(args, "--name");

    if (args_have_stop_daemon(args)) {
        print("{\"daemonRunning\":false,\"ok\":true}\n");
        co_return;
    }
    if (auto pin = pin_argument(args)) {
        // PBKDF2 runs off the event loop; the closure is named (see run_blocking).
        auto set_pin = [&store, p = *pin] { set_local_pin(store, p); };
        co_await run_blocking(std::move(set_pin));
        if (name) set_device_name(store, *name);
        print("✅ 6-digit Zero-Knowledge PIN sealed inside Windows DPAPI machine vault.\n");
    }

    AppContext ctx = new_app_context(store);

    if (auto code = option_value(args, "--pair")) {
        co_await claim_pairing_code(ctx, *code, name);
        print("✅ Paired Windows PC Host to your account!\n");
        co_return;
    }
    if (auto provider = option_value(args, "--oauth")) {
        co_await sign_in_with_browser(ctx, *provider, name);
        print(fmt::format("✅ Linked Windows PC Host via {} OAuth!\n", *provider));
        co_return;
    }
    if (args_have_status_json(args)) {
        print_status_json(ctx);
        co_return;
    }
    if (args_have_sync_auth_stdin(args)) {
        co_await sync_auth_from_stdin(ctx);
        co_return;
    }
    if (auto p = sync_auth_position(args); p && args.size() >= *p + 5) {
        std::vector<std::string> values(args.begin() + static_cast<long>(*p) + 1,
                                        args.begin() + static_cast<long>(std::min(args.size(), *p + 6)));
        co_await sync_auth_from_args(ctx, std::move(values));
        co_return;
    }
    if (args_have_status(args)) {
        print_status(ctx);
        co_return;
    }
    if (args_request_engine(args)) {
        log::info(log::kMain, "Starting Mirovex Windows Host DXGI + WebRTC P2P engine (device: {})",
                  store.snapshot().deviceName);
        install_host_offer_handler(webrtc_session::make_host_offer_handler());
        // Done now, off the path of the first connection.
        auto prepare = [] { rtc::prepare_connections(); };
        co_await run_blocking(std::move(prepare));
        co_await run_host_standby(ctx);
        co_return;
    }
    print(usage_text());
}

}  // namespace mirovex
