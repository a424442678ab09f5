#pragma once
// The connector settings cache: every connector's stored record, loaded from the library at most once at a
// time and kept for 30 seconds (a change made elsewhere in the same library shows after at most that long);
// changes made through this program empty it at once.
//
// Thread-safe. One mutex, held across a whole read including the reload from the library (so concurrent
// readers wait for one load), and by `invalidate` (so a load begun before a save never leaves old values in
// place). No other lock is taken under it but the library's own, and it is never held across an await.

#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "store/connectors.hpp"

namespace brelin {

using ConnectorRecords = std::map<std::string, ConnectorState, std::less<>>;
// Loads every record from the library, or the error text.
using LoadConnectorRecords = std::function<std::expected<ConnectorRecords, std::string>()>;

class ConnectorSettingsCache {
  public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    ConnectorSettingsCache();
    ConnectorSettingsCache(const ConnectorSettingsCache&) = delete;
    ConnectorSettingsCache& operator=(const ConnectorSettingsCache&) = delete;

    // A copy of the id's record, loading every record first when never loaded or loaded 30 s ago or more;
    // an id the library does not know gives a record that is not set up. A failed load answers its text and
    // keeps what was cached.
    std::expected<ConnectorState, std::string> record(std::string_view id, const LoadConnectorRecords& load);
    // A copy of every record, always loaded afresh (the connector lists of the commands).
    std::expected<ConnectorRecords, std::string> reload(const LoadConnectorRecords& load);
    // Forgets the records, so that the next read loads again.
    void invalidate();

    // Tests: the clock the age of a load is measured with.
    void set_clock(Clock clock);

  private:
    std::mutex mutex_;
    Clock clock_;
    std::optional<std::chrono::steady_clock::time_point> loaded_at_;
    ConnectorRecords records_;
};

}  // namespace brelin
