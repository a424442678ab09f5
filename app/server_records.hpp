#pragma once
// Records the maker's server hands out that the shell keeps in its state: the signed-in person and the
// model login of an account.

#include <cstdint>
#include <optional>
#include <string>

#include "app/role.hpp"

namespace brelin {

// The person signed in to the server.
struct AuthUser {
    std::string id;
    std::string email;
    std::string name;
    Role role = Role::Guest;

    bool operator==(const AuthUser&) const = default;
};

// A model login of the account: which provider, and what the server fills in of its connection.
struct ModelLogin {
    std::string provider;  // a provider id, read with parse_provider
    std::string name;
    std::optional<std::string> base_url;
    std::optional<std::string> api_key;
    std::optional<std::string> model;
    std::uint64_t context_window = 0;  // 0 when not known

    bool operator==(const ModelLogin&) const = default;
};

}  // namespace brelin
