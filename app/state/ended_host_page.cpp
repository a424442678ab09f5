#include "app/state/ended_host_page.hpp"

#include <map>
#include <utility>

#include "core/locked.hpp"
#include "core/text/ascii_case.hpp"

namespace brelin {
namespace {

// What one state's ended page left, stamped with the session token the shell gave the page loaded after it:
// a state made later at the same address (tests make many) holds another token and finds nothing.
struct Left {
    std::string token;
    std::string hung_page;
    std::map<std::uint64_t, Conversation> conversations;
};

Locked<std::map<const AppState*, Left>>& left_by_state() {
    static Locked<std::map<const AppState*, Left>> left;
    return left;
}

// The state's entry for the page in force: a stale one is emptied first.
Left& left_for(std::map<const AppState*, Left>& left, const AppState& state) {
    Left& entry = left[&state];
    std::string token = state.ipc_token.current();
    if (entry.token != token) entry = Left{std::move(token), {}, {}};
    return entry;
}

}  // namespace

void set_hung_app_page(const AppState& state, std::string page) {
    left_by_state().with([&](auto& left) { left_for(left, state).hung_page = std::move(page); });
}

std::string take_hung_app_page(const AppState& state) {
    return left_by_state().with(
        [&](auto& left) { return std::exchange(left_for(left, state).hung_page, {}); });
}

void keep_conversations(const AppState& state, std::map<std::uint64_t, Conversation> by_task) {
    left_by_state().with([&](auto& left) { left_for(left, state).conversations = std::move(by_task); });
}

std::optional<Conversation> take_kept_conversation(const AppState& state, std::uint64_t task) {
    return left_by_state().with([&](auto& left) -> std::optional<Conversation> {
        auto node = left_for(left, state).conversations.extract(task);
        if (!node) return std::nullopt;
        return std::move(node.mapped());
    });
}

std::optional<std::string> app_page_of_address(std::string_view address) {
    constexpr std::string_view scheme = "widget://";
    constexpr std::string_view suffix = ".localhost";
    if (to_ascii_lower(address.substr(0, scheme.size())) != scheme) return std::nullopt;
    std::string_view rest = address.substr(scheme.size());
    const std::string host = to_ascii_lower(rest.substr(0, rest.find_first_of("/?#")));
    if (host.size() <= suffix.size() || !host.ends_with(suffix)) return std::nullopt;
    std::string id = host.substr(0, host.size() - suffix.size());
    if (id.find_first_of(".:@") != std::string::npos) return std::nullopt;
    return id;
}

}  // namespace brelin
