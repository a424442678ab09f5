#include "core/speech/added_ids.hpp"

#include "base/ids.hpp"

namespace brelin::speech {

std::string new_added_id() {
    // Random rather than made from the clock: two adds at the same moment never share an id.
    return "added-" + random_hex(6);
}

bool same_digest(std::uint64_t count, std::string_view digest, std::uint64_t expected_count,
                 std::string_view expected_digest) {
    if (count != expected_count || digest.size() != expected_digest.size()) return false;
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (std::size_t i = 0; i < digest.size(); ++i) {
        if (fold(digest[i]) != fold(expected_digest[i])) return false;
    }
    return true;
}

}  // namespace brelin::speech
