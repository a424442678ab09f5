/*
 * Asks a server for its public gallery and does the paging itself when the client's `public_pages`
 * is false. One `PublicQuery` serves both cases: `public_apps_target` turns it into a request, or
 * `page_public_apps` applies it to the whole list, so a change to a filter or sort concerns both.
 * A request for one app builds its path first, which can refuse the owner, then sends, then turns
 * 404 into none and other failures into text through `mark_unauthorized`. Nothing is kept here
 * between calls; the cursor carries the place from one page to the next.
 */
#include "core/api/public_calls.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>

#include "base/unicode.hpp"
#include "core/api/record_reader.hpp"
#include "core/api/shared_calls.hpp"
#include "core/api/window_records.hpp"

namespace brelin::api {
namespace {

// One value of a form-encoded query: a space as "+", every other byte outside A-Z a-z 0-9 - . _ ~ as %XX.
std::string form_value(std::string_view text) {
    std::string out;
    std::size_t from = 0;
    // Spaces are cut out before the encoding, since a "+" put in first would itself be encoded: "a
    // b+c" gives "a+b%2Bc".
    for (std::size_t at = text.find(' '); at != std::string_view::npos; at = text.find(' ', from)) {
        out += path_segment(text.substr(from, at - from));
        out += '+';
        from = at + 1;
    }
    out += path_segment(text.substr(from));
    return out;
}

// "/v1/public/apps/<owner>/<id>" and `suffix`, or the refusal of an owner that cannot be one segment.
std::expected<std::string, std::string> app_path(std::string_view owner, std::int64_t id,
                                                 std::string_view suffix = {}) {
    auto segment = address_segment(owner);
    if (!segment) return std::unexpected(std::move(segment.error()));
    return fmt::format("/v1/public/apps/{}/{}{}", *segment, id, suffix);
}

// A text that is not a valid UTF-8 sequence is compared as it is.
std::string lower_text(std::string_view text) {
    auto lower = unicode_lower(text);
    return lower ? std::move(*lower) : std::string(text);
}

// The start a cursor names: one leading "+" and decimal digits that fit in 64 bits; anything else 0.
std::uint64_t cursor_start(const std::optional<std::string>& cursor) {
    if (!cursor) return 0;
    std::string_view digits = *cursor;
    // `from_chars` takes no sign for an unsigned value, so one "+" is removed here: "+20" gives
    // 20, while "++20" and "-20" give 0.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) return 0;
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // The number has to reach the end of the text: "20x" gives 0, the first page, and not 20.
    if (error != std::errc() || end != digits.data() + digits.size()) return 0;
    return value;
}

// A filter that is set can only drop the app, so together they work as "and". `words` must come in
// lower case already: only the app's side is lowered here.
bool keeps(const PublicApp& app, const PublicQuery& query, const std::vector<std::string>& words) {
    if (query.hide_mine && app.mine) return false;
    if (!query.owner.empty() && query.owner != app.owner) return false;
    // An app without a category is found under "other".
    if (!query.category.empty() && query.category != app.category.value_or("other")) return false;
    if (!query.design.empty()) {
        // "none" keeps the apps without a design system, "ds:abc" those whose id is exactly "abc";
        // a text of neither form keeps no app.
        if (query.design == "none") {
            if (app.design_system) return false;
        } else if (!app.design_system || !query.design.starts_with("ds:") ||
                   std::string_view(query.design).substr(3) != *app.design_system) {
            return false;
        }
    }
    if (words.empty()) return true;
    // The spaces keep a word from matching across the end of one text and the start of the next.
    // Words may match in different texts and inside longer words: "art" finds "Party".
    const std::string haystack = lower_text(app.title + " " + app.prompt + " " + app.owner_name);
    return std::ranges::all_of(
        words, [&](const std::string& word) { return haystack.find(word) != std::string::npos; });
}

}  // namespace

std::expected<std::vector<PublicApp>, std::string> fetch_all_public_apps(ApiClient& client) {
    auto answer = client.send(bearer_get("/v1/public/apps", kMaxPublicListBytes + 1));
    if (!answer) return std::unexpected(client.mark_unauthorized(answer.error()));
    return read_answer(*answer, [](const Json& value) { return read_list(value, public_app_from_json); });
}

std::string public_apps_target(const PublicQuery& query) {
    // The limit is always sent, which lets each later member start with "&": the words "red fox"
    // in category "games" with no limit set give
    // "/v1/public/apps?limit=100&q=red+fox&category=games".
    std::string target = fmt::format("/v1/public/apps?limit={}", public_page_size(query));
    auto add = [&target](std::string_view key, std::string_view value) {
        if (!value.empty()) target += fmt::format("&{}={}", key, form_value(value));
    };
    add("cursor", query.cursor.value_or(std::string()));
    add("q", query.q);
    add("category", query.category);
    add("design", query.design);
    add("owner", query.owner);
    add("sort", query.sort);
    if (query.hide_mine) target += "&hide_mine=true";
    return target;
}

bool public_app_before(const PublicApp& a, const PublicApp& b, std::string_view sort) {
    // The first rule that tells the two apart decides; each answers -1 (a first), 1 (b first) or 0.
    auto higher = [](auto x, auto y) { return x > y ? -1 : (x < y ? 1 : 0); };
    // `strong_order` gives even a NaN a fixed place. With plain < and > a NaN would tie with every
    // rating, and the sort would lose the consistent order it requires.
    auto rating = [&] {
        const auto order = std::strong_order(a.rating, b.rating);
        return order > 0 ? -1 : (order < 0 ? 1 : 0);
    };
    int decided = 0;
    if (sort == "name") {
        const std::string x = lower_text(a.title), y = lower_text(b.title);
        decided = x < y ? -1 : (y < x ? 1 : 0);
    } else if (sort == "rating") {
        decided = rating();
        // Of two apps rated 4.5, the one with 12 ratings comes before the one with 10; the update
        // time counts only when these are equal too.
        if (decided == 0) decided = higher(a.ratings, b.ratings);
        if (decided == 0) decided = higher(a.updated, b.updated);
    } else if (sort == "ratings") {
        decided = higher(a.ratings, b.ratings);
        if (decided == 0) decided = rating();
    } else {
        decided = higher(a.updated, b.updated);
    }
    if (decided != 0) return decided < 0;
    // Owner and id settle what the sort leaves tied, so two different apps never compare as equal.
    if (a.owner != b.owner) return a.owner < b.owner;
    return a.id < b.id;
}

PublicPage page_public_apps(std::vector<PublicApp> apps, const PublicQuery& query) {
    PublicPage page;
    // The counts and designs are taken before `erase_if` shrinks the list; after it, `hide_mine`
    // would bring `mine` to 0.
    page.all = apps.size();
    for (const PublicApp& app : apps) {
        if (app.mine) ++page.mine;
        if (app.design_system) page.designs.push_back(*app.design_system);
    }
    std::ranges::sort(page.designs);
    page.designs.erase(std::unique(page.designs.begin(), page.designs.end()), page.designs.end());

    std::vector<std::string> words = split_white(query.q);
    for (std::string& word : words) word = lower_text(word);
    std::erase_if(apps, [&](const PublicApp& app) { return !keeps(app, query, words); });
    // Counted between the filter and the cut, so it covers all pages of the query and not just
    // this one.
    page.total = apps.size();
    // `fetch_public_apps` fetches and sorts the list anew for each page, so the order must come
    // out the same each time, or apps would repeat or go missing between pages.
    std::ranges::stable_sort(
        apps, [&](const PublicApp& a, const PublicApp& b) { return public_app_before(a, b, query.sort); });

    const std::uint64_t start = cursor_start(query.cursor);
    // A cursor at or past the end gives an empty page without `next`, and the iterators below stay
    // in range.
    if (start < apps.size()) {
        const std::size_t end = std::min<std::uint64_t>(apps.size(), start + public_page_size(query));
        page.apps.assign(std::make_move_iterator(apps.begin() + static_cast<std::ptrdiff_t>(start)),
                         std::make_move_iterator(apps.begin() + static_cast<std::ptrdiff_t>(end)));
    }
    const std::uint64_t reached = start + page.apps.size();
    // With 250 matching apps and pages of 100, cursor "100" reaches 200 and gives `next` "200";
    // cursor "200" reaches 250, the total, and gives none.
    if (!page.apps.empty() && reached < page.total) page.next = std::to_string(reached);
    return page;
}

std::expected<PublicPage, std::string> fetch_public_apps(ApiClient& client, const PublicQuery& query) {
    if (!client.public_pages) {
        auto all = fetch_all_public_apps(client);
        if (!all) return std::unexpected(std::move(all.error()));
        return page_public_apps(std::move(*all), query);
    }
    auto answer = client.send(bearer_get(public_apps_target(query), kMaxPublicListBytes + 1));
    if (!answer) return std::unexpected(client.mark_unauthorized(answer.error()));
    return read_answer(*answer, public_page_from_json);
}

std::expected<std::optional<CachedApp>, std::string> get_public_app(ApiClient& client, std::string_view owner,
                                                                    std::int64_t id) {
    auto path = app_path(owner, id);
    if (!path) return std::unexpected(std::move(path.error()));
    auto answer = client.send(bearer_get(std::move(*path), kMaxPublicPageBytes + 1));
    if (!answer) {
        // Tested before `mark_unauthorized`, because here 404 is an answer and not a failure: the
        // caller gets a value that holds no app. A failure without a status never equals 404 and
        // goes on as an error.
        if (answer.error().status == 404) return std::nullopt;
        return std::unexpected(client.mark_unauthorized(answer.error()));
    }
    auto app = read_answer(*answer, cached_app_from_json);
    if (!app) return std::unexpected(std::move(app.error()));
    return std::optional<CachedApp>(std::move(*app));
}

std::expected<std::optional<PublicApp>, std::string> get_public_app_info(ApiClient& client,
                                                                         std::string_view owner,
                                                                         std::int64_t id) {
    // Without server paging, one app's record costs a fetch of the whole list, and the owner is
    // only compared, never put into a path.
    if (!client.public_pages) {
        auto all = fetch_all_public_apps(client);
        if (!all) return std::unexpected(std::move(all.error()));
        for (PublicApp& app : *all)
            if (app.owner == owner && app.id == id) return std::optional<PublicApp>(std::move(app));
        return std::nullopt;
    }
    auto path = app_path(owner, id, "/info");
    if (!path) return std::unexpected(std::move(path.error()));
    auto answer = client.send(bearer_get(std::move(*path), kMaxRecordBytes + 1));
    if (!answer) {
        if (answer.error().status == 404) return std::nullopt;
        return std::unexpected(client.mark_unauthorized(answer.error()));
    }
    auto app = read_answer(*answer, public_app_from_json);
    if (!app) return std::unexpected(std::move(app.error()));
    return std::optional<PublicApp>(std::move(*app));
}

// The client and owner are taken by value because the coroutine outlives the call that makes it: a
// reference could dangle by the time it resumes.
asio::awaitable<std::expected<std::optional<std::string>, std::string>> get_public_app_thumb(
    std::shared_ptr<ApiClient> client, std::string owner, std::int64_t id) {
    auto path = app_path(owner, id, "/thumb");
    if (!path) co_return std::unexpected(std::move(path.error()));
    auto answer = co_await client->send_awaiting(bearer_get(std::move(*path), kMaxThumbAnswerBytes + 1));
    if (!answer) {
        if (answer.error().status == 404) co_return std::nullopt;
        co_return std::unexpected(client->mark_unauthorized(answer.error()));
    }
    // A cut body is refused whole, as part of a picture's text would be of no use.
    if (answer->cut)
        co_return std::unexpected(std::string("The server's answer is too large; it was not read."));
    co_return std::optional<std::string>(utf8_lossy(answer->body));
}

std::expected<std::optional<PublicApp>, std::string> ApiClient::public_app_info(const std::string& owner,
                                                                                std::int64_t number) {
    return get_public_app_info(*this, owner, number);
}

}  // namespace brelin::api
