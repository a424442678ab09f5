// The theme commands: `get_custom_themes` (which adopts the page's copies the first time a library has
// none), `delete_custom_theme`, `set_custom_theme_public`, and other people's themes on a server
// (`public_themes`, `public_theme`, tasks on the pool for blocking work).
#include <nlohmann/json.hpp>

#include "app/commands/guarded_args.hpp"
#include "app/commands/looks_answers.hpp"
#include "app/commands/registrars.hpp"
#include "app/library/looks.hpp"
#include "app/state/state.hpp"
#include "base/try.hpp"
#include "core/api/looks_calls.hpp"
#include "core/theme.hpp"

namespace brelin {
namespace {

// The `local` argument: an array of theme objects.
std::expected<Json, std::string> local_themes(const CommandCall& call) {
    // Checks the outer shape alone: a missing key and a non-array are both refused, while the
    // entries are judged one by one in get_custom_themes.
    auto it = call.args.find("local");
    if (it == call.args.end()) return std::unexpected(call.missing_key("local"));
    if (!it->is_array()) return std::unexpected(call.invalid_arg("local", "expected a sequence"));
    return *it;
}

CommandResult get_custom_themes(const CommandCall& call) {
    auto args = TRY(read_authorized(call, local_themes(call)));
    const Json& local = std::get<0>(args);
    AppState& state = call.app();
    // Held from the load to the save, so that finding no list and adopting the page's copies
    // happen under one guard.
    LooksGuard guard;
    auto stored = TRY(load_custom_themes(guard, state));
    // This tests the optional, not the list's length: a list that loads as empty is answered as it
    // is, and `local` is ignored.
    if (stored) return looks_list_answer(*stored);
    // Only copies the page could have drawn itself are adopted.
    std::vector<Json> kept;
    for (const Json& entry : local)
        if (theme::passes_page_check(entry, "custom-")) kept.push_back(entry);
    // With three copies of which one passes, that one is saved and answered. With none passing
    // nothing is written, so a later call that still finds no stored list can adopt then.
    if (!kept.empty()) TRY(save_custom_themes(guard, state, kept));
    return looks_list_answer(kept);
}

CommandResult delete_custom_theme(const CommandCall& call) {
    auto args = TRY(read_authorized(call, call.text("id")));
    const std::string& id = std::get<0>(args);
    AppState& state = call.app();
    LooksGuard guard;
    auto stored = TRY(load_custom_themes(guard, state));
    std::vector<Json> list = stored.value_or(std::vector<Json>());
    // An entry without an id yields null, which equals no string, so it stays. An unknown id is no
    // error: the list is saved and answered unchanged.
    std::erase_if(list, [&](const Json& entry) { return entry.value("id", Json()) == id; });
    TRY(save_custom_themes(guard, state, list));
    return looks_list_answer(list);
}

CommandResult set_custom_theme_public(const CommandCall& call) {
    auto args = TRY(read_authorized(call, call.text("id"), call.boolean("public")));
    auto& [id, make_public] = args;
    AppState& state = call.app();
    // Refused before the guard is taken, so a local library's themes are neither loaded nor
    // written here.
    if (!library_on_server(state))
        return std::unexpected(std::string("Sharing themes needs a Brelin server."));
    LooksGuard guard;
    auto stored = TRY(load_custom_themes(guard, state));
    std::vector<Json> list = stored.value_or(std::vector<Json>());
    auto entry =
        std::find_if(list.begin(), list.end(), [&](const Json& e) { return e.value("id", Json()) == id; });
    if (entry == list.end()) return std::unexpected(std::string("There is no such theme."));
    // Private is written as a missing key, not as false: {"id": "custom-1", "public": true}
    // becomes {"id": "custom-1"}, and erasing an absent key changes nothing.
    if (make_public)
        (*entry)["public"] = true;
    else
        entry->erase("public");
    TRY(save_custom_themes(guard, state, list));
    return looks_list_answer(list);
}

// The call is handed on unread; this and public_theme only choose the kind.
CommandResult public_themes(const CommandCall& call) {
    return public_looks_list(call, api::PublicKind::themes);
}

CommandResult public_theme(const CommandCall& call) {
    return public_looks_entry(call, api::PublicKind::themes);
}

}  // namespace

void register_theme_commands(CommandRegistry& registry, AppServices&) {
    registry.add("get_custom_themes", get_custom_themes);
    registry.add("delete_custom_theme", delete_custom_theme);
    registry.add("set_custom_theme_public", set_custom_theme_public);
    registry.add("public_themes", public_themes);
    registry.add("public_theme", public_theme);
}

}  // namespace brelin
