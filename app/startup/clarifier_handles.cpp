/*
 * Builds prompt-clarifier clients from the settings and puts one into the state's slot, or empties
 * the slot when none is configured.
 */
#include "app/startup/clarifier_handles.hpp"

#include "app/secrets/secrets.hpp"
#include "app/state/state.hpp"
#include "core/clarifier/client.hpp"

namespace brelin {

std::shared_ptr<ClarifierClient> own_clarifier(const ClarifierSettings& settings,
                                               CredentialStore* credentials) {
    std::optional<std::string> key = clarifier_key(credentials);
    return std::make_shared<ClarifierClient>(settings.endpoint, key.value_or(std::string()), settings.model);
}

void install_own_clarifier(AppState& state) {
    // The settings are copied out first, so the key lookup runs outside the `with` callback.
    std::optional<ClarifierSettings> settings =
        state.config.with([](const Config& config) { return config.clarifier; });
    state.clarifier.set(settings ? own_clarifier(*settings, state.services.credentials.get()) : nullptr);
}

}  // namespace brelin
