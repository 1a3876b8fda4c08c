// The host standby loop: keeps the host reachable for the life of the
// process. While the PC is not linked to an account it shows why and
// re-reads the sealed record every 5 s; once linked it runs one gateway
// connection at a time and reconnects when it ends.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "common/runtime.h"
#include "common/wake_signal.h"
#include "identity/app_context.h"
#include "identity/host_state.h"
#include "signaling/gateway_session.h"
#include "signaling/host_offer_handler.h"

namespace mirovex {

inline constexpr std::chrono::seconds kUnpairedRecheckDelay{5};
inline constexpr std::chrono::seconds kReconnectDelay{3};
// A connection that the gateway closes sooner than this after connecting,
// or before "auth_ok", is followed by the reconnect delay too, so a gateway
// that drops every connection at once gets no storm of logins.
inline constexpr std::chrono::seconds kLastingConnection{5};

// Never returns. Offers go to the installed HostOfferHandler.
Task<> run_host_standby(AppContext ctx);
Task<> run_host_standby(AppContext ctx, std::shared_ptr<HostOfferHandler> handler);

// Waits for `delay` or a raise of `signal`; true when the signal ended it.
Task<bool> wait_for_wakeup_or_delay(std::chrono::steady_clock::duration delay, WakeSignal& signal);

// Reads the record with `read_file` (on the blocking pool) and adopts it
// only when the in-memory record has not changed since the read began and
// the file holds something else. A failed read or save is dropped. True
// when the file was adopted.
Task<bool> reload_record_if_unchanged(HostStateStore& store, std::function<HostPersistedState()> read_file);

// True when an orderly end still calls for the reconnect delay.
bool ended_too_soon(const SignalingOutcome& outcome);

}  // namespace mirovex
