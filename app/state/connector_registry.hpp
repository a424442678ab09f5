#pragma once
// The connectors of one program: the built-ins in their order, always first, then the discovered ones
// (script plugins, then MCP servers) with the problems of the scan that found them. The set-up step makes
// one with the built-ins and puts it in `AppServices::connectors`; discovery replaces the discovered part
// whole. A state made without it has an empty one: no connector at all.
//
// Thread-safe. A connector handed out stays valid for as long as its holder keeps it, whatever is
// discovered later.

#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/connectors/connector.hpp"

namespace brelin {

using ConnectorRef = std::shared_ptr<const Connector>;

// A manifest that did not become a connector: its path (as text) and why.
struct ConnectorProblem {
    std::string path;
    std::string error;
};

class ConnectorRegistry {
  public:
    ConnectorRegistry() = default;
    explicit ConnectorRegistry(std::vector<ConnectorRef> built_ins);
    ConnectorRegistry(const ConnectorRegistry&) = delete;
    ConnectorRegistry& operator=(const ConnectorRegistry&) = delete;

    // Replaces the discovered connectors and the problems with one scan's.
    void set_discovered(std::vector<ConnectorRef> connectors, std::vector<ConnectorProblem> problems = {});
    std::vector<ConnectorRef> discovered() const;
    // The last scan's problems, in the order met (empty before the first scan), then those the discovered
    // connectors found since (`Connector::tool_problems`, by their manifest's path).
    std::vector<ConnectorProblem> problems() const;

    // The built-ins in their order, then the discovered connectors.
    std::vector<ConnectorRef> all() const;
    // The first connector whose id is exactly `id`, or null.
    ConnectorRef find(std::string_view id) const;

  private:
    const std::vector<ConnectorRef> built_ins_;
    mutable std::shared_mutex mutex_;
    std::vector<ConnectorRef> discovered_;
    std::vector<ConnectorProblem> problems_;
};

}  // namespace brelin
