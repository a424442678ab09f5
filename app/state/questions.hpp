#pragma once
// Questions a turn puts to the person besides approvals: a choice among saved apps ("agent://choose"), a
// review of the offered tools ("agent://tools-review") and one of the system prompt's parts
// ("agent://parts-review"). Each kind has its own map in AppState: the asking turn puts a one-shot answer
// slot under a fresh id, sends its event with that id and waits; the page answers by id (resolve_choice,
// resolve_tool_review, resolve_part_review). Cancelling or closing the task withdraws its questions, which
// wakes the waiters with no answer.
//
// Thread-safe. Each map has its own lock, held for one map step only, never across a wait.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ids.hpp"
#include "core/async/answer_slot.hpp"
#include "core/locked.hpp"

namespace brelin {

template <typename T>
class QuestionMap {
  public:
    struct Entry {
        std::uint64_t task = 0;
        std::shared_ptr<AnswerSlot<T>> answer;
    };
    struct Asked {
        std::string id;
        std::shared_ptr<AnswerSlot<T>> answer;
    };

    // A new question of the task under a fresh UUID.
    Asked ask(std::uint64_t task) {
        Asked asked{new_uuid(), std::make_shared<AnswerSlot<T>>()};
        entries_.with([&](auto& entries) { entries.emplace(asked.id, Entry{task, asked.answer}); });
        return asked;
    }

    // Takes the question out and answers it. False for an unknown, answered or withdrawn id.
    bool resolve(std::string_view id, T value) {
        std::shared_ptr<AnswerSlot<T>> slot = take(id);
        if (!slot) return false;
        slot->answer(std::move(value));
        return true;
    }

    // Takes the question out without answering it (its asker went away).
    void forget(std::string_view id) { take(id); }

    // Withdraws every question of the task: each waiter wakes with no answer. How many there were.
    std::size_t withdraw_task(std::uint64_t task) {
        std::vector<std::shared_ptr<AnswerSlot<T>>> withdrawn;
        entries_.with([&](auto& entries) {
            for (auto it = entries.begin(); it != entries.end();) {
                if (it->second.task == task) {
                    withdrawn.push_back(std::move(it->second.answer));
                    it = entries.erase(it);
                } else {
                    ++it;
                }
            }
        });
        for (auto& slot : withdrawn) slot->close();
        return withdrawn.size();
    }

    std::size_t size() {
        return entries_.with([](auto& entries) { return entries.size(); });
    }

  private:
    std::shared_ptr<AnswerSlot<T>> take(std::string_view id) {
        return entries_.with([&](auto& entries) {
            auto found = entries.find(id);
            if (found == entries.end()) return std::shared_ptr<AnswerSlot<T>>();
            auto slot = std::move(found->second.answer);
            entries.erase(found);
            return slot;
        });
    }

    Locked<std::map<std::string, Entry, std::less<>>> entries_;
};

// The person's pick among offered apps: an app id, or none for "none of these" / "make a new one".
using ChoiceAnswer = std::optional<std::int64_t>;
// The tools the person left switched on.
using ToolReviewAnswer = std::vector<std::string>;
// The indices of the prompt parts the person left switched on.
using PartReviewAnswer = std::vector<std::uint64_t>;

// Asks the person: puts a question of the task into `map`, calls `announce` with its id (to send the event),
// and waits without time limit. The answer, or none when the question was withdrawn. When the waiter goes
// away first (its turn cancelled), the question is taken out of the map.
template <typename T>
asio::awaitable<std::optional<T>> ask_person(QuestionMap<T>& map, std::uint64_t task,
                                             std::function<void(const std::string& id)> announce) {
    auto asked = map.ask(task);
    struct Forget {
        QuestionMap<T>& map;
        const std::string& id;
        ~Forget() { map.forget(id); }
    } forget{map, asked.id};
    announce(asked.id);
    co_return co_await asked.answer->wait();
}

}  // namespace brelin
