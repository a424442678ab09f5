/*
 * Keeps the built-in and discovered connectors and answers lookups by copying shared references
 * out. The built-ins are const after construction and are read without the mutex; the discovered
 * list and the scan's problems are guarded by it, shared for readers and exclusive for
 * set_discovered.
 */
#include "app/state/connector_registry.hpp"

#include <mutex>

namespace brelin {

ConnectorRegistry::ConnectorRegistry(std::vector<ConnectorRef> built_ins)
    : built_ins_(std::move(built_ins)) {}

void ConnectorRegistry::set_discovered(std::vector<ConnectorRef> connectors,
                                       std::vector<ConnectorProblem> problems) {
    std::unique_lock lock(mutex_);
    // Both lists change under one lock, so problems() never pairs one scan's connectors with
    // another's problems.
    discovered_ = std::move(connectors);
    problems_ = std::move(problems);
}

std::vector<ConnectorRef> ConnectorRegistry::discovered() const {
    std::shared_lock lock(mutex_);
    return discovered_;
}

std::vector<ConnectorProblem> ConnectorRegistry::problems() const {
    std::vector<ConnectorProblem> out;
    std::vector<ConnectorRef> connectors;
    {
        std::shared_lock lock(mutex_);
        out = problems_;
        connectors = discovered_;
    }
    // Asked with no lock held: a connector's answer may depend on the tools of the others.
    for (const ConnectorRef& connector : connectors) {
        // A connector without plugin info is listed by its id in place of a path.
        const std::optional<PluginInfo> info = connector->plugin_info();
        for (std::string& text : connector->tool_problems())
            out.push_back({info ? info->path : std::string(connector->id()), std::move(text)});
    }
    return out;
}

std::vector<ConnectorRef> ConnectorRegistry::all() const {
    std::vector<ConnectorRef> list = built_ins_;
    std::shared_lock lock(mutex_);
    list.insert(list.end(), discovered_.begin(), discovered_.end());
    return list;
}

ConnectorRef ConnectorRegistry::find(std::string_view id) const {
    // Built-ins are searched first, so one hides a discovered connector with the same id.
    for (const ConnectorRef& connector : built_ins_)
        if (connector->id() == id) return connector;
    std::shared_lock lock(mutex_);
    for (const ConnectorRef& connector : discovered_)
        if (connector->id() == id) return connector;
    return nullptr;
}

}  // namespace brelin
