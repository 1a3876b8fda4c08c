// The two device registrations of this PC (host and viewer role, each with
// its own Ed25519 key) and the account's list of computers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/runtime.h"
#include "identity/app_context.h"
#include "signaling/remote_host_entry.h"

namespace mirovex {

// Registers the host role and stores "deviceId"; raises state_changed.
Task<> register_host_device(AppContext ctx);
// Registers the viewer role anew and stores "viewerDeviceId". A refusal that
// shows the account is linked only by a registration code marks the record
// host-only.
Task<std::string> register_viewer_device(AppContext ctx);
// The stored viewer device id, or a fresh registration when none is stored.
Task<std::string> ensure_viewer_device_id(AppContext ctx);
// Runs ensure_viewer_device_id as a detached task and drops its outcome.
void register_viewer_in_background(AppContext ctx, Executor ex);

// The account's other computers, online ones first. A refusal that shows the
// account is host-only marks the record.
Task<std::vector<RemoteHostEntry>> fetch_device_list(AppContext ctx);
// Stable: online entries first, the service's order otherwise.
void sort_hosts_online_first(std::vector<RemoteHostEntry>& hosts);
// The first 16 characters, for log lines.
std::string fingerprint_log_prefix(std::string_view fingerprint);

}  // namespace mirovex
