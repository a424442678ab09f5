/*
 * Turns the server's JSON for inbox entries and sites into typed records, and sends the inbox,
 * mail and site requests. The record readers nest: a site answer reads its pages, and a page reads
 * its space. The request functions fill a Call, hand it to ApiClient::send and let the client turn
 * a failure into text, so callers get either a result or a message. Nothing is kept here between
 * calls; the one shared object is the ApiClient passed in.
 */
#include "core/api/inbox_calls.hpp"

#include <nlohmann/json.hpp>

#include "base/unicode.hpp"
#include "core/api/record_reader.hpp"
#include "core/api/shared_calls.hpp"
#include "core/api/window_records.hpp"

namespace brelin::api {
namespace {

// The body is serialized at once, so `body` may be a temporary. max_body keeps its default here;
// callers that read a record from the answer set it afterwards.
Call json_call(std::string method, std::string path, const Json& body) {
    Call call;
    call.method = std::move(method);
    call.path = std::move(path);
    call.bearer = true;
    call.json_body = to_json_text(body);
    return call;
}

// For calls whose answer carries nothing the caller needs: once send succeeds the body is ignored,
// so even one that isn't JSON counts as success.
std::expected<void, std::string> send_unread(ApiClient& client, Call call) {
    auto answer = client.send(call);
    if (!answer) return std::unexpected(client.api_error_body(answer.error()));
    return {};
}

std::expected<SiteSpace, std::string> site_space_from_json(const Json& value) {
    // The number in each read is a position in this key list: 0 is owner, 1 is uid. Both are
    // texts, so swapping the keys without swapping the reads would still compile and fill the
    // wrong fields.
    RecordReader r(value, "SiteSpace", {"owner", "uid"});
    SiteSpace space;
    r.required(0, space.owner, read_text);
    r.required(1, space.uid, read_text);
    return r.finish(std::move(space));
}

// Fills `item` in place and returns the error text, or none on success. The single reads aren't
// checked one by one; error_text() answers for them at the end, so use `item` only when none comes
// back. `positional` goes straight to the reader: true for an entry that stands alone, false for
// one whose keys were part of a larger object.
std::optional<std::string> read_inbox_item_into(const Json& value, InboxItem& item, bool positional) {
    RecordReader r(value, "InboxItem",
                   {"id", "from_name", "from_email", "title", "prompt", "note", "sent_at", "thumb", "gun"},
                   positional);
    r.required(0, item.id, read_i64);
    r.required(1, item.from_name, read_text);
    r.required(2, item.from_email, read_text);
    r.required(3, item.title, read_text);
    r.required(4, item.prompt, read_text);
    r.defaulted(5, item.note, read_text);
    r.required(6, item.sent_at, read_i64);
    r.optional_or_none(7, item.thumb, read_text);
    r.optional_or_none(8, item.gun, read_text);
    return r.error_text();
}

}  // namespace

std::expected<InboxItem, std::string> inbox_item_from_json(const Json& value) {
    InboxItem item;
    if (auto error = read_inbox_item_into(value, item, true)) return std::unexpected(std::move(*error));
    return item;
}

std::expected<InboxApp, std::string> inbox_app_from_json(const Json& value) {
    // The split below works by key name, so anything but an object is refused first, an array
    // included.
    if (!value.is_object()) return std::unexpected(invalid_type(value, "struct InboxApp"));
    // Its own keys by name; every other key belongs to the inbox entry.
    Json rest = value;
    // Both values leave the copy before the entry is read, so the entry reader sees just the
    // remaining keys. Each is moved out before its erase, because erasing destroys the element and
    // invalidates the iterator.
    std::optional<Json> html;
    std::optional<Json> windows;
    if (auto it = rest.find("html"); it != rest.end()) {
        html = std::move(*it);
        rest.erase(it);
    }
    if (auto it = rest.find("windows"); it != rest.end()) {
        windows = std::move(*it);
        rest.erase(it);
    }
    InboxApp app;
    // The order of the checks decides which error is reported: a bad entry field comes before a
    // missing html, and html before windows.
    if (auto error = read_inbox_item_into(rest, app.item, false)) return std::unexpected(std::move(*error));
    if (!html) return std::unexpected(missing_field("html"));
    auto text = read_text(*html);
    if (!text) return std::unexpected(std::move(text.error()));
    app.html = std::move(*text);
    // An absent or null "windows" leaves app.windows as default-constructed; any other value must
    // parse, or the whole record fails.
    if (windows && !windows->is_null()) {
        auto read = windows_from_json(*windows);
        if (!read) return std::unexpected(std::move(read.error()));
        app.windows = std::move(*read);
    }
    return app;
}

std::expected<SitePage, std::string> site_page_from_json(const Json& value) {
    RecordReader r(value, "SitePage", {"slug", "title", "published_at", "url", "gun"});
    SitePage page;
    r.required(0, page.slug, read_text);
    r.required(1, page.title, read_text);
    r.required(2, page.published_at, read_i64);
    r.optional_or_none(3, page.url, read_text);
    // The nested space goes through its own record reader, so a space has to pass the same field
    // rules wherever it is read.
    r.optional_or_none(4, page.gun, site_space_from_json);
    return r.finish(std::move(page));
}

std::expected<SiteInfo, std::string> site_info_from_json(const Json& value) {
    RecordReader r(value, "SiteInfo", {"handle", "site", "pages", "handle_suggestion"});
    SiteInfo info;
    r.optional_or_none(0, info.handle, read_text);
    r.required(1, info.site, read_text);
    r.required(2, info.pages, [](const Json& v) { return read_list(v, site_page_from_json); });
    r.optional_or_none(3, info.handle_suggestion, read_text);
    return r.finish(std::move(info));
}

std::expected<void, std::string> delete_inbox_item(ApiClient& client, std::int64_t id) {
    Call call;
    call.method = "DELETE";
    call.path = "/v1/inbox/" + std::to_string(id);
    call.bearer = true;
    auto answer = client.send(call);
    // Treating 404 as success makes a repeated delete harmless: the second one ends like the
    // first. The status is looked at only after a failed send, since error() may be used only
    // then.
    if (!answer && answer.error().status != 404)
        return std::unexpected(client.mark_unauthorized(answer.error()));
    return {};
}

std::expected<void, std::string> post_inbox_send(ApiClient& client, std::string_view to, std::int64_t app,
                                                 std::string_view note,
                                                 const std::optional<std::string>& gun) {
    // "gun" is sent as an explicit null instead of being left out. Both branches are wrapped in
    // Json because the conditional needs one common type.
    Json body = {{"to", to}, {"app", app}, {"note", note}, {"gun", gun ? Json(*gun) : Json(nullptr)}};
    return send_unread(client, json_call("POST", "/v1/inbox/send", body));
}

std::expected<void, std::string> post_mail_send(ApiClient& client, const std::vector<std::string>& to,
                                                std::string_view subject, std::string_view body) {
    return send_unread(
        client, json_call("POST", "/v1/mail/send", Json{{"to", to}, {"subject", subject}, {"body", body}}));
}

std::expected<SiteInfo, std::string> get_site_me(ApiClient& client) {
    auto answer = client.send(bearer_get("/v1/site/me", kMaxRecordBytes));
    if (!answer) return std::unexpected(client.api_error_body(answer.error()));
    return read_answer(*answer, site_info_from_json);
}

// The server may settle on a different handle from the one asked for, so callers should keep the
// returned text, not their own argument.
std::expected<std::string, std::string> put_site_handle(ApiClient& client, std::string_view handle) {
    Call call = json_call("PUT", "/v1/site/handle", Json{{"handle", handle}});
    call.max_body = kMaxRecordBytes;
    auto answer = client.send(call);
    if (!answer) return std::unexpected(client.api_error_body(answer.error()));
    auto value = answer_json(*answer);
    if (!value) return std::unexpected(std::move(value.error()));
    // For a request with "ann", the answer {"handle": "ann-2"} gives "ann-2", while {} or
    // {"handle": 5} gives "ann". An answer that answer_json can't read has already failed above.
    if (value->is_object()) {
        auto it = value->find("handle");
        if (it != value->end() && it->is_string()) return it->get<std::string>();
    }
    return std::string(handle);
}

// Three outcomes to keep apart: an error text, none when the server has no such call, and a list.
// An empty list means the server lacks nothing, which is not the same as none.
std::expected<std::optional<std::vector<std::string>>, std::string> site_files_missing(
    ApiClient& client, const std::vector<std::string>& names) {
    Call call = json_call("POST", "/v1/site/files/missing", Json{{"files", names}});
    call.max_body = kMaxRecordBytes;
    auto answer = client.send(call);
    if (!answer) {
        if (answer.error().status == 404 || answer.error().status == 405) return std::nullopt;
        return std::unexpected(client.api_error_body(answer.error()));
    }
    auto missing =
        read_answer(*answer, [](const Json& v) -> std::expected<std::vector<std::string>, std::string> {
            RecordReader r(v, "MissingFiles", {"missing"}, false);
            std::vector<std::string> lacking;
            r.required(0, lacking, [](const Json& list) { return read_list(list, read_text); });
            return r.finish(std::move(lacking));
        });
    if (!missing) return std::unexpected(std::move(missing.error()));
    return std::optional(std::move(*missing));
}

std::expected<void, std::string> put_site_file(ApiClient& client, std::string_view name, std::string bytes) {
    // Encoding comes first, so a refused name returns its error with no request made. The name is
    // used as given, without the trimming that delete_site_app applies to a slug.
    auto segment = address_segment(name);
    if (!segment) return std::unexpected(std::move(segment.error()));
    Call call;
    call.method = "PUT";
    call.path = "/v1/site/files/" + *segment;
    call.bearer = true;
    // The bytes travel as the raw body, not as JSON. They are moved, not copied, which is why
    // `bytes` is taken by value.
    call.raw_body = std::move(bytes);
    call.content_type = "application/octet-stream";
    auto answer = client.send(call);
    if (!answer) return std::unexpected(client.api_error_body(answer.error()));
    return {};
}

std::expected<void, std::string> delete_site_app(ApiClient& client, std::string_view slug, bool delete_data) {
    auto segment = address_segment(trim_white(slug));
    if (!segment) return std::unexpected(std::move(segment.error()));
    Call call;
    call.method = "DELETE";
    // The query is added after the slug is encoded, so it stays a query and not part of the
    // segment: " notes " with delete_data gives "/v1/site/apps/notes?data=delete".
    call.path = "/v1/site/apps/" + *segment + (delete_data ? "?data=delete" : "");
    call.bearer = true;
    return send_unread(client, std::move(call));
}

}  // namespace brelin::api
