#pragma once
// The records of a server's public gallery and their readers (by the rules of record_reader.hpp):
// `PublicApp`, one app as the server describes it (known on the server by the pair (owner, id));
// `PublicPage`, one page of the listing; `PublicQuery`, what the person asks of it; `AppRating`, one person's
// rating of an app.
//
// Pure functions; thread-safe.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace brelin::api {

struct PublicApp {
    std::string owner;       // the owner's account id
    std::string owner_name;  // the name shown for the owner
    bool mine = false;       // the app belongs to the signed-in person
    std::int64_t id = 0;     // the app's id in its owner's library
    std::string title;
    std::string prompt;
    std::int64_t updated = 0;
    std::int64_t created_at = 0;
    double rating = 0;  // the average of the stars
    std::int64_t ratings = 0;
    std::optional<std::string> thumb_rev;
    std::optional<std::string> thumb;  // a data URL, when the answer carries it
    std::optional<std::string> category;
    std::optional<std::string> design_system;
    std::optional<std::string> description;

    bool operator==(const PublicApp&) const = default;
};

std::expected<PublicApp, std::string> public_app_from_json(const Json& value);

struct PublicPage {
    std::vector<PublicApp> apps;
    std::optional<std::string> next;   // the cursor of the next page; none on the last
    std::uint64_t total = 0;           // the apps that match the query
    std::uint64_t all = 0;             // every public app, before any filter
    std::uint64_t mine = 0;            // how many of all are the person's own
    std::vector<std::string> designs;  // the design-system ids the public apps use

    bool operator==(const PublicPage&) const = default;
};

std::expected<PublicPage, std::string> public_page_from_json(const Json& value);

// An empty text asks for nothing: it is not sent, and the local listing does not filter by it.
struct PublicQuery {
    std::optional<std::uint64_t> limit;  // apps per page: none 100, 0 counts as 1, above 100 as 100
    std::optional<std::string> cursor;   // the `next` of the page before
    std::string q;                       // search words
    std::string category;                // a category id
    std::string design;                  // "none", or "ds:" and a design-system id
    std::string owner;                   // an owner's account id
    std::string sort;                    // "name", "rating", "ratings"; anything else: by update time
    bool hide_mine = false;              // leave out the person's own apps
};

// The page size a query asks for.
std::size_t public_page_size(const PublicQuery& query);

struct AppRating {
    std::string user_id;  // the rater's account id
    std::string user_name;
    std::int64_t stars = 0;
    std::string comment;
    std::int64_t updated = 0;
    bool mine = false;  // the signed-in person's own

    bool operator==(const AppRating&) const = default;
};

std::expected<AppRating, std::string> app_rating_from_json(const Json& value);

}  // namespace brelin::api
