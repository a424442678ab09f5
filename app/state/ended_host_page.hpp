#pragma once
// What the host page's ended web process leaves for the page the shell loads after it, beside
// `AppState::host_page_ended` (how it ended): the app page that hung it, when it was ended for hanging, so
// that app alone comes back stopped; and the conversations of its tasks, so that the new page's tasks go on
// with them (their requests, the model's messages, the extra windows). Kept per state for the page loaded
// after the end (the session token in force when kept), until taken.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "app/state/state.hpp"

namespace brelin {

// Keeps `page` for `state` (empty: none known), replacing what was kept.
void set_hung_app_page(const AppState& state, std::string page);
// What was kept for `state`, once; empty when nothing was.
std::string take_hung_app_page(const AppState& state);

// Keeps the ended page's conversations by its task numbers, replacing those an earlier end left.
void keep_conversations(const AppState& state, std::map<std::uint64_t, Conversation> by_task);
// The conversation the ended page's task `task` had, once; none when it was not kept or already taken.
std::optional<Conversation> take_kept_conversation(const AppState& state, std::uint64_t task);

// The page id of an app page's address as its frame reports it ("widget://<id>.localhost/…", any letter
// case); none for any other address.
std::optional<std::string> app_page_of_address(std::string_view address);

}  // namespace brelin
