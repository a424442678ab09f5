#pragma once
// The maker's server's inbox, mail and publishing-site calls: removing an inbox entry, sending the app on
// screen to someone's inbox, sending an e-mail in the person's name, reading the person's site, choosing its
// handle, and the site's file store; with the records they exchange.
//
// Every call blocks its thread for one exchange (core/api/api_client.hpp): run them on the pool for blocking
// work. Thread-safe.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/api/api_client.hpp"
#include "core/json.hpp"
#include "store/windows.hpp"

namespace brelin::api {

// An app someone sent to the person.
struct InboxItem {
    std::int64_t id = 0;
    std::string from_name;
    std::string from_email;
    std::string title;
    std::string prompt;
    std::string note;
    std::int64_t sent_at = 0;
    std::optional<std::string> thumb;  // a data URL
    std::optional<std::string> gun;    // "<owner>/<uid>" of the shared-data space that comes with it

    bool operator==(const InboxItem&) const = default;
};

// An inbox entry with its page and windows, as it is opened.
struct InboxApp {
    InboxItem item;
    std::string html;
    Windows windows;
};

struct SiteSpace {
    std::string owner;
    std::string uid;

    bool operator==(const SiteSpace&) const = default;
};

struct SitePage {
    std::string slug;
    std::string title;
    std::int64_t published_at = 0;
    std::optional<std::string> url;
    std::optional<SiteSpace> gun;

    bool operator==(const SitePage&) const = default;
};

struct SiteInfo {
    std::optional<std::string> handle;
    std::string site;
    std::vector<SitePage> pages;
    std::optional<std::string> handle_suggestion;
};

std::expected<InboxItem, std::string> inbox_item_from_json(const Json& value);
std::expected<InboxApp, std::string> inbox_app_from_json(const Json& value);
std::expected<SitePage, std::string> site_page_from_json(const Json& value);
std::expected<SiteInfo, std::string> site_info_from_json(const Json& value);

// DELETE "/v1/inbox/<id>"; 404 (already gone) is success. Failures by rule B.
std::expected<void, std::string> delete_inbox_item(ApiClient& client, std::int64_t id);
// POST "/v1/inbox/send" with {"to", "app", "note", "gun"} (null without a space). Failures by rule C.
std::expected<void, std::string> post_inbox_send(ApiClient& client, std::string_view to, std::int64_t app,
                                                 std::string_view note,
                                                 const std::optional<std::string>& gun);
// POST "/v1/mail/send" with {"to": [addresses], "subject", "body"}. Failures by rule C.
std::expected<void, std::string> post_mail_send(ApiClient& client, const std::vector<std::string>& to,
                                                std::string_view subject, std::string_view body);
// GET "/v1/site/me". Failures by rule C.
std::expected<SiteInfo, std::string> get_site_me(ApiClient& client);
// PUT "/v1/site/handle" with {"handle"}: the answer's "handle" when it is a text, else the handle sent.
std::expected<std::string, std::string> put_site_handle(ApiClient& client, std::string_view handle);
// POST "/v1/site/files/missing" with {"files"}: the names the server lacks; none for a server without a
// file store (404, 405).
std::expected<std::optional<std::vector<std::string>>, std::string> site_files_missing(
    ApiClient& client, const std::vector<std::string>& names);
// PUT "/v1/site/files/<name>" with the bytes; the name is one percent-encoded path segment ("", "." and ".."
// are refused before anything is sent).
std::expected<void, std::string> put_site_file(ApiClient& client, std::string_view name, std::string bytes);

// DELETE "/v1/site/apps/<slug>", the slug trimmed and one percent-encoded path segment, with "?data=delete"
// when the visitors' shared data goes too. Failures by rule C.
std::expected<void, std::string> delete_site_app(ApiClient& client, std::string_view slug, bool delete_data);

}  // namespace brelin::api
