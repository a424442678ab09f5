/*
 * Turns the JSON arguments of a tool call into a typed operation, or into an error text that names
 * what is wrong. `other_kind_reader` finds the reader for a tool's name in `kReaders`; the reader
 * then takes the raw arguments, the `CommonArgs` made by `read_common_args` and the shared
 * folders. Readers fetch their values through the small argument functions, which rest on `arg`,
 * so a missing key and a null look the same to them. The operations are filled in here, not
 * carried out.
 */
#include "app/tools/sysop/arguments.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>

#include "app/tools/exec/fs.hpp"
#include "app/tools/sysop/paths.hpp"
#include "base/unicode.hpp"

namespace brelin {
namespace {

// Shared by `vfile_save` and `create_presentation`, which each test the normalized name.
constexpr std::string_view kBadName = "`name` must be a file name, optionally with folders, without `..`.";

// The error converts to an `expected` of any value type with a string error, so readers and
// helpers with different results can share it.
std::unexpected<std::string> fail(std::string_view text) {
    return std::unexpected(std::string(text));
}

// The value under the key; null for a missing key or arguments that are not an object.
const Json& arg(const Json& args, std::string_view key) {
    // Gives the function something to return a reference to when there is no value. Otherwise the
    // reference points into `args`, which must outlive it.
    static const Json missing;
    if (!args.is_object()) return missing;
    auto found = args.find(key);
    return found == args.end() ? missing : *found;
}

// A non-negative JSON whole number; none for anything else (a fraction, a text, a negative number).
std::optional<std::uint64_t> whole_number(const Json& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    // The JSON parser stores 5 as unsigned, but a value built in code from an int is signed; this
    // takes those when they are not negative. 5.0 is stored as a fraction and gives none.
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(value.get<std::int64_t>());
    return std::nullopt;
}

std::string trimmed(std::string_view text) {
    return std::string(trim_white(text));
}

// Slashes inside the text stay: "/a/b/" gives "a/b". A text of slashes alone becomes empty, which
// the callers test for.
std::string trim_slashes(std::string_view text) {
    const auto slash = [](char c) { return c == '/' || c == '\\'; };
    while (!text.empty() && slash(text.front())) text.remove_prefix(1);
    while (!text.empty() && slash(text.back())) text.remove_suffix(1);
    return std::string(text);
}

// "\" turned to "/" and "/" trimmed at both ends.
std::string normalized_name(std::string name) {
    // Comes before the trimming so that the result has one kind of separator, the one the later
    // checks on segments see.
    std::ranges::replace(name, '\\', '/');
    return trim_slashes(name);
}

// `tags` as a text or an array of texts, through split_comma_list.
std::vector<std::string> tags_arg(const Json& args) {
    const Json& value = arg(args, "tags");
    std::vector<std::string> texts;
    if (value.is_string()) {
        texts.push_back(value.get<std::string>());
    } else if (value.is_array()) {
        // Other elements are skipped without an error: ["a", 3, "b"] gives two texts. A `tags` of
        // any other type counts as no tags.
        for (const Json& element : value)
            if (element.is_string()) texts.push_back(element.get<std::string>());
    }
    return split_comma_list(texts);
}

// The last component of a path, as a text; none when there is none (a root, "..").
std::optional<std::string> last_component(const std::filesystem::path& path) {
    std::optional<std::string> last;
    // Goes through the parts instead of asking for the file name, which is empty after a trailing
    // slash: "/a/b/" has the parts "/", "a", "b" and an empty one, and gives "b".
    for (const auto& part : path) {
        const std::string text = part.string();
        if (text.empty() || text == ".") continue;
        last = text;
    }
    if (!last || *last == ".." || *last == "/") return std::nullopt;
    // A file name on disk can hold any bytes, while the name made from it has to be valid UTF-8.
    return utf8_lossy(*last);
}

// ---- shared folders -------------------------------------------------------------------------------------

std::expected<SysOp, std::string> list_folders(const Json&, const CommonArgs&,
                                               std::span<const Folder> folders) {
    // Copies the folders out of the span, so the operation does not lean on the caller's storage.
    // `database_exists` does the same.
    return sysop::ListFolders{{folders.begin(), folders.end()}};
}

std::expected<SysOp, std::string> folder_list(const Json& args, const CommonArgs& common,
                                              std::span<const Folder> folders) {
    auto target = folder_path_arg(args, folders);
    // The error text of the argument functions is passed on unchanged; the other readers do this
    // too.
    if (!target) return std::unexpected(std::move(target.error()));
    return sysop::FolderList{std::move(*target), common.limit, common.extensions};
}

std::expected<SysOp, std::string> folder_search(const Json& args, const CommonArgs& common,
                                                std::span<const Folder> folders) {
    auto target = folder_path_arg(args, folders);
    if (!target) return std::unexpected(std::move(target.error()));
    // A missing `query` is not an error: the search gets an empty text.
    return sysop::FolderSearch{std::move(*target), optional_str_arg(args, "query").value_or(""),
                               bool_arg(args, "include_dirs"), common.limit, common.extensions};
}

std::expected<SysOp, std::string> folder_read(const Json& args, const CommonArgs& common,
                                              std::span<const Folder> folders) {
    auto target = folder_path_arg(args, folders);
    if (!target) return std::unexpected(std::move(target.error()));
    return sysop::FolderRead{std::move(*target), common.base64};
}

// A target that names a file inside the folder, not the folder's root.
std::expected<FolderPath, std::string> file_target(const Json& args, std::span<const Folder> folders) {
    // Used for writing and deleting, where the shared folder itself must not be the target;
    // listing, searching and reading call `folder_path_arg` directly and may name the root.
    auto target = folder_path_arg(args, folders);
    if (!target) return target;
    if (target->path == target->root) return fail("Give a file path inside the folder.");
    return target;
}

std::expected<SysOp, std::string> folder_write(const Json& args, const CommonArgs& common,
                                               std::span<const Folder> folders) {
    auto target = file_target(args, folders);
    if (!target) return std::unexpected(std::move(target.error()));
    auto content = required_str_arg(args, "content");
    if (!content) return std::unexpected(std::move(content.error()));
    // The content goes on as it came; the `base64` flag travels with it and nothing is decoded
    // here.
    return sysop::FolderWrite{std::move(*target), std::move(*content), common.base64};
}

std::expected<SysOp, std::string> folder_delete(const Json& args, const CommonArgs&,
                                                std::span<const Folder> folders) {
    auto target = file_target(args, folders);
    if (!target) return std::unexpected(std::move(target.error()));
    return sysop::FolderDelete{std::move(*target)};
}

// ---- databases ------------------------------------------------------------------------------------------

std::expected<SysOp, std::string> database_exists(const Json& args, const CommonArgs&,
                                                  std::span<const Folder> folders) {
    auto name = required_str_arg(args, "name");
    if (!name) return std::unexpected(std::move(name.error()));
    return sysop::DatabaseExists{std::move(*name), {folders.begin(), folders.end()}};
}

std::expected<SysOp, std::string> convert_datafile_to_db(const Json& args, const CommonArgs&,
                                                         std::span<const Folder>) {
    auto id = required_id_arg(args);
    if (!id) return std::unexpected(std::move(id.error()));
    // An absent name stays absent, which is not the same as an empty one: the approval card then
    // leaves out the name.
    return sysop::ConvertDatafileToDb{*id, optional_str_arg(args, "name"), bool_arg(args, "replace")};
}

// ---- stored files ---------------------------------------------------------------------------------------

std::expected<SysOp, std::string> vfile_save(const Json& args, const CommonArgs& common,
                                             std::span<const Folder>) {
    sysop::VfileSave op;
    if (auto from = optional_str_arg(args, "from_path")) op.from_path = resolve_user_path(*from);
    // `from_path` wins: when it is given, `content` is not even read, and without it `content` is
    // required.
    if (!op.from_path) {
        auto content = optional_str_arg(args, "content");
        if (!content) return fail("Give `content` or `from_path`.");
        op.content = std::move(*content);
    }
    if (auto name = optional_str_arg(args, "name")) {
        op.name = std::move(*name);
    } else if (!op.from_path) {
        // Content has no name of its own, so the caller must give one. A file lends its last
        // component: "/tmp/a.csv" is saved as "a.csv" unless `name` says otherwise.
        return fail("Missing string argument `name`.");
    } else if (auto last = last_component(*op.from_path)) {
        op.name = std::move(*last);
    } else {
        return fail("Missing `name`.");
    }
    if (auto folder = optional_str_arg(args, "folder")) {
        const std::string inside = trim_slashes(trim_white(*folder));
        // Joined before the name is normalized, so the checks below cover the folder too: folder "
        // /Reports/ " with name "q1.csv" gives "Reports/q1.csv". A folder of slashes or white
        // space adds nothing.
        if (!inside.empty()) op.name = inside + "/" + op.name;
    }
    op.name = normalized_name(std::move(op.name));
    // Must follow the normalizing: a name of slashes alone is empty only by then, and a ".."
    // written between backslashes has become a segment of its own.
    if (op.name.empty() || has_bad_segment(op.name)) return fail(kBadName);
    op.tags = tags_arg(args);
    op.mime = optional_str_arg(args, "mime");
    op.description = optional_str_arg(args, "description");
    op.source = optional_str_arg(args, "source");
    op.base64 = common.base64;
    return op;
}

std::expected<SysOp, std::string> vfile_list(const Json& args, const CommonArgs&, std::span<const Folder>) {
    sysop::VfileList op;
    op.query = trimmed(optional_str_arg(args, "query").value_or(""));
    op.mime = trimmed(optional_str_arg(args, "mime").value_or(""));
    op.tag = trimmed(optional_str_arg(args, "tag").value_or(""));
    // Reads `limit` again instead of using `CommonArgs`, whose ceiling is 2000 and not 500.
    // Clamping in 64 bits before the cast matters: 4294967297 becomes 500, where a plain cast
    // would wrap to 1. Without a usable number the operation's default stays.
    if (auto limit = whole_number(arg(args, "limit")))
        op.limit = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(*limit, 1, 500));
    return op;
}

// One reader for the kinds that need nothing but an id; `kReaders` names the kind for each tool.
// `Kind` must take the id as its first field.
template <typename Kind>
std::expected<SysOp, std::string> by_id(const Json& args, const CommonArgs&, std::span<const Folder>) {
    auto id = required_id_arg(args);
    if (!id) return std::unexpected(std::move(id.error()));
    return Kind{*id};
}

std::expected<SysOp, std::string> vfile_read(const Json& args, const CommonArgs& common,
                                             std::span<const Folder>) {
    auto id = required_id_arg(args);
    if (!id) return std::unexpected(std::move(id.error()));
    return sysop::VfileRead{*id, common.base64};
}

std::expected<SysOp, std::string> vfile_export(const Json& args, const CommonArgs&, std::span<const Folder>) {
    auto id = required_id_arg(args);
    if (!id) return std::unexpected(std::move(id.error()));
    auto path = required_str_arg(args, "path");
    if (!path) return std::unexpected(std::move(path.error()));
    std::filesystem::path target = resolve_user_path(*path);
    // Worked out before `target` is moved from in the next statement. The operation carries both
    // the path as asked for and the place a write to it leads.
    std::filesystem::path destination = write_destination(target);
    return sysop::VfileExport{*id, std::move(target), std::move(destination)};
}

// ---- presentations --------------------------------------------------------------------------------------

std::expected<SysOp, std::string> create_presentation(const Json& args, const CommonArgs&,
                                                      std::span<const Folder>) {
    auto name = required_str_arg(args, "name");
    if (!name) return std::unexpected(std::move(name.error()));
    sysop::CreatePresentation op;
    op.name = normalized_name(std::move(*name));
    if (op.name.empty() || has_empty_or_parent_segment(op.name)) return fail(kBadName);
    // Compared in lower case, so "Deck.PPTX" stays as it is and "deck" becomes "deck.pptx"; if
    // lowering fails, the name itself is compared. It comes after the check for an empty name,
    // which would otherwise pass as ".pptx".
    if (!unicode_lower(op.name).value_or(op.name).ends_with(".pptx")) op.name += ".pptx";
    op.tags = tags_arg(args);
    auto script = required_str_arg(args, "script");
    if (!script) return std::unexpected(std::move(script.error()));
    op.script = std::move(*script);
    op.description = optional_str_arg(args, "description");
    return op;
}

// ---- invitations ----------------------------------------------------------------------------------------

std::expected<SysOp, std::string> invites_list(const Json& args, const CommonArgs&, std::span<const Folder>) {
    sysop::InvitesList op;
    // No `user` leaves the field at its default instead of failing.
    if (auto user = optional_str_arg(args, "user")) op.user = trimmed(*user);
    return op;
}

std::expected<SysOp, std::string> invites_revoke_code(const Json& args, const CommonArgs&,
                                                      std::span<const Folder>) {
    auto code = required_str_arg(args, "code");
    if (!code) return std::unexpected(std::move(code.error()));
    // White space goes at both ends; separators inside the code stay.
    return sysop::InvitesRevokeCode{trimmed(*code)};
}

// A whole number from 1 to `high`; absent or null gives `fallback`.
std::optional<std::uint32_t> bounded_count(const Json& value, std::uint32_t fallback, std::uint32_t high) {
    // A missing key arrives here as null too. Anything else out of range is refused, not clamped
    // as `limit` is: with `high` 1000, the values 0, 1001, 2.5 and "5" all give none, and the
    // caller words the error.
    if (value.is_null()) return fallback;
    auto number = whole_number(value);
    if (!number || *number < 1 || *number > high) return std::nullopt;
    return static_cast<std::uint32_t>(*number);
}

std::expected<SysOp, std::string> invites_create(const Json& args, const CommonArgs&,
                                                 std::span<const Folder>) {
    sysop::InvitesCreate op;
    op.name = trimmed(optional_str_arg(args, "name").value_or(""));
    op.user = trimmed(optional_str_arg(args, "user").value_or(""));
    // Tested after trimming, so a name of spaces counts as missing.
    if (op.name.empty() && op.user.empty())
        return fail("Give the batch a `name`, or the `user` (an address) it is for.");
    auto count = bounded_count(arg(args, "count"), 10, 1000);
    if (!count) return fail("`count` is 1 to 1000 codes.");
    op.count = *count;
    auto days = bounded_count(arg(args, "days"), 30, 3650);
    if (!days) return fail("`days` is 1 to 3650.");
    op.days = *days;
    const Json& credit = arg(args, "credit_usd");
    // The amount is kept as text. A number is written as its JSON text, so 12.5 becomes "12.5"; a
    // text is trimmed and otherwise passed on as it is, and one of white space alone is refused
    // along with negative numbers and other types.
    if (credit.is_null()) {
        op.credit_usd = "100";
    } else if (credit.is_number() && credit.get<double>() >= 0) {
        op.credit_usd = credit.dump();
    } else if (credit.is_string() && !trim_white(credit.get_ref<const std::string&>()).empty()) {
        op.credit_usd = trimmed(credit.get_ref<const std::string&>());
    } else {
        return fail("`credit_usd` is dollars, 0 or more, like 100 or 12.50.");
    }
    return op;
}

// ---- media and MIDI -------------------------------------------------------------------------------------

std::expected<SysOp, std::string> media_access(const Json& args, const CommonArgs&, std::span<const Folder>) {
    // Comparing the JSON value with `true` holds for the boolean alone: 1, "true" and a missing
    // key all count as not asked for.
    sysop::MediaAccess op{arg(args, "audio") == true, arg(args, "video") == true};
    if (!op.audio && !op.video) return fail("Ask for audio, video or both.");
    return op;
}

std::expected<SysOp, std::string> midi_access(const Json& args, const CommonArgs&, std::span<const Folder>) {
    return sysop::MidiAccess{arg(args, "sysex") == true};
}

// The link between a tool's name and its reader; a name without a row here gets no reader from
// `other_kind_reader`. The rows share one signature, so readers that need no folders or common
// arguments still take them. The first matching row wins, so names must be unique.
constexpr NamedKindReader kReaders[] = {
    {"list_folders", list_folders},
    {"folder_list", folder_list},
    {"folder_search", folder_search},
    {"folder_read", folder_read},
    {"folder_write", folder_write},
    {"folder_delete", folder_delete},
    {"database_exists", database_exists},
    {"convert_datafile_to_db", convert_datafile_to_db},
    {"vfile_save", vfile_save},
    {"create_presentation", create_presentation},
    {"vfile_list", vfile_list},
    {"vfile_info", by_id<sysop::VfileInfo>},
    {"vfile_read", vfile_read},
    {"vfile_open", by_id<sysop::VfileOpen>},
    {"vfile_export", vfile_export},
    {"vfile_delete", by_id<sysop::VfileDelete>},
    {"media_access", media_access},
    {"midi_access", midi_access},
    {"invites_list", invites_list},
    {"invites_show", by_id<sysop::InvitesShow>},
    {"invites_create", invites_create},
    {"invites_revoke", by_id<sysop::InvitesRevoke>},
    {"invites_revoke_code", invites_revoke_code},
};

}  // namespace

