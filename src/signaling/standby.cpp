#include "signaling/standby.h"

#include "common/error.h"
#include "common/log.h"

namespace mirovex {
namespace {

constexpr const char* kUnpairedWithPin = "비밀번호 저장 완료 · 아래에서 내 계정을 연결해 주세요";
constexpr const char* kUnpairedWithoutPin = "계정 연결 및 6자리 비밀번호를 설정하면 대기가 시작됩니다";
constexpr const char* kConnectingStatus = "온라인 대기 서버에 연결하는 중...";
constexpr const char* kReconnectingStatus = "네트워크 재연결 중... 잠시만 기다려 주세요";

}  // namespace

Task<bool> wait_for_wakeup_or_delay(std::chrono::steady_clock::duration delay, WakeSignal& signal) {
    co_return co_await signal.wait_for(delay);
}

Task<bool> reload_record_if_unchanged(HostStateStore& store, std::function<HostPersistedState()> read_file) {
    auto [before, version] = store.snapshot_with_version();
    HostPersistedState loaded;
    try {
        loaded = co_await run_blocking([&read_file] { return read_file(); });
    } catch (const PoisonedLock&) {
        throw;
    } catch (const std::exception&) {
        co_return false;
    }
    if (loaded == before) co_return false;
    try {
        co_return replace_host_state_if_unchanged(store, loaded, version).has_value();
    } catch (const PoisonedLock&) {
        throw;
    } catch (const std::exception&) {
        co_return true;  // adopted in memory; the save failed
    }
}

bool ended_too_soon(const SignalingOutcome& outcome) {
    return outcome.reason == SignalingEndReason::GatewayClosed &&
           (!outcome.authenticated || outcome.connected_for < kLastingConnection);
}

Task<> run_host_standby(AppContext ctx) {
    std::shared_ptr<HostOfferHandler> handler = installed_host_offer_handler();
    co_await run_host_standby(std::move(ctx), std::move(handler));
}

Task<> run_host_standby(AppContext ctx, std::shared_ptr<HostOfferHandler> handler) {
    for (;;) {
        HostPersistedState s = ctx->store.snapshot();
        if (!account_linked(s)) {
            set_host_status(ctx, false, false, std::nullopt, pin_configured(s) ? kUnpairedWithPin : kUnpairedWithoutPin);
            log::warn(log::kSignaling, "Windows Host is not paired yet. Waiting for account setup...");
            co_await wait_for_wakeup_or_delay(kUnpairedRecheckDelay, ctx->state_changed);
            // Credentials that another process of this context saved are taken up here.
            std::function<HostPersistedState()> read_file = [] { return load_host_state().snapshot(); };
            co_await reload_record_if_unchanged(ctx->store, std::move(read_file));
            continue;
        }

        set_host_status(ctx, false, false, std::nullopt, kConnectingStatus);
        try {
            SignalingOutcome outcome = co_await run_host_signaling(ctx, s.serverWsUrl, handler);
            if (!ended_too_soon(outcome)) continue;
            log::warn(log::kSignaling, "Signaling gateway closed the connection {}; reconnecting in 3s...",
                      outcome.authenticated ? "within seconds" : "before login");
        } catch (const PoisonedLock&) {
            throw;
        } catch (...) {
            log::warn(log::kSignaling, "Signaling WebSocket disconnected ({}); reconnecting in 3s...",
                      error_from_exception(std::current_exception()).message());
        }
        set_host_status(ctx, false, false, std::nullopt, kReconnectingStatus);
        co_await wait_for_wakeup_or_delay(kReconnectDelay, ctx->state_changed);
    }
}

}  // namespace mirovex
