#pragma once
// The role that applies to a call: one byte, ordered from most to least allowed.

#include <cstdint>
#include <string_view>

namespace brelin {

enum class Role : std::uint8_t {
    Administrator = 0,
    PowerUser = 1,
    VerifiedUser = 2,
    User = 3,
    Guest = 4,
};

// "administrator", "power-user", "verified-user" and "user" give their roles; any other text, "guest"
// included, gives guest. Exact bytes: no trimming, no case folding.
Role role_from_text(std::string_view text);

// "administrator", "power-user", "verified-user", "user" or "guest".
std::string_view role_text(Role role);

}  // namespace brelin
