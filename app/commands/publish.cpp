// The publish dialog's commands (tasks; their server calls and picture loads block the pool): what the
// dialog shows before a page goes up, a chosen picture's thumbnail, the preview of the page as a visitor
// sees it, publishing the app on screen as a page of the person's site, choosing the site's name and taking
// a page down. A page links back to its app through the library keys of app/account/site.hpp.
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <variant>

#include "app/account/site.hpp"
#include "app/commands/guarded_args.hpp"
#include "app/commands/registrars.hpp"
#include "app/commands/site_answers.hpp"
#include "app/publishing/publish_pictures.hpp"
#include "app/state/state.hpp"
#include "app/tools/exec/fs.hpp"
#include "app/tools/sysop/paths.hpp"
#include "base/try.hpp"
#include "base/unicode.hpp"
#include "core/api/site_publish.hpp"
#include "core/appfile.hpp"
#include "core/publishing/picture_keys.hpp"
#include "core/publishing/picture_metadata.hpp"
#include "core/publishing/publish_status.hpp"
#include "core/publishing/shown.hpp"
#include "core/shared/declaration.hpp"
#include "core/text/ascii_case.hpp"
#include "store/store.hpp"

namespace brelin {
namespace {

// Ends a command when the task still points at an app whose row has left the library. Other store
// failures keep their own text.
constexpr std::string_view kAppGoneText = "That app is no longer in the library.";
// Caps the listing of stored images before unsuitable ones are dropped. An image beyond the cap is
// not matched by file name, but a page that names it by id still gets it.
constexpr std::size_t kMaxStoredPictures = 500;
// Both limits are bytes: 50 * 1024 * 1024 here and 5 * 1024 * 1024 below. In this file they just
// fill the `limit` answer; no picture is measured against them here.
constexpr std::uint64_t kKeptLimit = 52428800;
constexpr std::uint64_t kInlineLimit = 5242880;

std::expected<CachedApp, std::string> library_app(Store& store, std::int64_t id) {
    auto app = store.get(id);
    if (!app)
        return std::unexpected(app.error().is_no_rows() ? std::string(kAppGoneText) : app.error().text());
    // Moved out because the result type differs from the local one, so returning the plain value
    // would copy the whole app, page text included.
    return std::move(*app);
}

// One picture the dialog lists.
struct PictureChoice {
    // Identifies the picture in duplicate checks and goes to the dialog, which names its choice by
    // sending such keys back in `pictures`.
    std::string key;
    publish::PictureSource source;
    // Empty when the size is unknown, as for a web picture or a folder file that could not be
    // measured; the dialog then gets null.
    std::optional<std::int64_t> size;
    // False just for the fallback list that find_pictures builds when it recognised no picture.
    bool checked = true;
};

PictureChoice stored_choice(const VFile& file, bool checked) {
    publish::PictureSource source = publish::stored_picture_source(file);
    // Built before the source is moved into the result; swapped around, the key would be made from
    // a moved-from source.
    std::string key = publish::picture_key(source);
    return PictureChoice{std::move(key), std::move(source), file.size, checked};
}

// Makes the key from an id alone, so a duplicate is noticed before the file's row is read. This
// relies on picture_key giving the same text for a bare id as for the full source that
// stored_choice uses.
std::string stored_key(std::int64_t id) {
    publish::PictureSource source;
    source.id = id;
    return publish::picture_key(source);
}

// A folder file's size on disk, when the folder and path name a regular file (no link followed).
std::optional<std::int64_t> folder_file_size(const std::vector<Folder>& folders, const std::string& folder,
                                             const std::string& path) {
    // Each failure from here on means an unknown size, not an error: the picture stays in the list
    // and shows null.
    auto resolved = folder_relative_path(folders, folder, path);
    if (!resolved) return std::nullopt;
    std::error_code error;
    // symlink_status describes the link itself, so a link to a picture is not a regular file here
    // and gets no size. The error_code forms keep these calls from throwing.
    const auto status = std::filesystem::symlink_status(resolved->path, error);
    if (error || !std::filesystem::is_regular_file(status)) return std::nullopt;
    // The file can vanish or become unreadable after the status check, so this call has its own
    // error test.
    const auto size = std::filesystem::file_size(resolved->path, error);
    if (error) return std::nullopt;
    return static_cast<std::int64_t>(size);
}

OrderedJson picture_entry(const PictureChoice& choice) {
    OrderedJson out = OrderedJson::object();
    out["key"] = choice.key;
    // There is no default branch: a new kind needs its case here, or its entry would reach the
    // dialog without `kind`.
    switch (choice.source.kind) {
        case publish::PictureKind::File:
            out["kind"] = "file";
            break;
        case publish::PictureKind::Folder:
            out["kind"] = "folder";
            break;
        case publish::PictureKind::Web:
            out["kind"] = "web";
            break;
    }
    out["name"] = publish::picture_display_name(choice.source);
    out["size"] = choice.size ? OrderedJson(*choice.size) : OrderedJson(nullptr);
    out["checked"] = choice.checked;
    return out;
}

struct SiteStatus {
    api::SiteInfo site;
    // Decides whether shown folder and web pictures are offered, and which limit the dialog is
    // told.
    bool kept = false;
};

std::expected<SiteStatus, std::string> site_status_lookup(api::ApiClient& client) {
    // A failure here ends the lookup, unlike a failure of the probe below, which only turns `kept`
    // off.
    auto site = TRY(api::get_site_me(client));
    // The empty question only asks whether the server keeps page files; its failure means it does not.
    auto probe = api::site_files_missing(client, {});
    // Two layers are tested: the call must have succeeded, and its answer must hold a value. An
    // answer without one counts as a server that keeps no page files.
    return SiteStatus{std::move(site), probe.has_value() && probe->has_value()};
}

// The pictures the page names, the stored pictures it names by file name and what it showed, in that order,
// each once; `left_out` counts shown folder and web pictures a server without page files cannot carry.
struct FoundPictures {
    std::vector<PictureChoice> choices;
    std::int64_t left_out = 0;
    // True when nothing was recognised and `choices` is instead the stock of stored pictures,
    // unchecked, for the person to pick from.
    bool choose = false;
};

// Gathers candidates from the surest hint to the weakest: ids in the page, file names in the page,
// then the record of what the page showed. Sizes are corrected after that, and the stock is
// offered if the list is still empty. Only a failed file listing makes it fail; a single picture
// that cannot be used is skipped or keeps the size it has.
std::expected<FoundPictures, std::string> find_pictures(AppState& state, PictureCache& cache,
                                                        std::int64_t app_id, const std::string& page,
                                                        bool kept) {
    Store& store = *state.store;
    FoundPictures found;
    // Compares keys, so a picture found by id, by name and in the shown record is listed once, at
    // the place where it was found first.
    auto listed_already = [&found](std::string_view key) {
        for (const PictureChoice& c : found.choices)
            if (c.key == key) return true;
        return false;
    };
    auto add_stored = [&](std::int64_t id) {
        if (listed_already(stored_key(id))) return;
        // An id whose file is gone, or whose file is not a publishable picture, is passed over
        // without an error.
        std::optional<VFile> file = store.vfile_get(id);
        if (file && publish::is_publishable_picture_file(*file))
            found.choices.push_back(stored_choice(*file, true));
    };
    for (std::int64_t id : publish::named_file_ids(page)) add_stored(id);

    // A page that does not read stored files skips both the name matching and the fallback at the
    // end, so its list may stay empty.
    const bool reads_files = publish::reads_stored_files(page);
    std::vector<VFile> stock;
    if (reads_files) {
        auto listed = store.vfile_list("", "image/", "", static_cast<std::int64_t>(kMaxStoredPictures));
        if (!listed) return std::unexpected(listed.error().text());
        // The type filter of the listing lets through images that cannot be published, so the
        // stock is narrowed here, before the names are gathered from it.
        for (VFile& file : *listed)
            if (publish::is_publishable_picture_file(file)) stock.push_back(std::move(file));
        std::vector<std::string> names;
        for (const VFile& file : stock) names.push_back(file.name);
        // The flags come back in the order of `names`, so named[i] speaks of stock[i]. Both lists
        // must keep the same length and order.
        const std::vector<bool> named = publish::names_in_page(page, names);
        for (std::size_t i = 0; i < stock.size(); ++i)
            if (named[i] && !listed_already(stored_key(stock[i].id)))
                found.choices.push_back(stored_choice(stock[i], true));
    }

    const publish::ShownRecord record =
        publish::read_shown_record(store.meta_get(publish::shown_key(app_id)));
    const std::vector<Folder> folders = store.folders();
    for (const publish::Shown& shown : publish::shown_for_page(record, page)) {
        if (const auto* file = std::get_if<publish::ShownFile>(&shown)) {
            // Handled before the `kept` test because a stored picture can also be carried inside
            // the page.
            add_stored(file->id);
            continue;
        }
        // For example, a record of two stored pictures, one folder picture and one web picture on
        // a server without page files offers the two stored ones and leaves `left_out` at 2.
        if (!kept) {
            ++found.left_out;
            continue;
        }
        PictureChoice choice;
        if (const auto* folder = std::get_if<publish::ShownFolder>(&shown)) {
            choice.source.kind = publish::PictureKind::Folder;
            choice.source.folder = folder->folder;
            choice.source.path = folder->path;
            choice.size = folder_file_size(folders, folder->folder, folder->path);
        } else {
            // The size stays empty, since the picture is not fetched for the listing.
            choice.source.kind = publish::PictureKind::Web;
            choice.source.url = std::get<publish::ShownWeb>(shown).url;
        }
        // Made once the kind and its fields are set, as the key is derived from them.
        choice.key = publish::picture_key(choice.source);
        if (!listed_already(choice.key)) found.choices.push_back(std::move(choice));
    }

    // A stored HEIC picture travels as JPEG: its size is the converted one when the conversion works. The
    // conversion is cached for the thumbnail, the preview and the publishing that follow.
    const PictureLoadOptions options = picture_load_options(state, cache);
    // Runs before the fallback below adds the stock, which could otherwise mean converting
    // hundreds of pictures nobody chose. HEIC files offered there therefore show their stored
    // size.
    for (PictureChoice& choice : found.choices) {
        if (choice.source.kind != publish::PictureKind::File ||
            !publish::is_heic_file(choice.source.name, choice.source.mime))
            continue;
        // When the conversion fails, the picture stays listed with its stored size.
        if (auto jpeg = load_picture(state, choice.source, options))
            choice.size = static_cast<std::int64_t>(jpeg->bytes->size());
    }

    // Nothing was recognised although the page reads stored files, for instance when it builds
    // their names while running. The whole stock is offered unchecked, so nothing goes up without
    // a choice.
    if (found.choices.empty() && reads_files) {
        for (const VFile& file : stock) found.choices.push_back(stored_choice(file, false));
        found.choose = true;
    }
    return found;
}

// `pictures` when the call gave it, even empty; else the stored files of `files`.
std::vector<std::string> chosen_keys(const CommandCall& call, const std::vector<std::string>& keys,
                                     const std::vector<std::int64_t>& file_ids) {
    std::optional<std::vector<std::string>> given;
    // The parsed list is empty both when `pictures` is missing and when it is given as [], so the
    // raw argument has to tell them apart. With `files` [7], a missing `pictures` chooses stored
    // picture 7, while [] chooses none.
    if (!call.raw("pictures").is_null()) given = keys;
    return publish::chosen_picture_keys(given, file_ids);
}

CommandResult publish_status(const CommandCall& call, PictureCache& cache) {
    auto args = TRY(read_authorized(call, call.u64("task")));
    AppState& state = call.app();
    auto app_id = TRY(current_app_id_now(state, std::get<0>(args)));
    auto app = TRY(library_app(*state.store, app_id));
    auto client = TRY(publish_client(state));
    // Says only that the client has a relay; whether this app shares data is told by `shared`.
    const bool gun = client->gun_relay.has_value();
    auto status = TRY(site_status_lookup(*client));
    auto found = TRY(find_pictures(state, cache, app_id, app.html, status.kept));

    OrderedJson out = OrderedJson::object();
    out["handle"] = text_or_null(status.site.handle);
    out["suggested"] = publish::suggested_slug(app.title);
    out["handle_suggestion"] = text_or_null(status.site.handle_suggestion);
    out["title"] = app.title;
    OrderedJson pages = OrderedJson::array();
    for (const api::SitePage& page : status.site.pages) pages.push_back(site_page_json(page));
    out["pages"] = std::move(pages);
    out["site"] = status.site.site;
    OrderedJson pictures = OrderedJson::array();
    for (const PictureChoice& choice : found.choices) pictures.push_back(picture_entry(choice));
    out["pictures"] = std::move(pictures);
    out["choose"] = found.choose;
    out["left_out"] = found.left_out;
    out["kept"] = status.kept;
    out["limit"] = status.kept ? kKeptLimit : kInlineLimit;
    // The variable can bear the namespace's name because C++ ignores variables when it looks up a
    // name before "::". An app without a readable declaration answers null.
    auto shared = shared::parse(app.html);
    out["shared"] = shared ? std::move(*shared) : OrderedJson(nullptr);
    out["gun"] = gun;
    return out;
}

// Does what can fail on this side first, such as loading the pictures and getting the uid, then
// sends the page, and writes the library's record last. A failure at any earlier step leaves the
// record as it was.
CommandResult publish_current_app(const CommandCall& call, PictureCache& cache) {
    auto args = TRY(read_authorized(call, call.u64("task"), call.text("slug"), call.optional_text("title"),
                                    call.optional_texts("pictures"), call.optional_i64s("files"),
                                    call.optional_text("gunOwner")));
    auto& [task, slug, title, picture_keys, file_ids, gun_owner] = args;
    AppState& state = call.app();
    Store& store = *state.store;
    auto app_id = TRY(current_app_id_now(state, task));
    auto app = library_app(store, app_id);
    if (!app) return std::unexpected(std::move(app.error()));
    auto client = TRY(publish_client(state));

    auto loaded = load_chosen_pictures(state, chosen_keys(call, picture_keys, file_ids),
                                       picture_load_options(state, cache));
    if (!loaded) return std::unexpected(std::move(loaded.error()));

    // Needed even without a shared space, since the answer returns it as `app`.
    auto uid = TRY(app_shared_uid(store, app_id));
    const auto declared = shared::parse(app->html);
    const bool shares = declared && declared->is_object() && declared->contains("collections");
    // All three must hold: the caller named an owner, the app declares collections and the client
    // has a relay. If one is missing, the page is still published, without a space, and `gun`
    // answers false.
    const bool with_space = gun_owner && shares && client->gun_relay.has_value();

    api::PublishRequest request;
    request.app_title = app->title;
    request.app_file = app->html;
    request.slug = slug;
    request.title = title;
    if (with_space) {
        request.gun_owner = *gun_owner;
        request.gun_uid = uid;
    }
    auto page = api::publish_site_app(*client, request, api::publish_pictures_of(std::move(*loaded)));
    if (!page) return std::unexpected(std::move(page.error()));

    // The page is up: the library's record of it is kept as well as it can be, never failing the command.
    // Every key names the page as the server answered it, so the page list and unpublishing find them
    // even when the server spells the name otherwise than it was typed.
    store.meta_set(published_meta_key(page->slug), std::to_string(app_id));
    store.meta_set(published_app_key(app_id), page->slug);
    // The entry must follow the latest publishing: without the delete, a page republished without
    // a space would keep the owner and uid of an earlier one.
    if (with_space)
        store.meta_set(published_gun_key(page->slug), *gun_owner + "/" + uid);
    else
        store.meta_delete(published_gun_key(page->slug));

    OrderedJson out = OrderedJson::object();
    out["slug"] = page->slug;
    out["title"] = page->title;
    out["published_at"] = page->published_at;
    out["url"] = text_or_null(page->url);
    out["app"] = uid;
    out["gun"] = with_space;
    return out;
}

// The page's pictures as the preview frame answers them, each description with its bytes in `data`: the
// cleaned pictures of a site that keeps page files, or the stored pictures carried in the page.
struct PreviewPictures {
    OrderedJson files = OrderedJson::array();
    OrderedJson folders = OrderedJson::array();
    OrderedJson fetched = OrderedJson::array();
};

std::expected<PreviewPictures, std::string> kept_preview(const std::vector<publish::LoadedPicture>& loaded,
                                                         const std::string& page) {
    // The same check that refuses unsuitable pictures also prepares the cleaned bytes, so a
    // refused picture ends the preview with its message.
    auto prepared = TRY(publish::check_publish_pictures(loaded));
    // Only the page's limits are wanted here; the page itself goes out with the publishing.
    TRY(publish::embed_page_files(page, publish::page_files_of(prepared)));
    std::map<std::string, std::string, std::less<>> data;  // by digest, each blob written once
    for (const publish::PreparedBlob& blob : prepared.blobs)
        data.emplace(blob.sha256, base64_text(blob.bytes));
    // A digest without a blob gives empty `data` rather than an error, so the description still
    // reaches the frame.
    auto data_of = [&data](const std::string& sha256) {
        auto found = data.find(sha256);
        return found == data.end() ? std::string() : found->second;
    };
    PreviewPictures out;
    // Pictures with equal content share a digest and so the same `data`, yet each keeps its own
    // entry, as the page looks for them by id, folder path or address.
    for (const publish::PageFile& f : prepared.files)
        out.files.push_back(OrderedJson{{"id", f.id},
                                        {"name", f.name},
                                        {"mime", f.mime},
                                        {"size", f.size},
                                        {"created_at", f.created_at},
                                        {"sha256", f.sha256},
                                        {"data", data_of(f.sha256)}});
    for (const publish::PageFolderFile& f : prepared.folders)
        out.folders.push_back(OrderedJson{{"folder", f.folder},
                                          {"path", f.path},
                                          {"mime", f.mime},
                                          {"size", f.size},
                                          {"modified", f.modified},
                                          {"sha256", f.sha256},
                                          {"data", data_of(f.sha256)}});
    for (const publish::PageFetched& f : prepared.fetched)
        out.fetched.push_back(OrderedJson{{"url", f.url},
                                          {"mime", f.mime},
                                          {"size", f.size},
                                          {"sha256", f.sha256},
                                          {"data", data_of(f.sha256)}});
    return out;
}

// Fills `files` alone, without digests; `folders` and `fetched` stay empty arrays, so the frame
// gets the same shape from both kinds of preview.
std::expected<PreviewPictures, std::string> inline_preview(const std::vector<publish::LoadedPicture>& loaded,
                                                           const std::string& page) {
    auto inlined = TRY(publish::inline_stored_picture(loaded));
    TRY(publish::check_page_pictures(page, inlined));
    PreviewPictures out;
    for (const publish::PageInlineFile& f : inlined)
        out.files.push_back(OrderedJson{{"id", f.id},
                                        {"name", f.name},
                                        {"mime", f.mime},
                                        {"size", f.bytes.size()},
                                        {"created_at", f.created_at},
                                        {"data", base64_text(f.bytes)}});
    return out;
}

CommandResult publish_preview(const CommandCall& call, PictureCache& cache) {
    auto args = TRY(read_authorized(call, call.u64("task"), call.optional_texts("pictures"),
                                    call.optional_i64s("files"), call.optional_boolean("kept")));
    auto& [task, picture_keys, file_ids, kept] = args;
    AppState& state = call.app();
    auto app_id = TRY(current_app_id_now(state, task));
    auto app = TRY(library_app(*state.store, app_id));
    auto loaded = load_chosen_pictures(state, chosen_keys(call, picture_keys, file_ids),
                                       picture_load_options(state, cache));
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    // The preview shows and checks the page part of the app file, whereas publishing hands over
    // the whole file.
    const std::string page = parse_app_file(app.html).page;
    // The caller says whether the site keeps page files, as publish_status answered it; the server
    // is not asked again. Without the argument the pictures are treated as carried in the page.
    auto pictures = TRY(kept.value_or(false) ? kept_preview(*loaded, page) : inline_preview(*loaded, page));

    OrderedJson out = OrderedJson::object();
    // Registered after the last step that can fail, so a refused preview leaves no registered page
    // behind.
    out["id"] = state.widget_pages.register_preview_page(page);
    out["files"] = std::move(pictures.files);
    out["folders"] = std::move(pictures.folders);
    out["fetched"] = std::move(pictures.fetched);
    return out;
}

// The dialog's thumbnail of one chosen picture, as loaded (not cleaned): it is shown in the host page only.
CommandResult publish_picture_preview(const CommandCall& call, PictureCache& cache) {
    auto args = TRY(read_authorized(call, call.text("key")));
    AppState& state = call.app();
    auto source = TRY(parse_picture_key(*state.store, std::get<0>(args)));
    auto picture = load_picture(state, source, picture_load_options(state, cache));
    if (!picture) return std::unexpected(std::move(picture.error()));
    const std::string& bytes = *picture->bytes;
    // Tested before the base64 text is built, which is a third longer than the bytes. A picture of
    // exactly the limit passes.
    if (bytes.size() > publish::kMaxInlinePicture)
        return std::unexpected(std::string("The picture is too large to publish."));
    // The type is read from the bytes, so a wrong file name or stored type does not reach the data
    // URL.
    const auto mime = publish::sniff_picture_type(bytes);
    // SVG is text that the sniffing does not recognise; testing for it first gives the person the
    // specific reason instead of the general refusal below.
    if (!mime && publish::looks_like_svg(bytes))
        return std::unexpected(
            publish::picture_message(publish::picture_display_name(source), publish::kSvgPictureReason));
    if (!mime) return std::unexpected(std::string("It is not a PNG, JPEG, GIF or WebP picture."));
    return OrderedJson("data:" + std::string(*mime) + ";base64," + base64_text(bytes));
}

CommandResult publish_set_handle(const CommandCall& call) {
    auto args = TRY(read_authorized(call, call.text("handle")));
    auto client = TRY(publish_client(call.app()));
    // The answer is the handle that this call returns, not the text that was typed.
    auto handle = TRY(api::put_site_handle(*client, std::get<0>(args)));
    return OrderedJson(handle);
}

CommandResult unpublish_page(const CommandCall& call) {
    auto args = TRY(read_authorized(call, call.text("slug"), call.optional_boolean("deleteData")));
    auto& [slug, delete_data] = args;
    AppState& state = call.app();
    auto client = TRY(publish_client(state));
    Store& store = *state.store;
    const std::string link_key = published_meta_key(slug);
    // Read now because the entry is deleted below, and it is the only way here from the page to
    // its app.
    const std::optional<std::string> app_id = store.meta_get(link_key);
    // If the server refuses, the command ends with the library's links untouched, so they still
    // match the page that is up. The page's data is deleted only when `deleteData` is true.
    TRY(api::delete_site_app(*client, slug, delete_data.value_or(false)));
    store.meta_delete(link_key);
    store.meta_delete(published_gun_key(slug));
    // Without a link there is no app entry to clear. The key below is put together from the stored
    // id text and must match what published_app_key makes of the same number.
    if (app_id) {
        // Only the link to this page goes: an app published again under another name keeps that one.
        const std::string reverse_key = "published-app:" + *app_id;
        const std::optional<std::string> newest = store.meta_get(reverse_key);
        if (newest && ascii_iequal(*newest, trim_white(slug))) store.meta_delete(reverse_key);
    }
    return OrderedJson(nullptr);
}

}  // namespace

void register_publish_commands(CommandRegistry& registry, AppServices&) {
    // The pictures loaded for the dialog's thumbnails, kept for the preview and the publishing that follow.
    auto pictures = std::make_shared<PictureCache>();
    // Each wrapped handler holds its own shared pointer to the one cache, which keeps it alive
    // after this function returns and lets a picture loaded by one command serve the next.
    auto with_cache = [pictures](CommandResult (*handler)(const CommandCall&, PictureCache&)) {
        return [pictures, handler](const CommandCall& call) { return handler(call, *pictures); };
    };
    registry.add("publish_status", with_cache(publish_status));
    registry.add("publish_picture_preview", with_cache(publish_picture_preview));
    registry.add("publish_preview", with_cache(publish_preview));
    registry.add("publish_current_app", with_cache(publish_current_app));
    // These last two load no pictures, so they are registered without the cache.
    registry.add("publish_set_handle", publish_set_handle);
    registry.add("unpublish_page", unpublish_page);
}

}  // namespace brelin
