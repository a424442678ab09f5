#pragma once
// Snapshots of the app on screen: a request asks the host page for a copy of a task's app frame as it looks
// now ("agent://snapshot" with a request number) and waits; the page's `snapshot_taken` delivers the copy, or
// nothing when it could not take one, to the request with that number.
//
// Thread-safe. The waiting requests are the state's (app/state/snapshot_requests.hpp).

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "app/state/agent_services.hpp"

namespace brelin {

struct AppState;

inline constexpr std::chrono::seconds kSnapshotLimit{15};

// Asks the host page for the task's app as it looks now and waits up to `limit`: the snapshot, or "There is
// no app on screen, or it could not be taken. Show it with render_ui first, then call <tool> in a later
// step." when none came (no page, no app, the time ran out).
asio::awaitable<std::expected<AppSnapshot, std::string>> request_app_snapshot(
    AppState& state, std::uint64_t task, std::string_view tool,
    std::chrono::milliseconds limit = kSnapshotLimit);

}  // namespace brelin
