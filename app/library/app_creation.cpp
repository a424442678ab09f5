/*
 * Decides whether the current account may add an app to the library, and adds it if so. The role
 * check comes first, so a guest's call ends before the configuration is read or the store is
 * touched.
 */
#include "app/library/app_creation.hpp"

#include "app/account/model_resolution.hpp"
#include "app/state/state.hpp"
#include "base/try.hpp"
#include "base/unicode.hpp"
#include "core/llm/provider.hpp"
#include "store/store.hpp"

namespace brelin {

const std::string_view kCannotCreateApps =
    "Your account cannot create new apps. Open one from /discover to use or change it.";

std::expected<void, std::string> ensure_can_create_apps(AppState& state) {
    if (current_role(state) == Role::Guest) return std::unexpected(std::string(kCannotCreateApps));
    return {};
}

std::expected<std::int64_t, std::string> insert_app_checked(AppState& state, const std::string& request,
                                                            const std::string& title,
                                                            const std::string& html) {
    TRY(ensure_can_create_apps(state));
    std::string provider, model;
    {
        // Locked in its own block, so the guard is gone before the store is called. Provider and
        // model stay empty when none is configured or its name is not recognised.
        auto config = state.config.lock();
        if (config->provider) {
            if (auto kind = llm::parse_provider(*config->provider)) {
                provider = std::string(kind->id());
                model = provider_model(config->providers, *kind).value_or("");
            }
        }
    }
    // A blank request is stored as the title; any other is kept untrimmed.
    const std::string& stored_request = trim_white(request).empty() ? title : request;
    auto id = state.store->insert_app(stored_request, title, html, provider, model, "");
    if (!id) return std::unexpected(id.error().text());
    return *id;
}

}  // namespace brelin
