/*
 * Turns a server's health answer into a notice to show the user, or into nothing when there is no
 * usable newer release.
 */
#include "core/updates/update_check.hpp"

#include "base/unicode.hpp"
#include "core/api/api_client.hpp"

namespace brelin::updates {

std::optional<UpdateNotice> update_notice(const api::Health& health, std::string_view running) {
    const std::optional<api::Release>& release =
        health.releases.desktop ? health.releases.desktop : health.release;
    if (!release) return std::nullopt;
    auto current = api::parse_version_numbers(running);
    auto latest = api::parse_version_numbers(release->latest);
    // A version that can't be read on either side counts as nothing to announce, as does an equal
    // one.
    if (!current || !latest || *latest <= *current) return std::nullopt;
    auto minimum = api::parse_version_numbers(release->minimum);
    UpdateNotice notice;
    notice.current = std::string(running);
    std::string_view version = trim_white(release->latest);
    while (!version.empty() && (version.front() == 'v' || version.front() == 'V')) version.remove_prefix(1);
    notice.latest = std::string(version);
    notice.url = std::string(trim_white(release->url));
    notice.notes = std::string(trim_white(release->notes));
    // An unreadable minimum leaves the update optional. Running 0.9.3 with a minimum of 0.9.4
    // makes it required.
    notice.required = minimum && *current < *minimum;
    // Tested after trimming, so white space before the address doesn't cause a refusal.
    if (!notice.url.starts_with("https://")) return std::nullopt;
    return notice;
}

}  // namespace brelin::updates
