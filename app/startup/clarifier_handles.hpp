#pragma once
// Where prompt-clarifier handles come from: the person's own clarifier of the settings (its key from
// MOXALT_CLARIFIER_KEY, else the credential entry "clarifier"); the server's login makes its own
// (core/api/account_calls.hpp).
// Each new handle starts with a closed breaker and an empty memo.
//
// Thread-safe. `own_clarifier` may wait on the credential store: never call it while holding a lock of
// AppState.

#include <memory>

#include "core/config.hpp"

namespace brelin {

struct AppState;
class ClarifierClient;
class CredentialStore;

// The person's own clarifier, its key from the variable or else `credentials` (may be null); without a key in
// either place it is asked without one.
std::shared_ptr<ClarifierClient> own_clarifier(const ClarifierSettings& settings,
                                               CredentialStore* credentials);

// The set-up step's filling of the state's own-clarifier slot: a handle of the settings' clarifier when one
// is configured (its key as `own_clarifier` finds it), else none. Waits on the credential store: call it
// with no lock held, never on the main thread.
void install_own_clarifier(AppState& state);

}  // namespace brelin
