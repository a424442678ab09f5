#include "app/tools/sysop/parse.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "app/tools/sysop/arguments.hpp"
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
    return sysop::WriteFile{resolve_user_path(*path), std::move(*content)};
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

Parsed http_request(const Json& args, const CommonArgs& common, std::span<const Folder>) {
    auto text = optional_str_arg(args, "url");
    const std::string_view trimmed = text ? trim_white(*text) : std::string_view();
    if (trimmed.empty()) return std::unexpected(std::string("Missing `url`."));
    auto url = web::parse_url(trimmed);
    if (!url) return std::unexpected(fmt::format("Bad url: {}", url.error()));
    if (url->scheme != "http" && url->scheme != "https")
        return std::unexpected(std::string("Only http and https URLs are allowed."));
    sysop::HttpRequest op;
    op.url = std::move(*url);
    const std::string method = optional_str_arg(args, "method").value_or("GET");
    op.method = unicode_upper(method).value_or(method);
    if (args.is_object()) {
        if (auto headers = args.find("headers"); headers != args.end() && headers->is_object())
            op.headers = *headers;
    }
    op.body = optional_str_arg(args, "body");
    op.base64 = common.base64;
    return op;
}

Parsed list_connectors(const Json&, const CommonArgs&, std::span<const Folder>) {
    return sysop::ListConnectors{};
}

constexpr NamedKindReader kOwnKinds[] = {
    {"read_file", read_file},       {"write_file", write_file},           {"list_dir", list_dir},
    {"http_request", http_request}, {"run_command", run_command},         {"open_url", open_url},
    {"browse", open_url},           {"list_connectors", list_connectors},
};

Parsed connector_tool(std::string_view name, const Json& args, ConnectorTools* connectors) {
    auto match = find_connector_tool(connectors, name);
    if (!match) return std::unexpected(fmt::format("Unknown tool `{}`.", name));
    if (!args.is_object() && !args.is_null())
        return std::unexpected(std::string("Tool arguments must be an object."));
    return ConnectorToolCall{std::move(match->connector), std::string(name),
                             args.is_null() ? Json::object() : args, std::move(match->title), match->access};
}

}  // namespace

std::expected<SysOp, std::string> parse_sysop(std::string_view name, const Json& args,
                                              std::span<const Folder> folders, ConnectorTools* connectors) {
    const CommonArgs common = read_common_args(args);
    for (const NamedKindReader& entry : kOwnKinds)
        if (entry.name == name) return entry.reader(args, common, folders);
    if (KindReader reader = other_kind_reader(name)) return reader(args, common, folders);
    return connector_tool(name, args, connectors);
}

}  // namespace brelin
