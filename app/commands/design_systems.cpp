// The design-system commands: the person's list and the choice for new apps (`get_design_systems`,
// `save_design_system`, `delete_design_system`, `get_design_system_choice`, `set_design_system_choice`,
// `set_design_system_public`, `copy_design_system`), and other people's on a server
// (`public_design_systems`, `public_design_system`, `use_public_design_system`: tasks on the blocking pool).
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "app/commands/guarded_args.hpp"
#include "app/commands/looks_answers.hpp"
#include "app/commands/registrars.hpp"
#include "app/library/looks.hpp"
#include "app/state/state.hpp"
#include "base/try.hpp"
#include "base/unicode.hpp"
#include "core/api/looks_calls.hpp"
#include "core/design.hpp"

namespace brelin {
namespace {

constexpr std::string_view kNeedsServer = "Sharing design systems needs a Brelin server.";

OrderedJson choice_answer(const design::Choice& choice) {
    OrderedJson answer = OrderedJson::object();
    answer["selected"] = choice.selected ? OrderedJson(*choice.selected) : OrderedJson();
    answer["skipped"] = choice.skipped;
    return answer;
}

std::string id_of(const Json& entry) {
    auto it = entry.find("id");
    return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool has_id(const std::vector<Json>& list, std::string_view id) {
    return std::any_of(list.begin(), list.end(), [&](const Json& e) { return id_of(e) == id; });
}

CommandResult all_answer(const LooksGuard& guard, AppState& state) {
    auto all = TRY(all_design_systems(guard, state));
    return looks_list_answer(all);
}

// The id and the whole list, the answer of a copy and of using someone's design system.
CommandResult id_and_list(const LooksGuard& guard, AppState& state, const std::string& id) {
    auto all = all_answer(guard, state);
    if (!all) return all;
    OrderedJson answer = OrderedJson::object();
    answer["id"] = id;
    answer["list"] = std::move(*all);
    return answer;
}

std::expected<Json, std::string> spec_arg(const CommandCall& call) {
    auto it = call.args.find("spec");
    if (it == call.args.end()) return std::unexpected(call.missing_key("spec"));
    return *it;
}

CommandResult get_design_systems(const CommandCall& call) {
    TRY(read_authorized(call));
    LooksGuard guard;
    return all_answer(guard, call.app());
}

CommandResult save_design_system(const CommandCall& call) {
    auto args = TRY(read_authorized(call, call.optional_text("id"), spec_arg(call)));
    auto& [edited, spec] = args;
    AppState& state = call.app();
    auto system = design::parse_design_system(spec);
    if (!system) return std::unexpected(std::move(system.error()));
    LooksGuard guard;
    auto list = TRY(load_user_design_systems(guard, state));
    const std::string new_id = id_of(*system);
    const std::string name = (*system)["name"].get<std::string>();
    if (design::is_builtin_design_system_id(new_id))
        return std::unexpected(fmt::format("The name \"{}\" is reserved. Choose another name.", name));
    const std::string old_id = edited && has_id(list, *edited) ? *edited : new_id;
    if (new_id != old_id && has_id(list, new_id))
        return std::unexpected(fmt::format("There is already a design system called \"{}\".", name));
    auto old = std::find_if(list.begin(), list.end(), [&](const Json& e) { return id_of(e) == old_id; });
    if (old != list.end()) {
        if (old->value("public", Json()) == true) (*system)["public"] = true;
        *old = std::move(*system);
    } else {
        list.push_back(std::move(*system));
    }
    TRY(save_user_design_systems(guard, state, list));
    if (new_id != old_id) {
        // A renamed design system stays chosen.
        auto stored = TRY(app_meta_get(state, design::kChoiceKey));
        const auto text = stored ? std::optional<std::string_view>(*stored) : std::nullopt;
        if (design::raw_selected(text) == old_id) {
            design::Choice choice = design::choice_from_text(text);
            choice.selected = new_id;
            TRY(write_design_system_choice(guard, state, choice));
        }
    }
    return all_answer(guard, state);
}

CommandResult delete_design_system(const CommandCall& call) {
    auto args = TRY(read_authorized(call, call.text("id")));
    const std::string& id = std::get<0>(args);
    AppState& state = call.app();
    LooksGuard guard;
    auto list = TRY(load_user_design_systems(guard, state));
    std::erase_if(list, [&](const Json& e) { return id_of(e) == id; });
    TRY(save_user_design_systems(guard, state, list));
    return all_answer(guard, state);
}

CommandResult get_design_system_choice(const CommandCall& call) {
    TRY(read_authorized(call));
    LooksGuard guard;
    auto choice = TRY(read_design_system_choice(guard, call.app()));
    return choice_answer(choice);
}

CommandResult set_design_system_choice(const CommandCall& call) {
    auto args = TRY(read_authorized(call, call.optional_text("selected"), call.optional_boolean("skipped")));
    auto& [selected, skipped] = args;
    AppState& state = call.app();
    LooksGuard guard;
    auto current = TRY(read_design_system_choice(guard, state));
    if (selected) {
        auto all = TRY(all_design_systems(guard, state));
        if (!has_id(all, *selected))
            return std::unexpected(std::string("That design system no longer exists."));
    }
    const design::Choice choice{selected, skipped.value_or(current.skipped)};
    TRY(write_design_system_choice(guard, state, choice));
    auto again = TRY(read_design_system_choice(guard, state));
    return choice_answer(again);
}

CommandResult set_design_system_public(const CommandCall& call) {
    auto args = TRY(read_authorized(call, call.text("id"), call.boolean("public")));
    auto& [id, make_public] = args;
    AppState& state = call.app();
    if (!library_on_server(state)) return std::unexpected(std::string(kNeedsServer));
    LooksGuard guard;
    auto list = TRY(load_user_design_systems(guard, state));
    if (design::is_builtin_design_system_id(id))
        return std::unexpected(
            std::string("A built-in design system cannot be shared. Copy it to make your own."));
    auto entry = std::find_if(list.begin(), list.end(), [&](const Json& e) { return id_of(e) == id; });
    if (entry == list.end()) return std::unexpected(std::string("There is no such design system."));
    if (make_public)
        (*entry)["public"] = true;
    else
        entry->erase("public");
    TRY(save_user_design_systems(guard, state, list));
    return all_answer(guard, state);
}

CommandResult copy_design_system(const CommandCall& call) {
    auto args = TRY(read_authorized(call, call.text("id"), call.text("name")));
    auto& [id, name] = args;
    AppState& state = call.app();
    LooksGuard guard;
    auto list = TRY(load_user_design_systems(guard, state));
    const auto& builtins = design::builtin_design_systems();
    auto original =
        std::find_if(builtins.begin(), builtins.end(), [&](const Json& e) { return id_of(e) == id; });
    if (original == builtins.end()) return std::unexpected(std::string("There is no such design system."));
    if (trim_white(name).empty()) return std::unexpected(std::string("Give the copy a name."));
    Json copy = *original;
    copy["name"] = name;
    auto read = TRY(design::parse_design_system(copy));
    const std::string copy_id = id_of(read);
    if (design::is_builtin_design_system_id(copy_id) || has_id(list, copy_id))
        return std::unexpected(fmt::format("There is already a design system called \"{}\".",
                                           (read)["name"].get<std::string>()));
    list.push_back(std::move(read));
    TRY(save_user_design_systems(guard, state, list));
    return id_and_list(guard, state, copy_id);
}

CommandResult public_design_systems(const CommandCall& call) {
    return public_looks_list(call, api::PublicKind::design_systems);
}

CommandResult public_design_system(const CommandCall& call) {
    return public_looks_entry(call, api::PublicKind::design_systems);
}

CommandResult use_public_design_system(const CommandCall& call) {
    auto args = TRY(read_authorized(call, call.text("id")));
    AppState& state = call.app();
    auto client = library_server(state);
    if (!client) return std::unexpected(std::string(kNeedsServer));
    auto entry = TRY(api::get_public_entry(*client, api::PublicKind::design_systems, std::get<0>(args)));
    if (!entry) return std::unexpected(std::string("That design system is no longer public."));
    LooksGuard guard;
    auto list = TRY(load_user_design_systems(guard, state));
    auto id = TRY(design::add_public_design_system(list, *entry));
    TRY(save_user_design_systems(guard, state, list));
    auto choice = TRY(read_design_system_choice(guard, state));
    choice.selected = id;
    TRY(write_design_system_choice(guard, state, choice));
    return id_and_list(guard, state, id);
}

}  // namespace

void register_design_system_commands(CommandRegistry& registry, AppServices&) {
    registry.add("get_design_systems", get_design_systems);
    registry.add("save_design_system", save_design_system);
    registry.add("delete_design_system", delete_design_system);
    registry.add("get_design_system_choice", get_design_system_choice);
    registry.add("set_design_system_choice", set_design_system_choice);
    registry.add("set_design_system_public", set_design_system_public);
    registry.add("copy_design_system", copy_design_system);
    registry.add("public_design_systems", public_design_systems);
    registry.add("public_design_system", public_design_system);
    registry.add("use_public_design_system", use_public_design_system);
}

}  // namespace brelin