// Checks the type, not the content: an empty text is accepted, and readers that need more test it
// themselves.
std::expected<std::string, std::string> required_str_arg(const Json& args, std::string_view key) {
    const Json& value = arg(args, key);
    if (!value.is_string()) return std::unexpected(fmt::format("Missing string argument `{}`.", key));
    return value.get<std::string>();
}

// A value of another type counts as absent, so 5 under a text key gives none and no error.
std::optional<std::string> optional_str_arg(const Json& args, std::string_view key) {
    const Json& value = arg(args, key);
    if (!value.is_string()) return std::nullopt;
    return value.get<std::string>();
}

bool bool_arg(const Json& args, std::string_view key) {
    const Json& value = arg(args, key);
    // The type is tested first because `get<bool>` throws on a value that is not a boolean.
    return value.is_boolean() && value.get<bool>();
}

std::expected<std::int64_t, std::string> required_id_arg(const Json& args) {
    const Json& value = arg(args, "id");
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        // A larger number would turn negative in the cast: 9223372036854775808 is one past the
        // limit and falls through to the error below.
        if (number <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return static_cast<std::int64_t>(number);
    } else if (value.is_number_integer()) {
        // Reached by numbers stored as signed, negative ones included; fractions and texts match
        // neither branch.
        return value.get<std::int64_t>();
    }
    return fail("Missing integer argument `id`.");
}

