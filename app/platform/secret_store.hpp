#pragma once
// The credential store on the Secret Service (GNOME Keyring, KWallet, KeePassXC) through libsecret.
// Thread-safe: each call is one synchronous D-Bus exchange; never call it on the main thread in a hot path.

#include <memory>

#include "app/credentials.hpp"

namespace brelin {

std::shared_ptr<CredentialStore> make_secret_service_store();

}  // namespace brelin
