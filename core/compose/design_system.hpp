#pragma once
// The design system the person chose for new apps, as the system prompt hands it to the model. The design
// systems themselves (the person's own and the built-in ones) come through `DesignSystems`, which the themes
// area implements; without it there is no design system.
//
// Thread-safe; implementations of `DesignSystems` are thread-safe.

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brelin {
class Store;
}

namespace brelin::prompts {

class DesignSystems {
  public:
    virtual ~DesignSystems() = default;
    // The person's own design systems first, then the built-in ones; each an object with a text "id".
    virtual std::expected<std::vector<nlohmann::json>, std::string> all_design_systems() = 0;
    // The current id of a design system: an older built-in id maps to its successor, others stay.
    virtual std::string builtin_design_system(std::string_view id) = 0;
    // Its Markdown for the model: a level-one heading with the name, then description, colours, fonts, guide.
    virtual std::string design_system_markdown(const nlohmann::json& design_system) = 0;
};

// The design system of the library setting "design_system_choice" ({"selected": id}); none when nothing
// usable is chosen or it no longer exists; an error text when the list cannot be read.
std::expected<std::optional<nlohmann::json>, std::string> chosen_design_system(Store& store,
                                                                               DesignSystems* systems);

// The design-system text of a request: the chosen system's Markdown when "get_design_system" is offered,
// else empty; any failure gives empty.
std::string design_system_text(Store& store, DesignSystems* systems, const std::vector<std::string>& offered);

}  // namespace brelin::prompts
