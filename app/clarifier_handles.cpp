#include "app/clarifier_handles.hpp"

#include "app/credentials.hpp"
#include "app/model_resolution.hpp"
#include "core/clarifier/client.hpp"

namespace brelin {

// Builds a new clarifier client from the settings, with the key from the environment or, only when
// that gives none, from the credential store; with neither, the client gets an empty key.
std::shared_ptr<ClarifierClient> own_clarifier(const ClarifierSettings& settings,
                                               CredentialStore* credentials) {
    std::optional<std::string> key = env_nonempty("MOXALT_CLARIFIER_KEY");
    if (!key)
        key = read_credential(credentials, CredentialEntry{std::string(kCredentialService), "clarifier"});
    return std::make_shared<ClarifierClient>(settings.endpoint, key.value_or(std::string()), settings.model);
}

}  // namespace brelin
