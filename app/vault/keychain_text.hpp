#pragma once
// The one wording of a keychain that cannot be used. Pure.

#include <string>
#include <string_view>

namespace brelin {

// "The OS keychain is not available (<why>)." with the reason's own closing full stop left out, so that the
// sentence ends once.
inline std::string keychain_unavailable(std::string_view why) {
    if (why.ends_with('.')) why.remove_suffix(1);
    return "The OS keychain is not available (" + std::string(why) + ").";
}

}  // namespace brelin
