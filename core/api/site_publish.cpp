/*
 * Publishes one page with its title, pictures and optional gun space, stopping at the first
 * failure. The slug and the pictures are checked before any exchange. The answer of
 * site_files_missing then picks the route: with a file store, the lacking pictures are uploaded
 * and the page refers to them; without one, the stored pictures are written into the page. The
 * page is sent last, so the files it names are already on the server.
 */
#include "core/api/site_publish.hpp"

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>

#include "base/unicode.hpp"
#include "core/api/shared_calls.hpp"
#include "core/appfile.hpp"

namespace brelin::api {

// Both functions share one constant vector, which lives as long as either of them or a copy does;
// copying PublishPictures does not copy the pictures.
PublishPictures publish_pictures_of(std::vector<publish::LoadedPicture> pictures) {
    auto shared = std::make_shared<const std::vector<publish::LoadedPicture>>(std::move(pictures));
    return PublishPictures{[shared] { return publish::check_publish_pictures(*shared); },
                           [shared] { return publish::inline_stored_picture(*shared); }};
}

std::expected<SitePage, std::string> publish_site_app(ApiClient& client, const PublishRequest& request,
                                                      const PublishPictures& pictures) {
    auto slug = address_segment(trim_white(request.slug));
    if (!slug) return std::unexpected(std::move(slug.error()));
    const std::string page = parse_app_file(request.app_file).page;
    std::string title = request.app_title;
    if (request.title) {
        // A title of only white space counts as none and leaves the app's title in place; "  My
        // page " becomes "My page".
        const std::string_view typed = trim_white(*request.title);
        if (!typed.empty()) title = std::string(typed);
    }

    auto prepared = pictures.check();
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    const publish::PageFiles named = publish::page_files_of(*prepared);
    std::vector<std::string> names;
    for (auto& [name, size] : publish::merge_named_items(named)) names.push_back(name);
    // There are three outcomes: an error, no list (the server keeps no files) and a list. An empty
    // list still takes the upload route below, with nothing to upload.
    auto missing = site_files_missing(client, names);
    if (!missing) return std::unexpected(std::move(missing.error()));

    std::string html;
    std::vector<std::string> files;
    if (!*missing) {
        // No file store: only stored pictures travel, inside the page.
        auto inlined = pictures.inline_files();
        if (!inlined) return std::unexpected(std::move(inlined.error()));
        auto carried = publish::check_page_pictures(page, *inlined);
        if (!carried) return std::unexpected(std::move(carried.error()));
        html = std::move(*carried);
    } else {
        auto embedded = publish::embed_page_files(page, named);
        if (!embedded) return std::unexpected(std::move(embedded.error()));
        html = std::move(*embedded);
        const std::vector<std::string>& lacking = **missing;
        for (const publish::PreparedBlob& blob : prepared->blobs) {
            // With blobs a, b and c and a lacking list of b, only b is sent.
            if (std::find(lacking.begin(), lacking.end(), blob.sha256) == lacking.end()) continue;
            if (auto put = put_site_file(client, blob.sha256, blob.bytes); !put)
                return std::unexpected(std::move(put.error()));
        }
        // All names go into the request, not just those uploaded now. On the inline route the list
        // stays empty.
        files = std::move(names);
    }

    OrderedJson body = OrderedJson::object();
    body["title"] = title;
    body["html"] = html;
    OrderedJson gun = nullptr;
    if (request.gun_owner && request.gun_uid) {
        gun = OrderedJson::object();
        gun["owner"] = *request.gun_owner;
        gun["uid"] = *request.gun_uid;
    }
    body["shared"] = OrderedJson{{"gun", gun}};
    body["files"] = files;
    Call call;
    call.method = "PUT";
    call.path = "/v1/site/apps/" + *slug;
    call.bearer = true;
    call.json_body = to_json_text(body);
    call.max_body = kMaxRecordBytes;
    auto answer = client.send(call);
    if (!answer) return std::unexpected(client.api_error_body(answer.error()));
    return read_answer(*answer, site_page_from_json);
}

}  // namespace brelin::api
