#pragma once
// Discovery: the manifests in the connectors folders become connectors, or one problem line each. Two
// folders are looked into, the machine's ("MoxAlt/connectors" in the first absolute folder of
// $XDG_CONFIG_DIRS, /etc/xdg when unset) and the person's ("connectors" in the data folder); every subfolder
// may hold a script plugin "connector.toml" (at most 128 KB) and an MCP server "mcp.toml" (at most 64 KB).
// Connectors built from the same bytes and folder kind are reused for the life of the process.
//
// Thread-safe. A scan runs on the calling thread and does blocking file reads; one scan at a time. It never
// creates a folder nor writes into one.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/connectors/registry.hpp"

namespace brelin {

class McpConnector;

struct ConnectorFolder {
    std::filesystem::path path;
    PluginInfo::Source source = PluginInfo::Source::User;
};

// The machine folder, then the person's; either is left out when it cannot be named.
std::vector<ConnectorFolder> connector_folders();

// The builders of the two manifest kinds: text, fingerprint, folder source and path give a connector or one
// error text.
using PluginCompiler = std::function<std::expected<ConnectorRef, std::string>(
    std::string_view text, std::string hash, PluginInfo::Source source, std::string path)>;
using McpLoader = std::function<std::expected<std::shared_ptr<McpConnector>, std::string>(
    std::string_view text, std::string hash, PluginInfo::Source source, std::string path)>;

// One complete discovery with the script plugin compiler (`compile_plugin`): replaces the registry's
// discovered connectors and problems.
void scan_connectors(ConnectorRegistry& registry);
// The same with the given builders (tests).
void scan_connectors(ConnectorRegistry& registry, const PluginCompiler& compile, const McpLoader& load);

}  // namespace brelin
