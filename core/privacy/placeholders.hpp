#pragma once
// Placeholder tokens: "[" + category name + "-" + 8 lower-case hexadecimal digits + "]" (16 after a
// collision), standing for one real value of one category. The digits are an HMAC of the category and the
// value's compact JSON text under the privacy store's tag key, so the same value gives the same token in
// every run on the same privacy file, and only this computer can turn a token back into its value.
//
// Minting changes the store: run it only under the privacy lock (core/privacy/privacy_state.hpp).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace brelin {

struct PlaceholderStore;

// The kinds of personal data a token stands for. Where a category is kept in one byte, 255 means "not
// personal".
enum class PrivacyCategory : std::uint8_t {
    email = 0,
    phone = 1,
    name = 2,
    address = 3,
    postal = 4,
    id = 5,
    iban = 6,
    card = 7,
    ip = 8,
    birth = 9,
    text = 10,
    value = 11,
};
inline constexpr std::uint8_t kNotPersonal = 255;

// "email", "phone", "name", "address", "postal", "id", "iban", "card", "ip", "birth", "text", "value".
std::string_view category_name(PrivacyCategory category);
// The category of a name; "value" for any other name.
PrivacyCategory category_from_name(std::string_view name);

// The token already given to this (category, value), or a new one: recorded in the store's maps and queued
// for the next save (unless the value could not be sealed: then it only lives for this run).
std::string mint_placeholder(PlaceholderStore& store, PrivacyCategory category, const Json& value);

}  // namespace brelin
