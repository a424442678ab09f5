// The stored-file commands: adding (dialog, drop, zip, folder import), listing and browsing, reading text
// and pictures, opening, exporting, converting, renaming, moving and deleting files and folders.
//
// Task commands run on the pool for blocking work, so their Store calls, picture work, text extraction and
// dialogs run where they are; the in-place ones run on the IPC strand.

#include <sodium.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <set>

#include "app/commands/guarded_args.hpp"
#include "app/commands/guards.hpp"
#include "app/commands/registrars.hpp"
#include "app/desktop/desktop_shell.hpp"
#include "app/desktop/dialog_service.hpp"
#include "app/library/open_copies.hpp"
#include "app/library/vfile_adding.hpp"
#include "app/state/state.hpp"
#include "base/file.hpp"
#include "base/try.hpp"
#include "base/unicode.hpp"
#include "core/documents.hpp"
#include "core/heic.hpp"
#include "core/upload_picture.hpp"
#include "core/web/url.hpp"
#include "store/files.hpp"
#include "store/store.hpp"

namespace brelin {

namespace fs = std::filesystem;

namespace {

// Two different failures of a stored file get their own text: kFileGone when its record cannot be
// read, kDataMissing when the record was there but its bytes were not.
constexpr std::string_view kFileGone = "That file no longer exists.";
constexpr std::string_view kDataMissing = "The file's data is missing.";
constexpr std::string_view kNotArrived = "The dropped file's contents did not arrive.";

// ---- raw-body calls: values in "x-" headers ----

// A header's value; absent when it holds anything but tab and visible ASCII.
std::optional<std::string_view> plain_header(const CommandCall& call, std::string_view name) {
    auto value = call.header(name);
    if (!value) return std::nullopt;
    // A plain char may be signed, so a byte above 127 shows up either as negative or as greater
    // than 126; the two comparisons refuse it both ways.
    for (const char c : *value)
        if (c != '\t' && (c < 32 || c > 126)) return std::nullopt;
    return value;
}

// A signed 64-bit decimal with an optional "+" or "-"; none for anything else.
std::optional<std::int64_t> header_number(const CommandCall& call, std::string_view name) {
    auto value = plain_header(call, name);
    if (!value) return std::nullopt;
    std::string_view text = *value;
    // std::from_chars reads a leading minus but refuses a plus, so the plus has to go first: "+12"
    // is parsed as "12", while "-12" is parsed as it stands.
    if (text.starts_with('+')) text.remove_prefix(1);
    const std::string_view digits = text.starts_with('-') ? text.substr(1) : text;
    if (digits.empty() ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::int64_t number = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    // Digits alone do not make a valid number: "9223372036854775808" is one past the largest
    // 64-bit value, so from_chars reports an error and the header counts as absent.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return number;
}

// "x-name" percent-decoded, invalid UTF-8 replaced; empty when absent.
std::string header_name(const CommandCall& call) {
    // plain_header lets only ASCII through, so other letters have to arrive percent-encoded:
    // "caf%C3%A9.txt" becomes "café.txt". The decoded bytes can be anything, hence the UTF-8
    // repair after decoding and not before.
    auto value = plain_header(call, "x-name");
    return value ? utf8_lossy(web::percent_decode(*value)) : std::string();
}

// The name of a dropped file: its last component, trimmed.
std::string dropped_name(const CommandCall& call) {
    // The cut works on the decoded name, so an encoded separator counts too: "trip%2Fsea.jpg" ends
    // up as "sea.jpg". Both slash kinds are cut, whatever system the name came from. A name that
    // ends in a slash becomes empty, which vfile_drop refuses.
    std::string name = header_name(call);
    if (const std::size_t slash = name.find_last_of("/\\"); slash != std::string::npos)
        name.erase(0, slash + 1);
    return std::string(trim_white(name));
}

// The page sends bytes as application/octet-stream; a JSON call to a raw-body command brought no file.
bool raw_bytes_arrived(const CommandCall& call) {
    auto type = call.header("content-type");
    // A missing content type counts as bytes; only a declared JSON body is turned away.
    if (!type) return true;
    std::string lowered(trim_ascii_white(*type));
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // Comparing the start, not the whole value, also catches a type with parameters, such as
    // "Application/JSON; charset=utf-8" once lowered.
    return !lowered.starts_with("application/json");
}

// The body of these calls is the file itself, so the token comes from a header instead of the JSON
// arguments. A missing or unprintable header is passed on as an empty token, and authorize_command
// decides. An engaged result is the refusal, so callers must return when it holds a value.
GuardResult authorize_raw(const CommandCall& call) {
    return authorize_command(call.app(), plain_header(call, "x-token").value_or(std::string_view()));
}

// ---- shared answers ----

OrderedJson vfile_json(const VFile& file) {
    return vfile_to_ordered_json(file);
}

// There are three outcomes to tell apart: the text as a string, null when the file is simply not
// text, and an error carrying the failure's code for every other reason. Callers must not treat
// null as an error.
CommandResult text_answer(std::string_view name, std::string_view bytes) {
    auto text = extract_document_text(name, bytes);
    if (text) return OrderedJson(std::move(*text));
    if (text.error() == DocumentFailure::not_text) return OrderedJson(nullptr);
    return std::unexpected(std::string(document_failure_code(text.error())));
}

std::string base64(std::string_view bytes) {
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    // libsodium counts the terminating NUL in the encoded length and writes it, so the buffer
    // needs that extra byte. Three input bytes ask for 5 characters, and 4 remain after the NUL is
    // cut off; empty input gives 1 and ends as an empty string.
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

// Falls back to the unchanged name when lowering yields nothing, so sorting and tag handling still
// have a text to work with.
std::string lower_name(const std::string& name) {
    return unicode_lower(name).value_or(name);
}

// Sorts files as the browser does: by the key, then by name ignoring case, then by id.
void sort_files(std::vector<VFile>& files, const std::string& key, bool desc) {
    // Files without an original modification time are sorted by when their record was last
    // updated.
    auto modified = [](const VFile& f) { return f.original_modified_at.value_or(f.updated_at); };
    // Gives -1, 0 or 1 for the chosen key alone. Files outside any folder sort as folder 0, and a
    // key that is not listed, the empty one included, means the name.
    auto by_key = [&](const VFile& a, const VFile& b) -> int {
        auto cmp = [](auto x, auto y) { return x < y ? -1 : y < x ? 1 : 0; };
        if (key == "type") return cmp(a.mime, b.mime);
        if (key == "size") return cmp(a.size, b.size);
        if (key == "folder") return cmp(a.folder_id.value_or(0), b.folder_id.value_or(0));
        if (key == "modified") return cmp(modified(a), modified(b));
        return cmp(lower_name(a.name), lower_name(b.name));
    };
    std::stable_sort(files.begin(), files.end(), [&](const VFile& a, const VFile& b) {
        int order = by_key(a, b);
        // Only the key's order is turned round; the tie-breakers below stay ascending. Sizes 5, 9,
        // 5 sorted descending give the 9 first, then the two 5s from A to Z. The id as the last
        // resort gives files of equal name a fixed order, so successive pages cut from separate
        // sorts of the same files fit together.
        if (desc) order = -order;
        if (order != 0) return order < 0;
        const std::string la = lower_name(a.name), lb = lower_name(b.name);
        if (la != lb) return la < lb;
        return a.id < b.id;
    });
}

std::optional<std::string> blank_to_none(std::optional<std::string> text) {
    if (text && text->empty()) return std::nullopt;
    return text;
}

// ---- listing and browsing ----

CommandResult vfiles_list(const CommandCall& call) {
    auto args = TRY(read_authorized(call, call.text("query"), call.optional_i64("limit")));
    auto& [query, limit] = args;
    // A missing limit means 500, and a given one is forced into 0 to 500: 9000 becomes 500 and -3
    // becomes 0.
    const std::int64_t capped = std::clamp<std::int64_t>(limit.value_or(500), 0, 500);
    auto files = call.app().store->vfile_list(std::string(trim_white(query)), "", "", capped);
    if (!files) return std::unexpected(files.error().text());
    OrderedJson list = OrderedJson::array();
    for (const VFile& file : *files) list.push_back(vfile_json(file));
    return list;
}

// Answers the folders and one page of files together. The page comes from the store's own paging
// or, if that fails, is cut in memory from a full list; both ways fill the same VFilePage, so the
// answer is built once at the end.
CommandResult vfiles_browse(const CommandCall& call) {
    auto args = TRY(read_authorized(call, call.optional_i64("folder"), call.text("query"),
                                    call.optional_text("sort"), call.optional_boolean("desc"),
                                    call.optional_i64("limit"), call.optional_i64("offset")));
    auto& [folder, query, sort, desc, limit, offset] = args;
    Store& store = *call.app().store;
    // The whole folder list goes out with each page, not just the children of the folder asked
    // for.
    auto folders = store.vfolders();
    if (!folders) return std::unexpected(folders.error().text());

    VFileQuery wanted;
    wanted.folder = folder;
    wanted.q = std::string(trim_white(query));
    wanted.sort = sort.value_or("");
    wanted.desc = desc.value_or(false);
    wanted.limit = limit;
    // A negative offset becomes 0 here, which the in-memory paging relies on when it uses the
    // offset as an index.
    wanted.offset = std::max<std::int64_t>(offset.value_or(0), 0);
    auto page = store.vfile_page(wanted);
    if (!page) {
        // An older library server without paging: page in memory.
        auto all = wanted.q.empty() ? store.vfile_folder(folder) : store.vfile_list(wanted.q, "", "", 500);
        // The error of vfile_page itself is not answered; the caller sees an error only if this
        // second way of reading fails too.
        if (!all) return std::unexpected(all.error().text());
        sort_files(*all, wanted.sort, wanted.desc);
        // The page size is 1000 when no limit was given, otherwise 1 to 1000. The lower bound of 1
        // matters: with 0 the next offset would equal the current one and a caller following it
        // would never get on.
        const std::int64_t size = !limit ? 1000 : std::clamp<std::int64_t>(*limit, 1, 1000);
        VFilePage paged;
        paged.total = static_cast<std::int64_t>(all->size());
        for (std::int64_t i = wanted.offset; i < paged.total && i < wanted.offset + size; ++i)
            paged.files.push_back(std::move((*all)[static_cast<std::size_t>(i)]));
        // With 25 files and a limit of 10, offset 10 gives files 10 to 19 and next 20; offset 20
        // gives the last 5, and 25 is not below the total, so next stays unset. An offset past the
        // end gives no files and no next.
        const std::int64_t next = wanted.offset + static_cast<std::int64_t>(paged.files.size());
        if (next < paged.total) paged.next = next;
        page = std::move(paged);
    }
    OrderedJson answer = OrderedJson::object();
    answer["folders"] = OrderedJson::array();
    for (const VFolder& f : *folders) answer["folders"].push_back(vfolder_to_json(f));
    answer["files"] = OrderedJson::array();
    for (const VFile& file : page->files) answer["files"].push_back(vfile_json(file));
    // Null tells the caller that this was the last page; otherwise it passes the number back as
    // the offset.
    answer["next"] = page->next ? OrderedJson(*page->next) : OrderedJson(nullptr);
    answer["total"] = page->total;
    return answer;
}

// ---- reading ----

struct StoredBytes {
    VFile file;
    std::string bytes;
};

// The record of the stored file the call's `id` names, after the guard.
std::expected<VFile, std::string> read_record(const CommandCall& call) {
    auto args = TRY(read_authorized(call, call.i64("id")));
    auto file = call.app().store->vfile_get(std::get<0>(args));
    // Whatever went wrong in the store, the caller gets this one fixed text.
    if (!file) return std::unexpected(std::string(kFileGone));
    return std::move(*file);
}

// Does no authorization of its own. Its callers reach it only after read_record has passed the
// guard, and a new caller has to keep that order.
std::expected<std::string, std::string> read_bytes(const CommandCall& call, std::int64_t id) {
    auto bytes = call.app().store->vfile_data(id);
    if (!bytes) return std::unexpected(std::string(kDataMissing));
    return std::move(*bytes);
}

// The record and bytes of the stored file the call's `id` names, after the guard.
std::expected<StoredBytes, std::string> read_stored(const CommandCall& call) {
    // The record is read first, so an id that no longer exists is answered as a missing file and
    // not as missing data.
    auto file = TRY(read_record(call));
    auto bytes = TRY(read_bytes(call, file.id));
    return StoredBytes{std::move(file), std::move(bytes)};
}

CommandResult vfile_text(const CommandCall& call) {
    auto stored = TRY(read_stored(call));
    return text_answer(stored.file.name, stored.bytes);
}

// Works on bytes sent with the call and stores nothing. The name comes from the header and may be
// empty; it is handed to the extraction as it is. The guard runs before the body is looked at.
CommandResult extract_text(const CommandCall& call) {
    if (auto refused = authorize_raw(call)) return std::unexpected(*refused);
    const std::string name = header_name(call);
    if (!raw_bytes_arrived(call)) return std::unexpected(std::string(kNotArrived));
    return text_answer(name, call.body);
}

CommandResult vfile_picture(const CommandCall& call) {
    auto stored = TRY(read_stored(call));
    OrderedJson answer = OrderedJson::object();
    answer["mime"] = stored.file.mime;
    // JSON strings cannot carry arbitrary bytes, so the picture travels as base64, which is about
    // a third longer than the file.
    answer["data"] = base64(stored.bytes);
    return answer;
}

// ---- opening, exporting, converting ----

CommandResult vfile_open_ui(const CommandCall& call) {
    auto args = TRY(read_authorized(call, call.i64("id")));
    auto& [id] = args;
    TRY(open_vfile_with_system(*call.app().store, call.app().services.desktop.get(), id));
    return OrderedJson(nullptr);
}

// The pointer is borrowed from the app's services, which keep ownership. It can be null, so each
// caller checks it before showing a dialog.
DialogService* dialogs_of(const CommandCall& call) {
    return call.app().services.dialogs.get();
}
constexpr std::string_view kNoDialogs = "There is no window to show the dialog in.";

CommandResult vfile_export_ui(const CommandCall& call) {
    auto file = read_record(call);
    if (!file) return std::unexpected(file.error());
    DialogService* dialogs = dialogs_of(call);
    if (dialogs == nullptr) return std::unexpected(std::string(kNoDialogs));
    auto chosen = dialogs->save_file("Save file", safe_file_name(file->name), documents_or_profile());
    // Closing the dialog without a choice is not an error and answers null. The bytes are read
    // only after this point, so a cancelled export never loads the file.
    if (!chosen) return OrderedJson(nullptr);
    auto bytes = TRY(read_bytes(call, file->id));
    // A new file beside the chosen one takes its place only once written whole: a failed save keeps the old.
    AtomicWrite how;
    how.mode = 0644;
    how.keep_mode = true;
    how.through_symlink = true;
    if (auto written = write_file_atomic(*chosen, bytes, how); !written)
        return std::unexpected("Could not save: " + written.error().text());
    // A path on disk need not be valid UTF-8, but a JSON string must be. The answered path can
    // therefore differ from the real one and suits display more than reopening the file.
    return OrderedJson(utf8_lossy(chosen->native()));
}

// Replaces a HEIC file by a JPEG in a fixed order: decode, add the new file, and only then delete
// the old one. A failure in decoding or adding leaves the original in place; if just the deletion
// fails, both files remain and the error is answered.
CommandResult vfile_convert_heic(const CommandCall& call) {
    auto file = TRY(read_record(call));
    const std::int64_t id = file.id;
    Store& store = *call.app().store;
    // The name's extension decides, not the stored mime type or the content.
    const std::string ext = extension_lower(file.name);
    if (ext != "heic" && ext != "heif")
        return std::unexpected(std::string("Only HEIC files can be converted."));
    auto bytes = TRY(read_bytes(call, id));
    auto jpeg = decode_heic(bytes, false, kStoredJpegQuality);
    if (!jpeg) return std::unexpected(jpeg.error());
    NewVFile record;
    record.name = name_stem(file.name) + ".jpg";
    // The folder, description, tags, source and original time are carried over so that the JPEG
    // takes the old file's place in lists and searches.
    record.folder_id = file.folder_id;
    record.mime = "image/jpeg";
    record.description = file.description;
    record.tags = file.tags;
    record.source = file.source;
    record.source_path = file.source_path;
    record.original_modified_at = file.original_modified_at;
    auto added = store.vfile_add(record, *jpeg);
    if (!added) return std::unexpected(added.error().text());
    if (auto removed = store.vfile_delete(id); !removed) return std::unexpected(removed.error().text());
    remove_open_copies(id);
    // The old id is gone by now, so the caller has to continue with the id in this record.
    return vfile_json(added->record);
}

// ---- managing (in place) ----

CommandResult vfile_remove(const CommandCall& call) {
    auto args = TRY(read_authorized(call, call.i64("id")));
    auto& [id] = args;
    auto removed = call.app().store->vfile_delete(id);
    if (!removed) return std::unexpected(removed.error().text());
    // The opened copies go only after the store has deleted the file; a refused deletion leaves
    // them in place.
    remove_open_copies(id);
    return OrderedJson(nullptr);
}

CommandResult vfile_update(const CommandCall& call) {
    auto args =
        read_authorized(call, call.i64("id"), call.text("name"), call.text("description"), call.text("tags"));
    if (!args) return std::unexpected(args.error());
    auto& [id, name, description, tags_text] = *args;
    Store& store = *call.app().store;
    const std::string trimmed(trim_white(name));
    auto current = store.vfile_get(id);
    // An unchanged name skips the check, so the description and tags of a file can still be edited
    // even if its existing name would not pass. If the record cannot be read, the name is compared
    // with an empty one, and any nonblank name is checked.
    if (trimmed != (current ? current->name : std::string()))
        if (auto bad = check_vname(trimmed)) return std::unexpected(*bad);
    std::vector<std::string> tags;
    // Tags are trimmed, lowered and kept once, in the order they first appear: the pieces "Trip",
    // " trip ", "" and "Sea" become "trip" and "sea". The linear search keeps that order, which a
    // set would lose.
    for (const std::string& piece : split_tags(tags_text)) {
        std::string tag = lower_name(std::string(trim_white(piece)));
        if (!tag.empty() && std::find(tags.begin(), tags.end(), tag) == tags.end())
            tags.push_back(std::move(tag));
    }
    auto updated = store.vfile_update(id, trimmed, std::string(trim_white(description)), tags);
    if (!updated) return std::unexpected(updated.error().text());
    return OrderedJson(nullptr);
}

// Each item is moved on its own, without undoing earlier moves when a later one fails. The call
// succeeds even if nothing could be moved, so the caller must look at `failed`, which is empty
// when everything went well.
CommandResult vfiles_move(const CommandCall& call) {
    auto args = TRY(read_authorized(call, call.optional_i64s("files"), call.optional_i64s("folders"),
                                    call.optional_i64("folder")));
    auto& [files, folders, target] = args;
    Store& store = *call.app().store;
    OrderedJson failed = OrderedJson::array();
    for (std::int64_t id : files) {
        auto moved = store.vfile_move(id, target);
        if (!moved) {
            // The file's name is looked up only for a failed move, to label the message. If the
            // record cannot be read either, the label is empty and the message starts with the
            // colon.
            auto file = store.vfile_get(id);
            failed.push_back((file ? file->name : std::string()) + ": " + moved.error().text());
        }
    }
    for (std::int64_t id : folders)
        if (auto moved = store.vfolder_move(id, target); !moved) failed.push_back(moved.error().text());
    OrderedJson answer = OrderedJson::object();
    answer["failed"] = std::move(failed);
    return answer;
}

CommandResult vfolder_create(const CommandCall& call) {
    auto args = TRY(read_authorized(call, call.optional_i64("parent"), call.text("name")));
    auto& [parent, name] = args;
    const std::string trimmed(trim_white(name));
    auto made = call.app().store->vfolder_create(parent, trimmed);
    if (!made) return std::unexpected(made.error().text());
    // The store reports an existing folder of that name as a success with `created` unset; here it
    // becomes an error, so the user does not take the old folder for a new one.
    if (!made->created) return std::unexpected("There is already a folder called " + trimmed + " there.");
    return vfolder_to_json(made->record);
}

CommandResult vfolder_rename(const CommandCall& call) {
    auto args = TRY(read_authorized(call, call.i64("id"), call.text("name")));
    auto& [id, name] = args;
    auto renamed = call.app().store->vfolder_rename(id, std::string(trim_white(name)));
    if (!renamed) return std::unexpected(renamed.error().text());
    return OrderedJson(nullptr);
}

// Deletes a folder with its contents and then the opened copies of the files inside. The file ids
// must be collected beforehand, because the tree can no longer be walked once it is deleted. An
// error while listing ends the call before anything was removed.
CommandResult vfolder_remove(const CommandCall& call) {
    auto args = TRY(read_authorized(call, call.i64("id")));
    auto& [id] = args;
    Store& store = *call.app().store;
    auto folders = store.vfolders();
    if (!folders) return std::unexpected(folders.error().text());
    std::vector<std::int64_t> file_ids;
    std::vector<std::int64_t> stack{id};
    std::set<std::int64_t> seen;
    // Walks the tree with a stack instead of recursion. If folder 1 holds 2 and 2 holds 3, the
    // stack goes from 1 to 2 to 3, gathering the files of each. `seen` makes the walk end even if
    // the parent links formed a loop.
    while (!stack.empty()) {
        const std::int64_t current = stack.back();
        stack.pop_back();
        if (!seen.insert(current).second) continue;
        auto files = store.vfile_folder(current);
        if (!files) return std::unexpected(files.error().text());
        for (const VFile& file : *files) file_ids.push_back(file.id);
        for (const VFolder& folder : *folders)
            if (folder.parent_id == current) stack.push_back(folder.id);
    }
    auto removed = store.vfolder_delete(id);
    if (!removed) return std::unexpected(removed.error().text());
    for (std::int64_t file_id : file_ids) remove_open_copies(file_id);
    return OrderedJson(nullptr);
}

// ---- adding ----

CommandResult vfiles_add(const CommandCall& call) {
    auto args = TRY(read_authorized(call, call.optional_i64("folder")));
    auto& [folder] = args;
    const std::uint64_t limit = upload_limit(call.app());
    DialogService* dialogs = dialogs_of(call);
    if (dialogs == nullptr) return std::unexpected(std::string(kNoDialogs));
    FileFilter filter{"Images, text and Excel files", {}};
    for (std::string_view ext : {"png", "jpg", "jpeg", "gif", "webp", "bmp", "svg", "tif", "tiff", "ico",
                                 "heic", "heif", "avif", "txt", "md", "csv", "xls", "xlsx", "xlsm"})
        filter.extensions.emplace_back(ext);
    for (std::string_view ext : kRawPhotos) filter.extensions.emplace_back(ext);
    const std::vector<fs::path> chosen = dialogs->open_files("Add files", filter, documents_or_profile());
    // Choosing nothing gets no special case: an empty list is passed on and the answer is still a
    // report, unlike the folder import, which answers null.
    return add_report_to_json(add_local_files(*call.app().store, limit, chosen, folder));
}

CommandResult vfiles_import_folder(const CommandCall& call) {
    auto args = TRY(read_authorized(call, call.optional_i64("folder")));
    auto& [folder] = args;
    DialogService* dialogs = dialogs_of(call);
    if (dialogs == nullptr) return std::unexpected(std::string(kNoDialogs));
    auto chosen = dialogs->choose_folder("Import folder", documents_or_profile());
    // A cancelled dialog answers null before the store is touched.
    if (!chosen) return OrderedJson(nullptr);
    auto report = TRY(import_folder_tree(*call.app().store, upload_limit(call.app()), *chosen, folder));
    return add_report_to_json(report);
}

CommandResult vfile_drop(const CommandCall& call) {
    if (auto refused = authorize_raw(call)) return std::unexpected(*refused);
    std::string name = dropped_name(call);
    if (name.empty()) return std::unexpected(std::string("The dropped file has no name."));
    std::optional<std::int64_t> modified;
    // The header carries milliseconds while the store takes seconds: 1700000000999 becomes
    // 1700000000. A missing or malformed header just leaves the time unset, and the same goes for
    // the folder below; neither refuses the file.
    if (auto millis = header_number(call, "x-modified")) modified = *millis / 1000;
    const std::optional<std::int64_t> folder = header_number(call, "x-folder");
    if (!raw_bytes_arrived(call)) return std::unexpected(std::string(kNotArrived));
    auto stored = TRY(store_upload(*call.app().store, upload_limit(call.app()),
                                   Upload{std::move(name), folder, call.body, std::nullopt, modified}));
    OrderedJson answer = OrderedJson::object();
    answer["file"] = vfile_json(stored.record);
    // False means that store_upload answered with a record it did not newly create, so the page
    // can tell an added file from one already there.
    answer["added"] = stored.created;
    return answer;
}

CommandResult vfile_drop_zip(const CommandCall& call) {
    if (auto refused = authorize_raw(call)) return std::unexpected(*refused);
    const std::string name = dropped_name(call);
    const std::optional<std::int64_t> folder = header_number(call, "x-folder");
    if (!raw_bytes_arrived(call)) return std::unexpected(std::string(kNotArrived));
    // The archive as a whole is measured against its own limit before it is unpacked; the ordinary
    // upload limit is passed to add_zip separately.
    if (auto refused = size_limit_error(call.body.size(), kMaxZipBytes)) return std::unexpected(*refused);
    auto report = TRY(add_zip(*call.app().store, upload_limit(call.app()), call.body, name, folder));
    return add_report_to_json(report);
}

}  // namespace

// The services parameter stays unnamed because these handlers reach what they need through
// call.app(). All of them return their answer directly, so plain `add` is enough and no reply
// callback is involved. The strings are the names callers use, so a change here has to be made
// there too.
void register_vfile_commands(CommandRegistry& registry, AppServices&) {
    registry.add("vfiles_list", vfiles_list);
    registry.add("vfiles_browse", vfiles_browse);
    registry.add("vfile_text", vfile_text);
    registry.add("extract_text", extract_text);
    registry.add("vfile_picture", vfile_picture);
    registry.add("vfile_open_ui", vfile_open_ui);
    registry.add("vfile_export_ui", vfile_export_ui);
    registry.add("vfile_convert_heic", vfile_convert_heic);
    registry.add("vfile_remove", vfile_remove);
    registry.add("vfile_update", vfile_update);
    registry.add("vfiles_move", vfiles_move);
    registry.add("vfolder_create", vfolder_create);
    registry.add("vfolder_rename", vfolder_rename);
    registry.add("vfolder_remove", vfolder_remove);
    registry.add("vfiles_add", vfiles_add);
    registry.add("vfiles_import_folder", vfiles_import_folder);
    registry.add("vfile_drop", vfile_drop);
    registry.add("vfile_drop_zip", vfile_drop_zip);
}

}  // namespace brelin
