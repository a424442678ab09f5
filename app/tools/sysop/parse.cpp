/*
 * Turns a tool name and its JSON arguments into one typed operation, or into an error text at the
 * first failure. parse_sysop looks for a reader through other_kind_reader and in the table here,
 * and leaves a name without one to the connectors. For a name with a reader, the raw texts are
 * checked for bad characters, then the reader builds the operation, and `checked` walks the paths
 * that operation names. Nothing is kept between calls; the readers share the CommonArgs read up
 * front and the folders handed in.
 */
#include "app/tools/sysop/parse.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "app/tools/exec/fs.hpp"
#include "app/tools/sysop/arguments.hpp"
#include "app/tools/sysop/named_paths.hpp"
#include "app/tools/sysop/paths.hpp"
#include "base/unicode.hpp"
#include "core/web/address.hpp"

namespace brelin {
namespace {

using Parsed = std::expected<SysOp, std::string>;

Parsed read_file(const Json& args, const CommonArgs& common, std::span<const Folder>) {
    auto path = required_str_arg(args, "path");
    if (!path) return std::unexpected(std::move(path.error()));
    return sysop::ReadFile{resolve_user_path(*path), common.base64};
}

Parsed write_file(const Json& args, const CommonArgs&, std::span<const Folder>) {
    auto path = required_str_arg(args, "path");
    if (!path) return std::unexpected(std::move(path.error()));
    auto content = required_str_arg(args, "content");
    if (!content) return std::unexpected(std::move(content.error()));
    std::filesystem::path target = resolve_user_path(*path);
    // Worked out while `target` still holds its path, since the next line moves it away. The
    // operation carries both on to the write.
    std::filesystem::path destination = write_destination(target);
    return sysop::WriteFile{std::move(target), std::move(*content), std::move(destination)};
}

Parsed list_dir(const Json& args, const CommonArgs&, std::span<const Folder>) {
    auto path = required_str_arg(args, "path");
    if (!path) return std::unexpected(std::move(path.error()));
    return sysop::ListDir{resolve_user_path(*path)};
}

Parsed run_command(const Json& args, const CommonArgs&, std::span<const Folder>) {
    auto command = required_str_arg(args, "command");
    if (!command) return std::unexpected(std::move(command.error()));
    sysop::RunCommand op{std::move(*command), std::nullopt};
    if (auto cwd = optional_str_arg(args, "cwd")) op.cwd = resolve_user_path(*cwd);
    return op;
}

Parsed open_url(const Json& args, const CommonArgs&, std::span<const Folder>) {
    auto url = required_str_arg(args, "url");
    if (!url) return std::unexpected(std::move(url.error()));
    auto address = web::normalize_address(*url);
    if (!address) return std::unexpected(std::move(address.error()));
    return sysop::OpenUrl{std::move(*address)};
}

// The ranges are spelled out, so the locale plays no part and a byte of 0x80 or more fails: a
// token is plain ASCII.
bool tchar(char c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// A header value may hold tabs but no other control character: a line break would start a header of its own.
bool header_value(std::string_view value) {
    return std::ranges::none_of(value, [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        // Compared as unsigned: where char is signed, the UTF-8 byte 0xC3 would be -61, count as
        // below 0x20 and get accented text refused.
        return (byte < 0x20 && byte != '\t') || byte == 0x7F;
    });
}

// The method and the headers as they will be sent, checked before anyone is asked.
std::optional<std::string> bad_request_line(const sysop::HttpRequest& op) {
    if (!http_token(op.method)) return "`method` must be an HTTP method such as GET or POST.";
    if (!op.headers) return std::nullopt;
    for (auto it = op.headers->begin(); it != op.headers->end(); ++it) {
        if (!http_token(it.key()))
            return "Each header name must be an HTTP token, without spaces or line breaks.";
        if (it.value().is_string() && !header_value(it.value().get_ref<const std::string&>()))
            return fmt::format(
                "The value of header `{}` must not hold line breaks or other control characters.", it.key());
    }
    return std::nullopt;
}

Parsed http_request(const Json& args, const CommonArgs& common, std::span<const Folder>) {
    auto text = optional_str_arg(args, "url");
    // A view into `text`, which has to outlive it. A url that is missing, not a text or just white
    // space gives the same empty view and the same error.
    const std::string_view trimmed = text ? trim_white(*text) : std::string_view();
    if (trimmed.empty()) return std::unexpected(std::string("Missing `url`."));
    auto url = web::parse_url(trimmed);
    if (!url) return std::unexpected(fmt::format("Bad url: {}", url.error()));
    if (url->scheme != "http" && url->scheme != "https")
        return std::unexpected(std::string("Only http and https URLs are allowed."));
    sysop::HttpRequest op;
    op.url = std::move(*url);
    const std::string method = optional_str_arg(args, "method").value_or("GET");
    // `post` becomes `POST`. An empty text counts as given, so it does not turn into GET and
    // http_token refuses it below; without an upper-case form the method stays as written for that
    // same check.
    op.method = unicode_upper(method).value_or(method);
    if (args.is_object()) {
        if (auto headers = args.find("headers"); headers != args.end() && headers->is_object())
            op.headers = *headers;
    }
    op.body = optional_str_arg(args, "body");
    op.base64 = common.base64;
    if (auto bad = bad_request_line(op)) return std::unexpected(std::move(*bad));
    return op;
}

Parsed list_connectors(const Json&, const CommonArgs&, std::span<const Folder>) {
    return sysop::ListConnectors{};
}

// parse_sysop goes through these rows after other_kind_reader, so a name known to both gets the
// reader listed here.
constexpr NamedKindReader kOwnKinds[] = {
    {"read_file", read_file},       {"write_file", write_file},           {"list_dir", list_dir},
    {"http_request", http_request}, {"run_command", run_command},         {"open_url", open_url},
    {"browse", open_url},           {"list_connectors", list_connectors},
};

// The text arguments that reach a system call, a command line or a request line: none may hold a NUL (the
// call would stop at it, so the card would show what never runs). Names of files and folders hold no control
// character either.
constexpr std::string_view kTextKeys[] = {"path", "cwd",    "from_path", "folder", "name", "command",
                                          "url",  "method", "mime",      "tag",    "user", "code"};
// bad_characters walks kTextKeys and looks each key up here, so a key listed here alone would go
// unchecked. A line break in `command` passes because that key is absent here; one in `path` is
// refused.
constexpr std::string_view kNameKeys[] = {"path", "cwd", "from_path", "folder", "name"};

Parsed checked(Parsed op) {
    if (!op) return op;
    // A command's working folder has its own, wider rule below.
    const bool runs_command = std::holds_alternative<sysop::RunCommand>(*op);
    for (const NamedPath& named : named_paths(*op))
        if (!runs_command && reaches_process_secrets(named.path))
            return std::unexpected(std::string(kProcessEntryRefusal));
    // The process-entry rule finds nothing in `/proc/sys`, as `sys` names no process, yet this
    // wider rule refuses it. Without a `cwd` there is nothing to test.
    if (const auto* command = std::get_if<sysop::RunCommand>(&*op);
        command && command->cwd && reaches_proc(*command->cwd))
        return std::unexpected(
            std::string("The working folder `cwd` leads into /proc, where no command runs."));
    return op;
}

Parsed connector_tool(std::string_view name, const Json& args, ConnectorTools* connectors) {
    auto match = find_connector_tool(connectors, name);
    if (!match) return std::unexpected(fmt::format("Unknown tool `{}`.", name));
    // Null stands for no arguments and becomes `{}` below, so a call built here holds an object
    // either way; a text, a number or a list is refused.
    if (!args.is_object() && !args.is_null())
        return std::unexpected(std::string("Tool arguments must be an object."));
    return ConnectorToolCall{std::move(match->connector), std::string(name),
                             args.is_null() ? Json::object() : args, std::move(match->title), match->access};
}

}  // namespace

bool http_token(std::string_view text) {
    // all_of is true for an empty range, so the empty text needs its own test.
    return !text.empty() && std::ranges::all_of(text, tchar);
}

std::expected<SysOp, std::string> parse_sysop(std::string_view name, const Json& args,
                                              std::span<const Folder> folders, ConnectorTools* connectors) {
    const CommonArgs common = read_common_args(args);
    KindReader reader = other_kind_reader(name);
    for (const NamedKindReader& entry : kOwnKinds)
        if (entry.name == name) reader = entry.reader;
    // Connectors are asked after both look-ups fail, so a connector's tool called `read_file`
    // cannot take the place of the built-in one.
    if (!reader) return connector_tool(name, args, connectors);
    // Has to see the texts as given, before a reader changes them: http_request, for one, trims
    // its url.
    if (auto bad = bad_characters(args, kTextKeys, kNameKeys)) return std::unexpected(std::move(*bad));
    return checked(reader(args, common, folders));
}

}  // namespace brelin
