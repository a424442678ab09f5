#pragma once
// Reading an "mcp.toml": the document's keys and types, then the checks on its values, then the
// `McpConnector` it describes. Thread-safe: nothing here keeps state.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "app/connectors/mcp/connector.hpp"

namespace brelin {

// One to `max` characters: a lowercase ASCII letter, then lowercase ASCII letters, digits or "_".
bool is_manifest_key(std::string_view text, std::size_t max);

// The manifest's values checked and settled, or the first failure's text ("mcp.toml: …" for the document's
// shape, the plain sentence for a value).
std::expected<McpManifest, std::string> read_mcp_manifest(std::string_view text, std::string hash,
                                                          PluginInfo::Source source, std::string path);

// The connector of a manifest that discovery read (its text, SHA-256 fingerprint, folder source and path).
std::expected<std::shared_ptr<McpConnector>, std::string> load_mcp_manifest(std::string_view text,
                                                                            std::string hash,
                                                                            PluginInfo::Source source,
                                                                            std::string path);

}  // namespace brelin
