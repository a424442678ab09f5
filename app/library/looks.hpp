#pragma once
// The person's looks as the library keeps them: one library metadata value read and written through the
// server's RPC when the library is on a server, else through the local Store; the person's themes, design
// systems and the design-system choice on top of it; and the looks services the agent and the prompt
// composition use.
//
// Thread-safe. Every read-change-write of the looks' metadata values holds one mutex (`LooksGuard` is the
// proof), so two saves at once lose nothing; it is never held across anything but the metadata calls. Calls
// may block on the server: run them off the main thread.

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/design.hpp"
#include "core/json.hpp"

namespace brelin {

struct AppState;
class Looks;
namespace prompts {
class DesignSystems;
}
namespace api {
class ApiClient;
}

// The library server's client when the library is on a server (none for a local library).
std::shared_ptr<api::ApiClient> library_server(AppState& state);
// Whether the library is on a server.
bool library_on_server(AppState& state);

// One library metadata value (none: the key has no value).
std::expected<std::optional<std::string>, std::string> app_meta_get(AppState& state, std::string_view key);
std::expected<void, std::string> app_meta_set(AppState& state, std::string_view key, std::string_view value);

// Holds the looks' mutex; the functions below that take it run their read-change-write under it.
class LooksGuard {
  public:
    LooksGuard();

  private:
    std::unique_lock<std::mutex> lock_;
};

// The person's themes: none when the key has no value yet.
std::expected<std::optional<std::vector<Json>>, std::string> load_custom_themes(const LooksGuard&,
                                                                                AppState& state);
std::expected<void, std::string> save_custom_themes(const LooksGuard&, AppState& state,
                                                    const std::vector<Json>& list);
// Keeps a theme the model made under "custom-" + the slug of its name.
std::expected<void, std::string> custom_theme_from_json(AppState& state, const Json& theme);

std::expected<std::vector<Json>, std::string> load_user_design_systems(const LooksGuard&, AppState& state);
std::expected<void, std::string> save_user_design_systems(const LooksGuard&, AppState& state,
                                                          const std::vector<Json>& list);
std::expected<std::vector<Json>, std::string> all_design_systems(const LooksGuard&, AppState& state);
std::expected<std::vector<Json>, std::string> all_design_systems(AppState& state);
// The choice, with `selected` only when it names a design system that exists.
std::expected<design::Choice, std::string> read_design_system_choice(const LooksGuard&, AppState& state);
std::expected<void, std::string> write_design_system_choice(const LooksGuard&, AppState& state,
                                                            const design::Choice& choice);
std::expected<std::optional<Json>, std::string> design_system_for_model(AppState& state,
                                                                        std::string_view name);
std::expected<void, std::string> upsert_design_system(AppState& state, const Json& system);

// The agent's looks (themes and design systems) over these.
std::shared_ptr<Looks> make_looks();
// The prompt composition's design systems over the state's library.
std::shared_ptr<prompts::DesignSystems> make_prompt_design_systems(AppState& state);

}  // namespace brelin
