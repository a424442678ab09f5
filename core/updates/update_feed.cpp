/*
 * Decides whether an announced update may be installed, in two steps. pick_update reads the
 * unsigned manifest and finds a candidate; check_signed_version then takes the version from the
 * signature's trusted comment and holds it against the announced one. Both compare parsed version
 * numbers with the running version, and an unreadable version on either side means no update.
 */
#include "core/updates/update_feed.hpp"

#include <nlohmann/json.hpp>

#include "base/unicode.hpp"
#include "core/api/api_client.hpp"
#include "core/json.hpp"

namespace brelin::updates {

const std::string_view kUnsignedVersion = "The update's signature does not name its version.";
const std::string_view kVersionMismatch = "The update's signed version is not the announced one.";
const std::string_view kNotNewer = "The update is not newer than the running version.";

namespace {

// A version as compared: without white space around it and leading "v" or "V".
std::string_view bare_version(std::string_view text) {
    text = trim_white(text);
    while (!text.empty() && (text.front() == 'v' || text.front() == 'V')) text.remove_prefix(1);
    return text;
}

// A member of another type counts as missing, which keeps `get` from throwing on a number or null.
std::optional<std::string> text_member(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// `url` and `signature` of one platform's entry (or of the manifest itself), both texts.
std::optional<UpdateEntry> entry_of(const Json& object) {
    if (!object.is_object()) return std::nullopt;
    auto url = text_member(object, "url");
    auto signature = text_member(object, "signature");
    if (!url || !signature) return std::nullopt;
    // The version stays empty here because it belongs to the whole manifest; pick_update fills it
    // in.
    return UpdateEntry{{}, std::move(*url), std::move(*signature)};
}

}  // namespace

std::optional<UpdateEntry> pick_update(std::string_view manifest, std::string_view machine,
                                       std::string_view running) {
    auto value = parse_json(manifest);
    if (!value || !value->is_object()) return std::nullopt;
    auto version = text_member(*value, "version");
    if (!version) return std::nullopt;
    auto announced = api::parse_version_numbers(*version);
    auto current = api::parse_version_numbers(running);
    if (!announced || !current || *announced <= *current) return std::nullopt;
    std::optional<UpdateEntry> entry;
    auto platforms = value->find("platforms");
    if (platforms != value->end() && platforms->is_object()) {
        auto mine = platforms->find("linux-" + std::string(machine));
        if (mine != platforms->end()) entry = entry_of(*mine);
    }
    // Reached also when this machine's entry exists but lacks its url or signature, not just when
    // it is absent.
    if (!entry) entry = entry_of(*value);
    if (!entry) return std::nullopt;
    entry->version = std::move(*version);
    return entry;
}

std::expected<void, std::string> check_signed_version(const MinisignKey& key,
                                                      const MinisignSignature& signature,
                                                      std::string_view announced, std::string_view running) {
    // Must come first: until the comment is verified, the version inside it is just text that
    // anyone could have written.
    if (auto trusted = verify_trusted_comment(key, signature); !trusted) return trusted;
    const std::optional<std::string> version = trusted_field(signature.trusted_comment, "version");
    const auto numbers = version ? api::parse_version_numbers(*version) : std::nullopt;
    if (!numbers) return std::unexpected(std::string(kUnsignedVersion));
    // Compares the texts, not the numbers, so that a suffix counts: "v0.9.4" matches "0.9.4", but
    // "0.9.4-beta.1" does not.
    if (bare_version(*version) != bare_version(announced))
        return std::unexpected(std::string(kVersionMismatch));
    const auto current = api::parse_version_numbers(running);
    // Tests the signed numbers, so a genuine signature of an older package can't take the program
    // back.
    if (!current || *numbers <= *current) return std::unexpected(std::string(kNotNewer));
    return {};
}

}  // namespace brelin::updates
