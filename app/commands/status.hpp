#pragma once
// The status record: everything the host page shows about the back end's configuration and sign-in state,
// in one JSON object with a fixed key order. `get_status` answers it, and so does every command that changes
// a setting, the model, the sign-in or the clarifier. The record is a function of its inputs alone, read
// afresh from the state at every call; `get_status`'s text is written again whenever they differ from those
// of the last text written.

#include <optional>
#include <string>
#include <vector>

#include "core/config.hpp"
#include "core/json.hpp"
#include "store/role.hpp"

namespace brelin {

struct AppState;

// The model login the server handed out, as far as the record reads it.
struct StatusLogin {
    std::string provider;
    std::optional<std::string> model;
    std::optional<std::string> base_url;
    bool has_api_key = false;

    bool operator==(const StatusLogin&) const = default;
};

struct StatusUser {
    std::string id;
    std::string email;
    std::string name;
    Role role = Role::Guest;

    bool operator==(const StatusUser&) const = default;
};

// What the record is made of, copied from the application state one lock at a time.
struct StatusInputs {
    Config config;
    Role role = Role::Administrator;
    bool library_on_server = false;
    bool signed_in = true;  // the server client's session; true for a local library
    bool server_ratings = true;
    bool server_chat = true;
    bool server_mail = false;
    std::vector<std::string> signin_methods;
    std::optional<StatusLogin> server_login;  // AppState.model_login
    bool server_login_applies = false;        // official_model_login gave the server's login
    bool configured_has_key = false;          // provider_api_key found a key for the configured provider
    bool unconfirmed = false;                 // unconfirmed_without_model_login
    bool busy = false;
    std::optional<std::string> clarifier_model;
    std::string config_path;
    std::string storage_kind;
    std::string storage_location;
    bool offline = false;
    bool has_account = false;
    bool accounts = false;           // an account can be made: a library server or a web-app service exists
    std::optional<StatusUser> user;  // AppState.user, while present (and signed in on a server library)
    std::optional<StatusUser> me;
    // The listed providers' key variables that are set in the environment.
    std::vector<std::string> key_variables;

    bool operator==(const StatusInputs&) const = default;
};

// The record from its inputs. Never fails.
OrderedJson status_record(const StatusInputs& inputs);

// Gathers the inputs from the application state, one lock at a time, and writes the record. Never waits on
// the credential store (what it needs of it was noted at set-up), so it may run on any thread. Never fails.
OrderedJson build_status(AppState& state);

// The record as `get_status` answers it: its JSON text, written only when the inputs read from the state
// differ from those of the last text written (equal inputs give the same record). Never fails.
std::string status_text(AppState& state);

}  // namespace brelin
