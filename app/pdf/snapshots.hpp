#pragma once
// Snapshots of the app on screen: a request asks the host page for a copy of a task's app frame as it looks
// now ("agent://snapshot" with a request number) and waits; the page's `snapshot_taken` delivers the copy, or
// nothing when it could not take one, to the request with that number.
//
// Thread-safe. The list of waiting requests is the process's; it has one lock, held only to add, take or
// remove an entry; no other lock is taken while it is held.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/state/agent_services.hpp"
#include "core/async/answer_slot.hpp"
#include "core/locked.hpp"

namespace brelin {

struct AppState;

class PendingSnapshots {
  public:
    struct Waiting {
        std::uint64_t id = 0;
        std::shared_ptr<AnswerSlot<AppSnapshot>> slot;
    };

    // A new waiting request; numbers start at 1 and grow by one per request.
    Waiting add();
    // Takes every entry of the number out (the request stopped waiting).
    void remove(std::uint64_t id);
    // Hands the snapshot, or nothing, to the first request waiting under the number and takes it out; false
    // (and the snapshot dropped) when none waits.
    bool deliver(std::uint64_t id, std::optional<AppSnapshot> snapshot);
    std::size_t size();

  private:
    Locked<std::vector<Waiting>> waiting_;
    Locked<std::uint64_t> last_id_{0};
};

// The process's waiting requests.
PendingSnapshots& pending_snapshots();

inline constexpr std::chrono::seconds kSnapshotLimit{15};

// Asks the host page for the task's app as it looks now and waits up to `limit`: the snapshot, or "There is
// no app on screen, or it could not be taken. Show it with render_ui first, then call <tool> in a later
// step." when none came (no page, no app, the time ran out).
asio::awaitable<std::expected<AppSnapshot, std::string>> request_app_snapshot(
    AppState& state, std::uint64_t task, std::string_view tool,
    std::chrono::milliseconds limit = kSnapshotLimit);

}  // namespace brelin