std::expected<FolderPath, std::string> folder_path_arg(const Json& args, std::span<const Folder> folders) {
    auto folder = required_str_arg(args, "folder");
    if (!folder) return std::unexpected(std::move(folder.error()));
    // `folder` is required, but a missing `path` becomes an empty one, which leaves the decision
    // to `folder_relative_path`.
    return folder_relative_path(folders, *folder, optional_str_arg(args, "path").value_or(""));
}

// Has no error to give: a value of the wrong type is ignored and the field keeps its default, so
// it can run for any tool, whether or not its reader uses the result.
CommonArgs read_common_args(const Json& args) {
    CommonArgs common;
    const Json& encoding = arg(args, "encoding");
    // An exact match: "BASE64" or any other text leaves the flag false.
    common.base64 = encoding.is_string() && encoding.get_ref<const std::string&>() == "base64";
    // Out-of-range numbers are pulled in, not refused: 0 becomes 1 and 5000 becomes 2000.
    if (auto limit = whole_number(arg(args, "limit")))
        common.limit = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(*limit, 1, 2000));
    const Json& extensions = arg(args, "extensions");
    if (extensions.is_array()) {
        for (const Json& element : extensions) {
            if (!element.is_string()) continue;
            // A view into `args`, so dropping the leading dots copies nothing. ".PDF" ends as
            // "pdf" and ".tar.gz" as "tar.gz"; when lowering fails, the text is kept as written.
            std::string_view text = element.get_ref<const std::string&>();
            while (text.starts_with('.')) text.remove_prefix(1);
            common.extensions.push_back(unicode_lower(text).value_or(std::string(text)));
        }
    }
    return common;
}

// The name must match exactly. The result is null for a name not in the table, so it has to be
// tested before it is called.
KindReader other_kind_reader(std::string_view name) {
    for (const NamedKindReader& entry : kReaders)
        if (entry.name == name) return entry.reader;
    return nullptr;
}

}  // namespace brelin
