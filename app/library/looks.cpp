/*
 * Loads, changes and saves custom themes, design systems and the chosen design system, which are
 * kept as text under keys of the library's meta table. Reads and writes pass through app_meta_get
 * and app_meta_set, which pick the server or the local Store. A LooksGuard must be held from load
 * to save, and the functions that take one as a parameter rely on the caller's lock instead of
 * locking again. Two adapter classes offer the same functions to other parts of the program
 * through the Looks and prompts::DesignSystems interfaces.
 */
#include "app/library/looks.hpp"

#include <nlohmann/json.hpp>

#include "app/state/agent_services.hpp"
#include "app/state/state.hpp"
#include "base/try.hpp"
#include "core/api/api_client.hpp"
#include "core/api/looks_calls.hpp"
#include "core/compose/design_system.hpp"
#include "core/theme.hpp"
#include "store/store.hpp"

namespace brelin {
namespace {

// One for the process: the looks' values of every library are read, changed and written under it.
std::mutex& looks_mutex() {
    // Not recursive: code that already holds a LooksGuard must call the overloads that take it, or
    // it waits for itself.
    static std::mutex mutex;
    return mutex;
}

std::string list_text(const std::vector<Json>& list) {
    return to_json_text(Json(list));
}

// Has no state of its own. The "brelin::" in front of the calls is needed: inside the class the
// plain name finds the member, so all_design_systems(state) would call itself without end.
class AppLooks final : public Looks {
  public:
    std::expected<Json, std::string> theme_from_json(const Json& input) override {
        return theme::theme_from_json(input);
    }
    std::expected<Json, std::string> check_theme_logo(const std::string& bytes) override {
        auto logo = TRY(theme::check_theme_logo(bytes));
        return Json(logo);
    }
    std::expected<void, std::string> custom_theme_from_json(AppState& state, const Json& theme) override {
        return brelin::custom_theme_from_json(state, theme);
    }
    std::expected<Json, std::string> parse_design_system(const Json& input) override {
        return design::parse_design_system(input);
    }
    bool design_system_by_id(std::string_view id) override { return design::is_builtin_design_system_id(id); }
    std::expected<void, std::string> upsert_design_system(AppState& state, const Json& system) override {
        return brelin::upsert_design_system(state, system);
    }
    std::expected<std::vector<Json>, std::string> all_design_systems(AppState& state) override {
        return brelin::all_design_systems(state);
    }
    std::expected<std::optional<Json>, std::string> design_system_for_model(AppState& state,
                                                                            std::string_view name) override {
        return brelin::design_system_for_model(state, name);
    }
    std::string design_system_markdown(const Json& system) override {
        return design::design_system_markdown(system);
    }
    std::string themes_text(const std::vector<Json>& systems) override {
        return design::design_systems_text(systems);
    }
    std::expected<std::optional<Json>, std::string> chosen_design_system(AppState& state) override {
        // One guard covers both reads, so no other holder can change the list between the choice
        // and the search for it.
        LooksGuard guard;
        auto choice = TRY(read_design_system_choice(guard, state));
        // Having no choice is a success with an empty optional; the error side is kept for reads
        // that failed.
        if (!choice.selected) return std::optional<Json>();
        auto all = TRY(brelin::all_design_systems(guard, state));
        for (Json& entry : all)
            if (entry.value("id", Json()) == *choice.selected) return std::optional<Json>(std::move(entry));
        // read_design_system_choice has already dropped an id that is not in the list, so this is
        // reached only if the second read no longer gives that entry.
        return std::optional<Json>();
    }
};

// Keeps a reference, so the AppState must outlive the object. Its all_design_systems takes the
// looks lock and must not be called while a LooksGuard is held.
class PromptDesignSystems final : public prompts::DesignSystems {
  public:
    explicit PromptDesignSystems(AppState& state) : state_(state) {}
    std::expected<std::vector<nlohmann::json>, std::string> all_design_systems() override {
        return brelin::all_design_systems(state_);
    }
    std::string builtin_design_system(std::string_view id) override {
        return design::migrate_design_system_id(id);
    }
    std::string design_system_markdown(const nlohmann::json& system) override {
        return design::design_system_markdown(system);
    }

