#pragma once
// The credential store on the Secret Service (GNOME Keyring, KWallet, KeePassXC) through libsecret.
// Thread-safe: each call is one synchronous D-Bus exchange; never call it on the main thread in a hot path.
//
// Every call waits at most `kKeychainLimit`. A service that D-Bus can start but that never answers (a locked
// keyring with no prompter) would otherwise hold start-up for ever; after one call ran out of time, or once
// `stop_keychain_waits` was called, the keychain counts as absent for the rest of the run and every call
// fails at once with `kKeychainSilentText`, as when there is no keychain.

#include <chrono>
#include <memory>
#include <string_view>

#include "app/secrets/credentials.hpp"

namespace brelin {

inline constexpr std::chrono::seconds kKeychainLimit{5};
inline constexpr std::string_view kKeychainSilentText = "The keychain did not answer within 5 seconds";

std::shared_ptr<CredentialStore> make_secret_service_store();

// Ends every call waiting on the Secret Service now and answers later ones at once (the program is ending).
void stop_keychain_waits();

}  // namespace brelin
