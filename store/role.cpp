#include "store/role.hpp"

namespace brelin {

Role role_from_text(std::string_view text) {
    if (text == "administrator") return Role::Administrator;
    if (text == "power-user") return Role::PowerUser;
    if (text == "verified-user") return Role::VerifiedUser;
    if (text == "user") return Role::User;
    return Role::Guest;
}

std::string_view role_text(Role role) {
    switch (role) {
        case Role::Administrator:
            return "administrator";
        case Role::PowerUser:
            return "power-user";
        case Role::VerifiedUser:
            return "verified-user";
        case Role::User:
            return "user";
        case Role::Guest:
            return "guest";
    }
    return "guest";
}

}  // namespace brelin
