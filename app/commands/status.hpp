#pragma once
// The status record: everything the host page shows about the back end's configuration and sign-in state,
// in one JSON object with a fixed key order. `get_status` answers it, and so does every command that changes
// a setting, the model, the sign-in or the clarifier. Built afresh each time; nothing is cached.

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
};

struct StatusUser {
    std::string id;
    std::string email;
    std::string name;
    Role role = Role::Guest;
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
};

// The record from its inputs. Never fails.
OrderedJson status_record(const StatusInputs& inputs);

// Gathers the inputs from the application state, one lock at a time, and writes the record. Never waits on
// the credential store (what it needs of it was noted at set-up), so it may run on any thread. Never fails.
OrderedJson build_status(AppState& state);

}  // namespace brelin
