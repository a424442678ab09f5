#pragma once
// The server work of the gallery's commands (app/commands/gallery.cpp, gallery_ratings.cpp) and the records
// they answer the page with. The server work blocks: call it on the pool for blocking work.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "core/api/public_app.hpp"
#include "core/json.hpp"
#include "core/zip_archive.hpp"

namespace brelin {

struct AppState;

// One page of the listing with what the page offers around it.
struct GalleryPage {
    api::PublicPage page;
    bool ratings = false;     // the server keeps ratings (its health answer)
    bool can_report = false;  // the client has a signed-in session, read after the page arrived
};

// One gallery page from `web_app_client`'s server.
std::expected<GalleryPage, std::string> fetch_gallery_page(AppState& state, const api::PublicQuery& query);

// What one export holds at most, so that a server answering a new cursor for ever, or without end, neither
// keeps the export going nor fills the memory: everything is held until the archive is written.
struct GalleryExportLimits {
    std::size_t pages = 500;
    std::size_t apps = 10'000;
    std::uint64_t bytes = 512ull << 20;  // the entries' texts together
};

// Every public app of `web_app_client`'s server as an app file: the listing page after page (100 at a time,
// ending at a cursor seen before), then each app's page in that order, a withdrawn app left out. Any failed
// read is the answer, and so is a gallery past a limit ("The gallery is too large to export …"). Entry names
// are unique in lower case and never leave the archive's top.
std::expected<std::vector<ZipFileEntry>, std::string> gallery_archive_entries(
    AppState& state, GalleryExportLimits limits = {});

// {"apps", "next", "total", "all", "mine", "designs", "ratings", "can_report"}.
OrderedJson gallery_page_json(const GalleryPage& page);
// A gallery app with its fifteen keys; "thumb" and "description" left out when there are none, "rating"
// null when it is no finite number.
OrderedJson public_app_json(const api::PublicApp& app);
// {"user_id", "user_name", "stars", "comment", "updated", "mine"}.
OrderedJson app_rating_json(const api::AppRating& rating);

}  // namespace brelin
