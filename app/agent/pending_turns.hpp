#pragma once
// The rows of turns that a library on a server could not take because the server had ended the session
// (the turn itself ended with the sign-in card): kept as failed turns in the data folder's
// "pending-turns.json" (0600) with the id of the person signed in then, and sent to the library after that
// person signs in again, so that no turn's row is lost to a sign-in. Rows the server still refuses stay
// kept; a row another person's library would get waits for its own person.
//
// Thread-safe: the file is read and replaced under one lock. The sending blocks on the server: never on a
// thread of the runtime.

#include <string>
#include <string_view>

#include "core/json.hpp"

namespace brelin {

namespace api {
class ApiClient;
}
struct TurnRecord;

// Adds a turn's row (its wire form) for `user_id`.
void keep_pending_turn(std::string_view user_id, const TurnRecord& row);

// Sends the rows kept for `user_id` to the library through `client` ("insert_turn"), in the order kept.
// Stops at the first refusal, keeping that row and the rest: the count of rows sent.
std::size_t send_pending_turns(api::ApiClient& client, std::string_view user_id);

}  // namespace brelin
