#pragma once
// The operating system's credential store (the Secret Service on Linux), behind a small interface. The
// set-up step puts the platform layer's implementation in `AppServices::credentials`; without one (tests, a
// switched-off store) every read finds nothing. Entries are a service name and a user name; the program's
// service is its bundle id.
//
// Thread-safe. A read may wait on D-Bus: never call it while holding a lock of AppState.

#include <algorithm>
#include <array>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace brelin {

inline constexpr std::string_view kCredentialService = "com.kolvane.brelin";

// The environment variables Brelin reads secrets from: the server session's token, the clarifier's key, the
// vault key, and each provider's API key (the local server's among them) (`provider_key_variable`).
inline constexpr std::string_view kApiTokenVariable = "MOXALT_API_TOKEN";
inline constexpr std::string_view kClarifierKeyVariable = "MOXALT_CLARIFIER_KEY";
inline constexpr std::string_view kVaultKeyVariable = "MOXALT_VAULT_KEY";
inline constexpr std::string_view kLocalKeyVariable = "MOXALT_LOCAL_KEY";
inline constexpr std::array<std::string_view, 9> kSecretVariables = {
    kApiTokenVariable, kClarifierKeyVariable, kVaultKeyVariable, kLocalKeyVariable,   "ANTHROPIC_API_KEY",
    "OPENAI_API_KEY",  "OPENCODE_API_KEY",    "MISTRAL_API_KEY", "OPENROUTER_API_KEY"};

// Whether Brelin reads a secret from the variable: one of the above, or a custom provider's key
// ("MOXALT_<NAME>_API_KEY").
inline bool is_secret_variable(std::string_view name) {
    if (std::ranges::find(kSecretVariables, name) != kSecretVariables.end()) return true;
    return name.starts_with("MOXALT_") && name.ends_with("_API_KEY");
}

struct CredentialEntry {
    std::string service;
    std::string user;

    bool operator==(const CredentialEntry&) const = default;
};

class CredentialStore {
  public:
    virtual ~CredentialStore() = default;
    // The stored secret, none when there is no such entry, or the store's error text (never holding a
    // secret).
    virtual std::expected<std::optional<std::string>, std::string> read(const CredentialEntry& entry) = 0;
    virtual std::expected<void, std::string> write(const CredentialEntry& entry, std::string_view secret) = 0;
    // Removing an entry that is not there succeeds.
    virtual std::expected<void, std::string> remove(const CredentialEntry& entry) = 0;
};

// The value of an environment variable when it counts: valid UTF-8 that is not empty once Unicode white
// space is trimmed from both ends; the trimmed text. A value that is not UTF-8 counts as unset.
std::optional<std::string> env_nonempty(const char* name);

// True when MOXALT_NO_KEYCHAIN counts (`env_nonempty`) and is not "0": then no secret is read from or written
// to the credential store. Read afresh at every call.
bool keychain_disabled();

// The secret of an entry in `store`, or none: none also when the store is switched off or null, the entry is
// empty, or the store fails (that failure is not reported).
std::optional<std::string> read_credential(CredentialStore* store, const CredentialEntry& entry);

}  // namespace brelin
