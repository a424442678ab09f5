/*
 * Mints the tokens that stand in for personal values. A value is first looked up by category name
 * and JSON text; an unknown one gets digits from a keyed hash, is sealed and queued as pending,
 * and is then entered in the store, so the next call for it ends at the lookup.
 */
#include "core/privacy/placeholders.hpp"

#include <array>
#include <nlohmann/json.hpp>

#include "base/hash.hpp"
#include "core/privacy/privacy_store.hpp"

namespace brelin {
namespace {

// Indexed by the enum's numeric value, so the order must follow PrivacyCategory.
constexpr std::array<std::string_view, 12> kCategoryNames = {
    "email", "phone", "name", "address", "postal", "id", "iban", "card", "ip", "birth", "text", "value"};

// A fixed byte order keeps the hash input the same on every machine: 258 gives the bytes 02 01 00
// 00.
std::string little_endian(std::uint32_t n) {
    std::string bytes(4, '\0');
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>((n >> (8 * i)) & 0xff);
    return bytes;
}

}  // namespace

std::string_view category_name(PrivacyCategory category) {
    const auto index = static_cast<std::size_t>(category);
    // A number past the table, such as 255, reads as "value".
    return index < kCategoryNames.size() ? kCategoryNames[index] : kCategoryNames.back();
}

PrivacyCategory category_from_name(std::string_view name) {
    for (std::size_t i = 0; i < kCategoryNames.size(); ++i)
        if (kCategoryNames[i] == name) return static_cast<PrivacyCategory>(i);
    return PrivacyCategory::value;
}

std::string mint_placeholder(PlaceholderStore& store, PrivacyCategory category, const Json& value) {
    const std::string_view name = category_name(category);
    const std::string text = to_json_text(value);
    if (auto known = store.by_value.find(value_key(name, text)); known != store.by_value.end())
        return known->second;

    std::string token;
    for (std::uint32_t n = 0;; ++n) {
        const std::string counter = little_endian(n);
        const std::string_view parts[] = {name, text, counter};
        const std::string digits = hex_lower(hmac_parts(store.tag_key, parts).bytes());
        // The first try, n = 0, keeps 8 digits; if that token is taken, the new counter changes
        // the hash and later tries keep 16.
        token = "[" + std::string(name) + "-" + digits.substr(0, n == 0 ? 8 : 16) + "]";
        if (!store.by_token.contains(token)) break;
    }
    // Unsealed, the token still serves this run; the same value mints it again in the next.
    if (auto sealed = seal_with_key(store.seal_key, token, text)) {
        store.pending.push_back(
            {token, std::string(name), std::move(*sealed), store.unopened.contains(token)});
    }
    insert_placeholder(store, token, category, value);
    return token;
}

}  // namespace brelin
