/*
 * Turns the manifest files in two folders into connectors and hands them, with a problem line for
 * what was refused, to the shared registry. A scan lists the folders, reads and hashes the
 * manifests, reuses a cached connector or builds a new one, then checks its id and, for script
 * plugins, its tool names against what was taken before. Order decides conflicts: the machine
 * folder comes before the person's, subfolders go by name, and script plugins come before MCP
 * servers, so the earlier one keeps the name. The two caches outlive a scan, and `scan_mutex_` is
 * held for its whole length.
 */
#include "app/connectors/discovery.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>

#include "app/connectors/mcp/connector.hpp"
#include "app/connectors/mcp/manifest.hpp"
#include "app/connectors/registry.hpp"
#include "base/file.hpp"
#include "base/hash.hpp"
#include "base/unicode.hpp"
#include "core/connectors/builtins.hpp"
#include "core/connectors/plugin/connector.hpp"
#include "core/paths.hpp"
#include "core/tools/catalogue.hpp"

namespace brelin {

namespace fs = std::filesystem;

namespace {

// The problem line for an oversized file divides the limit by 1024, so this one reads "is larger
// than 128 KB."; keep limits whole multiples of 1024.
constexpr std::size_t kPluginLimit = 128 * 1024;
constexpr std::size_t kServerLimit = 64 * 1024;

// Paths are raw bytes while problem lines are text, so bytes that are not UTF-8 are replaced. The
// result is for showing and may not open the same file again.
std::string path_text(const fs::path& path) {
    return utf8_lossy(path.native());
}

// The subfolders of `folder` (links followed), sorted by the bytes of their names.
std::vector<fs::path> list_subfolders(const fs::path& folder) {
    // A folder that is missing or cannot be opened gives an empty list and no problem line, as a
    // person may well have no connectors folder.
    std::vector<fs::path> out;
    std::error_code error;
    fs::directory_iterator it(folder, error);
    if (error) return out;
    // Stepping with an error code keeps a failing directory read from throwing; the subfolders
    // gathered up to then are still returned.
    for (; it != fs::directory_iterator(); it.increment(error)) {
        if (error) break;
        // A separate error code, so that one entry whose kind cannot be read is skipped without
        // ending the listing.
        std::error_code kind_error;
        if (it->is_directory(kind_error)) out.push_back(it->path());
    }
    // The file system returns entries in no fixed order. Since the first connector of an id wins,
    // sorting makes the winner the same at every scan. It compares bytes, so "10-a" comes before
    // "9-a".
    std::ranges::sort(out, [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
    return out;
}

// Follows links, so a link to a regular file counts. A missing manifest is no problem to report:
// both manifest kinds are looked for in the same subfolders, and most hold just one.
bool manifest_is_file(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

struct Manifest {
    std::string text;
    std::string hash;
};

// The hash covers the bytes exactly as read, so any edit, even to a comment, gives a new cache key
// and a new connector.
std::expected<Manifest, std::string> read_manifest_file(const fs::path& path, std::string_view name,
                                                        std::size_t limit) {
    auto bytes = read_regular_file(path, limit);
    if (!bytes) {
        if (bytes.error().kind == FileError::Kind::too_large)
            return std::unexpected(std::string(name) + " is larger than " + std::to_string(limit / 1024) +
                                   " KB.");
        return std::unexpected(bytes.error().text());
    }
    Manifest manifest{std::move(*bytes), {}};
    manifest.hash = sha256_hex(manifest.text);
    if (!valid_utf8(manifest.text)) return std::unexpected(std::string(name) + " is not UTF-8 text.");
    return manifest;
}

// The manifest path of the connector in `taken` that has `id`, or none.
template <typename Ref>
std::optional<std::string> provider_of(const std::vector<Ref>& taken, std::string_view id) {
    // `plugin_info()` is dereferenced without a check, so `taken` must hold only connectors that
    // have one; built-in connectors have none.
    for (const Ref& connector : taken)
        if (connector->id() == id) return connector->plugin_info()->path;
    return std::nullopt;
}

// Every manifest `name` in the subfolders of `folders`, in order: the connector built from the same bytes and
// folder kind before (from `cache`), else one built now (and cached), handed to `take`; or a problem line.
template <typename Cache, typename Build, typename Take>
void for_each_manifest(const std::vector<ConnectorFolder>& folders, std::string_view name, std::size_t limit,
                       Cache& cache, const Build& build, std::vector<ConnectorProblem>& problems,
                       const Take& take) {
    for (const ConnectorFolder& folder : folders) {
        for (const fs::path& sub : list_subfolders(folder.path)) {
            const fs::path file = sub / name;
            if (!manifest_is_file(file)) continue;
            const std::string where = path_text(file);
            auto manifest = read_manifest_file(file, name, limit);
            if (!manifest) {
                problems.push_back({where, std::move(manifest.error())});
                continue;
            }
            // The source is part of the key because it is passed to the builder: the same bytes in
            // the machine's and the person's folder make two connectors. Two copies within one
            // folder kind share one connector, and the id check in `take` then reports the second.
            const typename Cache::key_type key{manifest->hash, folder.source};
            typename Cache::mapped_type connector;
            if (auto hit = cache.find(key); hit != cache.end()) connector = hit->second;
            if (!connector) {
                // A failed build is not cached, so the manifest is tried again, and its problem
                // reported again, at the next scan.
                auto built = build(manifest->text, manifest->hash, folder.source, where);
                if (!built) {
                    problems.push_back({where, std::move(built.error())});
                    continue;
                }
                connector = std::move(*built);
                cache.insert_or_assign(key, connector);
            }
            take(std::move(connector), where);
        }
    }
}

// Who holds each tool name already: the assistant's own tools and the built-in connectors' ("Brelin"), then
// the plugins taken so far (their manifest's path). A model request must never hold two tools of one name.
using ToolOwners = std::map<std::string, std::string, std::less<>>;

ToolOwners builtin_tool_owners(const ConnectorRegistry& registry) {
    ToolOwners owners;
    std::vector<llm::ToolDef> own = tools::tool_definitions();
    for (auto more : {tools::citation_tool_definitions(), tools::invite_tool_definitions(),
                      std::vector<llm::ToolDef>{tools::render_openui_tool()}})
        own.insert(own.end(), more.begin(), more.end());
    // `emplace` keeps the first owner of a name, so adding a name twice does no harm.
    for (const llm::ToolDef& tool : own) owners.emplace(tool.name, "Brelin");
    for (std::string_view name : {"request_tools", "find_tools", "read_reference_app"})
        owners.emplace(std::string(name), "Brelin");
    // The registry may still hold the plugins of the scan before. Skipping those with a
    // `plugin_info()` keeps a rescan from finding a plugin's tool names taken by the plugin
    // itself.
    for (const ConnectorRef& connector : registry.all())
        if (!connector->plugin_info())
            for (const ConnectorTool& tool : connector->tools()) owners.emplace(tool.name, "Brelin");
    return owners;
}

// The problem of a plugin offering a tool whose name is taken; none when all its names are free.
std::optional<std::string> tool_name_clash(const Connector& connector, const ToolOwners& owners) {
    // One taken name refuses the whole plugin, and only the first clash is reported.
    for (const ConnectorTool& tool : connector.tools())
        if (auto owner = owners.find(tool.name); owner != owners.end())
            return tool_name_taken_text(tool.name, owner->second);
    return std::nullopt;
}

}  // namespace

std::vector<ConnectorFolder> connector_folders() {
    std::vector<ConnectorFolder> folders;
    std::string dirs = "/etc/xdg";
    // An empty variable counts as unset.
    if (const char* value = std::getenv("XDG_CONFIG_DIRS"); value && *value) dirs = value;
    std::string_view rest(dirs);
    while (!rest.empty()) {
        const std::size_t end = rest.find(':');
        const std::string_view folder = rest.substr(0, end);
        // Relative and empty entries are passed over, and the first absolute one ends the search
        // whether or not it exists. With "conf:/opt/xdg:/etc/xdg", "conf" is skipped, "/opt/xdg"
        // is taken and "/etc/xdg" is not looked at.
        if (folder.starts_with('/')) {
            folders.push_back({fs::path(folder) / "MoxAlt" / "connectors", PluginInfo::Source::Machine});
            break;
        }
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    // The environment's answer comes first, then the place under the user's data base. With
    // neither, the person's folder is left out.
    std::optional<fs::path> home = home_from_env();
    if (!home) home = home_under(user_data_base());
    if (home) folders.push_back({*home / "connectors", PluginInfo::Source::User});
    return folders;
}

ConnectorDiscovery::ConnectorDiscovery(std::shared_ptr<ConnectorRegistry> registry)
    : ConnectorDiscovery(
          std::move(registry),
          [](std::string_view text, std::string hash, PluginInfo::Source source,
             std::string path) -> std::expected<ConnectorRef, std::string> {
              // The compiled plugin is converted to a `ConnectorRef` here to fit `PluginCompiler`;
              // `load_mcp_manifest` already has the shape of `McpLoader` and is passed as it is.
              auto plugin = compile_plugin(text, std::move(hash), source, std::move(path));
              if (!plugin) return std::unexpected(std::move(plugin.error()));
              return ConnectorRef(std::move(*plugin));
          },
          load_mcp_manifest) {}

ConnectorDiscovery::ConnectorDiscovery(std::shared_ptr<ConnectorRegistry> registry, PluginCompiler compile,
                                       McpLoader load)
    : registry_(std::move(registry)), compile_(std::move(compile)), load_(std::move(load)) {}

ConnectorDiscovery::~ConnectorDiscovery() = default;

void ConnectorDiscovery::scan() {
    std::lock_guard scanning(scan_mutex_);
    const std::vector<ConnectorFolder> folders = connector_folders();
    std::vector<ConnectorProblem> found_problems;
    std::vector<ConnectorRef> plugins;
    std::vector<std::shared_ptr<McpConnector>> servers;

    auto builtin = [](std::string_view id) {
        for (std::string_view known :
             {kEmailConnector, kSqliteConnector, kPostgresConnector, kSqlServerConnector, kAppsConnector})
            if (known == id) return true;
        return false;
    };

    ToolOwners tool_owners = builtin_tool_owners(*registry_);
    for_each_manifest(
        folders, "connector.toml", kPluginLimit, plugins_, compile_, found_problems,
        [&](ConnectorRef connector, const std::string& where) {
            const std::string id(connector->id());
            // The id is checked before the tool names, so a plugin present in both folders is
            // reported as already provided and not as a clash of its own tools.
            if (builtin(id)) {
                found_problems.push_back({where, "`" + id + "` is the id of a built-in connector."});
            } else if (auto earlier = provider_of(plugins, id)) {
                found_problems.push_back({where, "`" + id + "` is already provided by " + *earlier + "."});
            } else if (auto clash = tool_name_clash(*connector, tool_owners)) {
                found_problems.push_back({where, std::move(*clash)});
            } else {
                // Names are claimed only once the plugin is accepted; a refused plugin must not
                // block a later one from using them.
                for (const ConnectorTool& tool : connector->tools()) tool_owners.emplace(tool.name, where);
                plugins.push_back(std::move(connector));
            }
        });

    for_each_manifest(
        folders, "mcp.toml", kServerLimit, servers_, load_, found_problems,
        [&](std::shared_ptr<McpConnector> connector, const std::string& where) {
            const std::string id(connector->id());
            // Servers are compared with the finished plugin list, so this pass has to follow the
            // plugin pass.
            if (builtin(id) || provider_of(plugins, id)) {
                found_problems.push_back({where, "`" + id + "` is the id of another connector."});
            } else if (auto earlier = provider_of(servers, id)) {
                found_problems.push_back({where, "`" + id + "` is already provided by " + *earlier + "."});
            } else {
                servers.push_back(std::move(connector));
            }
        });

    // A server's tools are known only once it runs, and may change at each start: each server learns who
    // holds names before it (the assistant, the built-ins, the plugins, the servers taken before it), and
    // leaves a listed tool of a taken name out, with a problem line, whenever it is asked.
    auto fixed_owners = std::make_shared<const ToolOwners>(std::move(tool_owners));
    // Weak references, so that a server's callback does not keep alive another server that has
    // since been dropped.
    std::vector<std::pair<std::weak_ptr<const McpConnector>, std::string>> earlier;
    for (const auto& server : servers) {
        // `earlier` is copied as it stands now: of servers A, B and C, A gets an empty list, B
        // gets A, and C gets A and B. The first server thus keeps a shared name. Reused servers
        // are set again too, since the plugins and the order may have changed since the last scan.
        server->set_name_owner([fixed_owners, earlier](std::string_view name) -> std::optional<std::string> {
            if (auto owner = fixed_owners->find(name); owner != fixed_owners->end()) return owner->second;
            for (const auto& [weak, path] : earlier) {
                auto other = weak.lock();
                if (!other) continue;
                for (const ConnectorTool& tool : other->tools())
                    if (tool.name == name) return path;
            }
            return std::nullopt;
        });
        earlier.emplace_back(server, server->plugin_info()->path);
    }

    // Servers this scan dropped stop, unless a start or call holds them now.
    for (const auto& [key, connector] : servers_)
        if (std::ranges::find(servers, connector) == servers.end()) connector->stop_if_idle();

    // The moves must come after the loop above, which looks for cached servers in `servers`;
    // moving them out leaves null pointers there.
    std::vector<ConnectorRef> list = std::move(plugins);
    for (auto& server : servers) list.push_back(std::move(server));
    registry_->set_discovered(std::move(list), std::move(found_problems));
}

}  // namespace brelin
