#pragma once
// The snapshot requests waiting for the host page: each asks for a copy of a task's app frame under a request
// number and waits on its answer slot; the page's `snapshot_taken` delivers the copy, or nothing, by number.
// The application state holds the one list (`AppState::snapshots`).
//
// Thread-safe. The list has one lock, held only to add, take or remove an entry; no other lock is taken while
// it is held.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "app/state/agent_services.hpp"
#include "core/async/answer_slot.hpp"
#include "core/locked.hpp"

namespace brelin {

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

}  // namespace brelin