  private:
    AppState& state_;
};

}  // namespace

// Waits until the mutex is free and holds it for the guard's lifetime. A const LooksGuard&
// parameter is thus proof that the caller has the lock.
LooksGuard::LooksGuard() : lock_(looks_mutex()) {}

// Null when no api is set and also when it is of another type. The returned pointer shares
// ownership, so the client lives through the call made on it.
std::shared_ptr<api::ApiClient> library_server(AppState& state) {
    return std::dynamic_pointer_cast<api::ApiClient>(state.api);
}

// Asks only whether an api is set, not its type, so it is not the same test as a non-null
// library_server.
bool library_on_server(AppState& state) {
    return state.api != nullptr;
}

// Two levels of result: an error means the read failed, while an empty optional is a successful
// read that found no value.
std::expected<std::optional<std::string>, std::string> app_meta_get(AppState& state, std::string_view key) {
    if (auto client = library_server(state)) return api::rpc_meta_get(*client, key);
    return state.store->meta_get(std::string(key));
}

std::expected<void, std::string> app_meta_set(AppState& state, std::string_view key, std::string_view value) {
    if (auto client = library_server(state)) return api::rpc_meta_set(*client, key, value);
    // A write that failed is told, not lost in silence.
    auto stored = state.store->meta_set_checked(std::string(key), std::string(value));
    if (!stored) return std::unexpected(stored.error().text());
    return {};
}

// An empty optional means nothing was ever stored under the key, which a caller can tell from a
// stored list without themes.
std::expected<std::optional<std::vector<Json>>, std::string> load_custom_themes(const LooksGuard&,
                                                                                AppState& state) {
    auto stored = app_meta_get(state, theme::kCustomThemesKey);
    if (!stored) return std::unexpected(std::move(stored.error()));
    if (!*stored) return std::nullopt;
    return std::optional<std::vector<Json>>(theme::custom_themes_from_text(**stored));
}

// Replaces the whole stored list, so `list` must come from a load made under the same guard, or
// changes saved in between are lost.
std::expected<void, std::string> save_custom_themes(const LooksGuard&, AppState& state,
                                                    const std::vector<Json>& list) {
    return app_meta_set(state, theme::kCustomThemesKey, list_text(list));
}

std::expected<void, std::string> custom_theme_from_json(AppState& state, const Json& theme) {
    Json copy = theme;
    // The id is worked out from the name and overwrites one the input carries; a missing name
    // counts as empty text. `theme` must be a JSON object, since value throws on other kinds.
    copy["id"] = theme::custom_theme_id(copy.value("name", std::string()));
    LooksGuard guard;
    auto list = load_custom_themes(guard, state);
    // Stops before the save: going on with an empty list after a failed read would replace the
    // stored themes with this single one.
    if (!list) return std::unexpected(std::move(list.error()));
    std::vector<Json> themes = list->value_or(std::vector<Json>());
    theme::replace_or_append(themes, std::move(copy));
    return save_custom_themes(guard, state, themes);
}

// Unlike load_custom_themes, nothing stored reads as an empty list, so callers cannot tell the two
// apart.
std::expected<std::vector<Json>, std::string> load_user_design_systems(const LooksGuard&, AppState& state) {
    auto stored = app_meta_get(state, design::kDesignSystemsKey);
    if (!stored) return std::unexpected(std::move(stored.error()));
    if (!*stored) return std::vector<Json>();
    return design::user_design_systems_from_text(**stored);
}

std::expected<void, std::string> save_user_design_systems(const LooksGuard&, AppState& state,
                                                          const std::vector<Json>& list) {
    return app_meta_set(state, design::kDesignSystemsKey, list_text(list));
}

std::expected<std::vector<Json>, std::string> all_design_systems(const LooksGuard& guard, AppState& state) {
    auto user = load_user_design_systems(guard, state);
    if (!user) return std::unexpected(std::move(user.error()));
    return design::all_design_systems(*user);
}

// For callers without the lock; the list returned is their own copy and may be out of date once
// the guard is gone.
std::expected<std::vector<Json>, std::string> all_design_systems(AppState& state) {
    LooksGuard guard;
    return all_design_systems(guard, state);
}

// The caller's guard covers both the choice and the list it is checked against. The list is loaded
// only when something is selected.
std::expected<design::Choice, std::string> read_design_system_choice(const LooksGuard& guard,
                                                                     AppState& state) {
    auto stored = app_meta_get(state, design::kChoiceKey);
    if (!stored) return std::unexpected(std::move(stored.error()));
    design::Choice choice =
        design::choice_from_text(*stored ? std::optional<std::string_view>(**stored) : std::nullopt);
    if (choice.selected) {
        auto all = all_design_systems(guard, state);
        if (!all) return std::unexpected(std::move(all.error()));
        const bool exists = std::any_of(all->begin(), all->end(), [&](const Json& entry) {
            return entry.value("id", Json()) == *choice.selected;
        });
        // Clears the selection in the returned value alone; the stored text keeps the id until a
        // choice is written again.
        if (!exists) choice.selected.reset();
    }
    return choice;
}

std::expected<void, std::string> write_design_system_choice(const LooksGuard&, AppState& state,
                                                            const design::Choice& choice) {
    return app_meta_set(state, design::kChoiceKey, design::choice_text(choice));
}

// The lock is held just while the list is loaded; the search by name runs on the copy afterwards.
std::expected<std::optional<Json>, std::string> design_system_for_model(AppState& state,
                                                                        std::string_view name) {
    auto all = all_design_systems(state);
    if (!all) return std::unexpected(std::move(all.error()));
    return design::find_for_model(*all, name);
}

// Stores the system as given, without working out an id as custom_theme_from_json does. A failed
// load returns before the save, so the stored list is not overwritten.
std::expected<void, std::string> upsert_design_system(AppState& state, const Json& system) {
    LooksGuard guard;
    auto list = load_user_design_systems(guard, state);
    if (!list) return std::unexpected(std::move(list.error()));
    theme::replace_or_append(*list, system);
    return save_user_design_systems(guard, state, *list);
}

std::shared_ptr<Looks> make_looks() {
    return std::make_shared<AppLooks>();
}

std::shared_ptr<prompts::DesignSystems> make_prompt_design_systems(AppState& state) {
    return std::make_shared<PromptDesignSystems>(state);
}

}  // namespace brelin
