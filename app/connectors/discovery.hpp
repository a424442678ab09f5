#pragma once
// Discovery: the manifests in the connectors folders become connectors, or one problem line each. Two
// folders are looked into, the machine's ("MoxAlt/connectors" in the first absolute folder of
// $XDG_CONFIG_DIRS, /etc/xdg when unset) and the person's ("connectors" in the data folder); every subfolder
// may hold a script plugin "connector.toml" (at most 128 KB) and an MCP server "mcp.toml" (at most 64 KB).
// A scan's connectors and problems go into the program's registry; connectors built from the same bytes and
// folder kind are reused for as long as the discovery lives (an MCP server keeps running across rescans).
//
// Thread-safe. A scan runs on the calling thread and does blocking file reads; one scan at a time. It never
// creates a folder nor writes into one.

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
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

class ConnectorDiscovery {
  public:
    // With the script plugin compiler (`compile_plugin`) and the MCP manifest reader.
    explicit ConnectorDiscovery(std::shared_ptr<ConnectorRegistry> registry);
    // With the given builders (tests).
    ConnectorDiscovery(std::shared_ptr<ConnectorRegistry> registry, PluginCompiler compile, McpLoader load);
    ~ConnectorDiscovery();
    ConnectorDiscovery(const ConnectorDiscovery&) = delete;
    ConnectorDiscovery& operator=(const ConnectorDiscovery&) = delete;

    // One complete discovery: replaces the registry's discovered connectors and problems.
    void scan();

  private:
    // A manifest's fingerprint and the kind of folder it was found in.
    using Key = std::pair<std::string, PluginInfo::Source>;

    const std::shared_ptr<ConnectorRegistry> registry_;
    const PluginCompiler compile_;
    const McpLoader load_;
    // One scan at a time: two overlapping scans could build two connectors for one manifest. It guards the
    // caches below.
    std::mutex scan_mutex_;
    std::map<Key, ConnectorRef> plugins_;
    std::map<Key, std::shared_ptr<McpConnector>> servers_;
};

}  // namespace brelin
