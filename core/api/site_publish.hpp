#pragma once
// Publishing a page on the person's site: the page without its app-file header, its title, its pictures
// (uploaded once each to the site's file store, or carried in the page when the server keeps no files) and
// its optional shared-data space, sent in the order the server expects: the missing-files question, the
// uploads, then the page.
//
// Blocks for several exchanges: run it on the pool for blocking work. Thread-safe.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/api/api_client.hpp"
#include "core/api/inbox_calls.hpp"
#include "core/publishing/page_files.hpp"
#include "core/publishing/picture_checks.hpp"

namespace brelin::api {

struct PublishRequest {
    std::string app_title;  // the library's title, used when `title` is blank
    std::string app_file;   // the stored page, app-file header included
    std::string slug;       // trimmed before it goes into the path, capitals kept
    std::optional<std::string> title;
    std::optional<std::string> gun_owner;  // the space is sent only with both owner and uid
    std::optional<std::string> gun_uid;
};

// How the chosen pictures are checked: the digest path (every picture cleaned and hashed) and the inline
// path (stored files only, for a server without a file store). The program passes the real checks over the
// loaded pictures; tests may record.
struct PublishPictures {
    std::function<std::expected<publish::PreparedPictures, std::string>()> check;
    std::function<std::expected<std::vector<publish::PageInlineFile>, std::string>()> inline_files;
};

// The real checks of `pictures` (core/publishing/picture_checks.hpp).
PublishPictures publish_pictures_of(std::vector<publish::LoadedPicture> pictures);

// PUT "/v1/site/apps/<slug>" with {"title", "html", "shared": {"gun"}, "files"}, after the picture checks,
// the missing-files question and the uploads of what the server lacks. The first failure ends it with its
// text (uploads already made stay). Failures of requests by rule C.
std::expected<SitePage, std::string> publish_site_app(ApiClient& client, const PublishRequest& request,
                                                      const PublishPictures& pictures);

}  // namespace brelin::api
