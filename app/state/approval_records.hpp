#pragma once
// The approval records that AppState keeps: requests waiting for the person and the session grants.

#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/async/answer_slot.hpp"

namespace brelin {

// The person's answer to an approval card; "once", "session" or "deny" on the wire.
enum class Decision { Once, Session, Deny };
std::optional<Decision> decision_from_text(std::string_view text);

// Who a grant belongs to: the model's grants and each app page's grants are kept apart.
inline constexpr std::string_view kModelHolder = "agent";

// One request waiting for the person, kept in AppState.approvals under its id (a version-4 UUID).
struct PendingApproval {
    std::string key;         // the grant key
    std::uint64_t task = 0;  // the page's task that asked
    std::string holder;      // kModelHolder, or the asking app page's id
    std::shared_ptr<AnswerSlot<Decision>> answer;
};

// A "session" decision: allows every later request of the same task, holder and grant key.
struct SessionGrant {
    std::uint64_t task = 0;
    std::string holder;
    std::string key;

    friend auto operator<=>(const SessionGrant&, const SessionGrant&) = default;
};

}  // namespace brelin
