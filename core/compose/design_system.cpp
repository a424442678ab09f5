/*
 * Turns the stored design-system choice into prompt text. The setting is parsed, its id is brought
 * up to date and looked up in the current list, and the match is rendered as Markdown. An unusable
 * setting counts as no choice; a list that fails to load is an error, which the text function then
 * flattens to empty.
 */
#include "core/compose/design_system.hpp"

#include <algorithm>

#include "base/try.hpp"
#include "core/json.hpp"
#include "store/store.hpp"

namespace brelin::prompts {

std::expected<std::optional<nlohmann::json>, std::string> chosen_design_system(Store& store,
                                                                               DesignSystems* systems) {
    auto value = store.meta_get("design_system_choice");
    if (!value || systems == nullptr) return std::nullopt;
    auto choice = parse_json(*value);
    if (!choice || !choice->is_object()) return std::nullopt;
    auto selected = choice->find("selected");
    if (selected == choice->end() || !selected->is_string()) return std::nullopt;
    // Mapped before the search, since the list is compared by exact id.
    const auto id = systems->builtin_design_system(selected->get<std::string>());

    auto all = TRY(systems->all_design_systems());
    for (auto& system : all) {
        if (!system.is_object()) continue;
        auto found = system.find("id");
        if (found != system.end() && found->is_string() && found->get<std::string>() == id)
            return std::move(system);
    }
    return std::nullopt;
}

std::string design_system_text(Store& store, DesignSystems* systems,
                               const std::vector<std::string>& offered) {
    if (systems == nullptr || std::find(offered.begin(), offered.end(), "get_design_system") == offered.end())
        return {};
    auto chosen = chosen_design_system(store, systems);
    // The outer test is for an error, the inner one for no choice.
    if (!chosen || !*chosen) return {};
    return systems->design_system_markdown(**chosen);
}

}  // namespace brelin::prompts
