/*
 * Turns the text values kept with a connection into a privacy mode and two column lists, and picks
 * the model's note from that mode. The functions that take a connection's values read them through
 * `value_of`, so a missing key acts like an empty text: mode off, lists empty. Whether a model
 * call is scrubbed is decided apart from this, from the model's address and the connectors'
 * answers.
 */
#include "core/privacy/connection_privacy.hpp"

#include <fmt/format.h>

#include "base/unicode.hpp"
#include "core/web/url.hpp"

namespace brelin {
namespace {

constexpr std::string_view kPseudonymizeNote =
    "Privacy is on (pseudonymize): personal data in results arrives as placeholders such as [name-1a2b3c4d] "
    "or [email-…]; postcodes keep their first characters, birth dates only the year, and free-text notes are "
    "withheld. A placeholder stands for one real value: pass it in `params` to match it exactly (never in "
    "the "
    "SQL text); it cannot be matched with LIKE or ranges. Group and count by placeholders freely. The schema "
    "marks the protected columns. Apps on screen get the real data, so build them to query the database "
    "themselves, and never ask the user for the real values.";
// A format string: its one `{}` takes `kMinGroup`, so a literal brace added here must be doubled.
// The pseudonymize note is returned as it stands and needs no such care.
constexpr std::string_view kPrivateNote =
    "Privacy is on (private): you never see rows. A query returns its row count and each column's type and "
    "null and distinct counts. To see figures, run an aggregate (GROUP BY) that outputs no personal column "
    "and "
    "includes COUNT(*) AS n; groups with n < {} are left out. Apps on screen get the real data, so build "
    "them "
    "to query the database themselves.";

// The view points into the map's own string, so it must not outlive `values` or a change to that
// entry.
std::string_view value_of(const ConnectionValues& values, std::string_view key) {
    auto found = values.find(key);
    return found == values.end() ? std::string_view() : std::string_view(found->second);
}

}  // namespace

PrivacyMode parse_privacy_mode(std::string_view text) {
    const std::string_view mode = trim_white(text);
    if (mode == "private") return PrivacyMode::private_;
    if (mode == "pseudonymize") return PrivacyMode::pseudonymize;
    return PrivacyMode::off;
}

// Accepts the words `parse_privacy_mode` knows, plus "off" and empty text; a mode added to one
// must be added to the other, or it is refused here or read as off there.
std::expected<void, std::string> check_privacy_value(std::string_view text) {
    const std::string_view mode = trim_white(text);
    if (mode.empty() || mode == "off" || mode == "pseudonymize" || mode == "private") return {};
    return std::unexpected(std::string(kPrivacyValueText));
}

std::vector<std::string> split_column_list(std::string_view text) {
    std::vector<std::string> columns;
    std::size_t start = 0;
    // `<=` allows a pass at the very end of the text, where the piece is empty and dropped. The
    // last piece sets `end` to the size, so `start` passes it and the loop ends: "Name;;T.Note"
    // gives "name" and "t.note".
    while (start <= text.size()) {
        std::size_t end = text.find_first_of(";,\n", start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view piece = trim_white(text.substr(start, end - start));
        if (!piece.empty()) columns.push_back(unicode_lower(utf8_lossy(piece)).value_or(std::string()));
        start = end + 1;
    }
    return columns;
}

PrivacySettings privacy_settings(const ConnectionValues& values) {
    PrivacySettings settings;
    settings.mode = parse_privacy_mode(value_of(values, "privacy"));
    settings.protect = split_column_list(value_of(values, "privacy_protect"));
    settings.allow = split_column_list(value_of(values, "privacy_allow"));
    return settings;
}

bool privacy_on(const ConnectionValues& values) {
    return parse_privacy_mode(value_of(values, "privacy")) != PrivacyMode::off;
}

bool is_remote_url(std::string_view address) {
    auto url = web::parse_url(address);
    // An address that does not parse or has no host counts as remote, so doubt leads to scrubbing.
    if (!url || url->host.empty()) return true;
    const std::string& host = url->host;
    // The dot in the suffix matters: "api.localhost" is local, while "mylocalhost" stays remote.
    const bool local = host == "localhost" || host == "127.0.0.1" || host == "::1" || host == "[::1]" ||
                       host.ends_with(".localhost");
    return !local;
}

bool model_privacy_applies(ConnectorPrivacy* connectors, std::string_view base_address) {
    // Tested first, so a local model never causes the connectors to be asked.
    if (!is_remote_url(base_address) || connectors == nullptr) return false;
    for (std::string_view id : {"sqlite", "postgres", "sqlserver"})
        if (connectors->connector_privacy_on(id)) return true;
    return false;
}

std::optional<std::string> privacy_prompt_note(const ConnectionValues& values) {
    switch (parse_privacy_mode(value_of(values, "privacy"))) {
        case PrivacyMode::off:
            return std::nullopt;
        case PrivacyMode::pseudonymize:
            return std::string(kPseudonymizeNote);
        case PrivacyMode::private_:
            // With `kMinGroup` at 5 the note reads "groups with n < 5 are left out".
            // `fmt::runtime` moves the check of the format string to run time, where a mismatch
            // throws.
            return fmt::format(fmt::runtime(kPrivateNote), kMinGroup);
    }
    return std::nullopt;
}

std::string quoted_names(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& name : names) {
        // Even an empty name adds its two quotes, so `out` is empty only before the first name and
        // no separator is lost.
        if (!out.empty()) out += ", ";
        out += '"';
        out += name;
        out += '"';
    }
    return out;
}

}  // namespace brelin
