/*
 * Makes random identifiers with libuuid and random secrets with libsodium, and reads decimal ids
 * strictly.
 */
#include "base/ids.hpp"

#include <sodium.h>
#include <uuid/uuid.h>

#include <charconv>
#include <vector>

#include "base/hash.hpp"

namespace brelin {

std::string new_uuid() {
    uuid_t id;
    uuid_generate_random(id);
    // 36 characters and the closing NUL, which the returned string leaves out.
    char text[37];
    uuid_unparse_lower(id, text);
    return std::string(text, 36);
}

std::optional<std::int64_t> read_decimal_id(std::string_view text) {
    // from_chars reads a "-" but no "+", and a sign only once.
    if (text.starts_with('+')) {
        text.remove_prefix(1);
        // Otherwise "+-5" would be read as -5.
        if (text.starts_with('-')) return std::nullopt;
    }
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Everything must be used up: "12a" stops at the "a" and gives none, as does a number past 64
    // bits.
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::string new_moxalt_id() {
    return "moxalt-" + new_uuid();
}

std::string random_hex(std::size_t bytes) {
    std::vector<std::uint8_t> buffer(bytes);
    randombytes_buf(buffer.data(), buffer.size());
    return hex_lower(std::span<const std::uint8_t>(buffer));
}

}  // namespace brelin
