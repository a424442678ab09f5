/*
 * Pairs snapshot requests with their answers by number: the asker's copy of an entry shares its
 * slot with the listed one, which leaves the list on delivery or removal, whichever comes first.
 */
#include "app/state/snapshot_requests.hpp"

namespace brelin {

PendingSnapshots::Waiting PendingSnapshots::add() {
    Waiting entry{last_id_.with([](std::uint64_t& last) { return ++last; }),
                  std::make_shared<AnswerSlot<AppSnapshot>>()};
    waiting_.with([&](auto& list) { list.push_back(entry); });
    return entry;
}

void PendingSnapshots::remove(std::uint64_t id) {
    waiting_.with([id](auto& list) { std::erase_if(list, [id](const Waiting& w) { return w.id == id; }); });
}

bool PendingSnapshots::deliver(std::uint64_t id, std::optional<AppSnapshot> snapshot) {
    std::shared_ptr<AnswerSlot<AppSnapshot>> slot;
    waiting_.with([&](auto& list) {
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (list[i].id != id) continue;
            // Taken before the move below: if the match is the last entry, that moves it onto
            // itself, by then with an empty pointer.
            slot = std::move(list[i].slot);
            // The last entry takes its place.
            list[i] = std::move(list.back());
            list.pop_back();
            return;
        }
    });
    // The list is unlocked by now, so the waiter is not woken under its lock.
    if (!slot) return false;
    if (snapshot) {
        slot->answer(std::move(*snapshot));
    } else {
        slot->close();
    }
    return true;
}

std::size_t PendingSnapshots::size() {
    return waiting_.with([](auto& list) { return list.size(); });
}

}  // namespace brelin
