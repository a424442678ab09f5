/*
 * Serves connector records from a copy in memory and fetches them through the caller's loader when
 * the copy is absent or too old. The mutex is not recursive and stays locked while the loader
 * runs, so a loader must not call back into the same cache.
 */
#include "core/connectors/settings_cache.hpp"

namespace brelin {

namespace {

constexpr std::chrono::seconds kCacheLife{30};

}  // namespace

ConnectorSettingsCache::ConnectorSettingsCache() : clock_([] { return std::chrono::steady_clock::now(); }) {}

std::expected<ConnectorState, std::string> ConnectorSettingsCache::record(std::string_view id,
                                                                          const LoadConnectorRecords& load) {
    std::lock_guard lock(mutex_);
    // Read before the load, so the time the load takes counts towards the records' age.
    const auto now = clock_();
    // Whole seconds: a load 29.9 s ago still serves.
    if (!loaded_at_ || std::chrono::duration_cast<std::chrono::seconds>(now - *loaded_at_) >= kCacheLife) {
        auto loaded = load();
        // The old load time stays too, so the next call tries again.
        if (!loaded) return std::unexpected(std::move(loaded.error()));
        records_ = std::move(*loaded);
        loaded_at_ = now;
    }
    if (auto found = records_.find(id); found != records_.end()) return found->second;
    ConnectorState unknown;
    unknown.id = std::string(id);
    return unknown;
}

std::expected<ConnectorRecords, std::string> ConnectorSettingsCache::reload(
    const LoadConnectorRecords& load) {
    std::lock_guard lock(mutex_);
    auto loaded = load();
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    records_ = std::move(*loaded);
    loaded_at_ = clock_();
    return records_;
}

void ConnectorSettingsCache::invalidate() {
    std::lock_guard lock(mutex_);
    loaded_at_.reset();
    records_.clear();
}

void ConnectorSettingsCache::set_clock(Clock clock) {
    std::lock_guard lock(mutex_);
    clock_ = std::move(clock);
}

}  // namespace brelin
