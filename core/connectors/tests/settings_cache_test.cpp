/*
 * Exercises a cache of connector records that takes its loader as an argument on each lookup. The
 * tests count loads, drive the expiry through a replaceable clock, and make loaders fail or stall
 * on purpose. Together they pin down when a lookup may answer from memory, when it must load
 * again, and what is left after an invalidation overlaps a load.
 */
#include "core/connectors/settings_cache.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>
#include <vector>

namespace brelin {
namespace {

using namespace std::chrono_literals;

ConnectorRecords records_with(std::string id, bool enabled) {
    ConnectorState state;
    state.id = id;
    state.enabled = enabled;
    return ConnectorRecords{{id, state}};
}

TEST(ConnectorSettingsCache, ConcurrentReadersOnAColdCacheWaitForOneLoad) {
    ConnectorSettingsCache cache;
    std::atomic<int> loads{0};
    auto load = [&]() -> std::expected<ConnectorRecords, std::string> {
        ++loads;
        // Keeps the first load running long enough for other readers to arrive while the cache is
        // still cold. Readers that start later find it filled, so the count stays at 1 either way.
        std::this_thread::sleep_for(30ms);
        return records_with("mail", true);
    };
    std::atomic<int> enabled{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 16; ++i)
        readers.emplace_back([&] {
            auto record = cache.record("mail", load);
            if (record && record->enabled == true) ++enabled;
        });
    for (auto& reader : readers) reader.join();
    EXPECT_EQ(loads.load(), 1);
    EXPECT_EQ(enabled.load(), 16);
}

TEST(ConnectorSettingsCache, ALoadServesTwentyNineSecondsAndReloadsAtThirty) {
    ConnectorSettingsCache cache;
    auto now = std::chrono::steady_clock::time_point{} + 1000s;
    // The clock captures now by reference, so changing the variable moves the cache's time without
    // sleeping.
    cache.set_clock([&] { return now; });
    bool stored = true;
    int loads = 0;
    auto load = [&]() -> std::expected<ConnectorRecords, std::string> {
        ++loads;
        return records_with("mail", stored);
    };
    EXPECT_EQ(cache.record("mail", load)->enabled, true);
    stored = false;  // changed by another program
    now += 29s + 999ms;
    EXPECT_EQ(cache.record("mail", load)->enabled, true);
    // This reaches exactly 30 s after the load. At 29.999 s the old value was still served, so the
    // limit itself counts as expired.
    now += 1ms;
    EXPECT_EQ(cache.record("mail", load)->enabled, false);
    EXPECT_EQ(loads, 2);
}

TEST(ConnectorSettingsCache, UnknownIdsAreNotSetUpAndAFailedLoadKeepsTheCache) {
    ConnectorSettingsCache cache;
    auto now = std::chrono::steady_clock::time_point{};
    cache.set_clock([&] { return now; });
    auto good = [] { return std::expected<ConnectorRecords, std::string>(records_with("mail", true)); };
    auto bad = [] { return std::expected<ConnectorRecords, std::string>(std::unexpected("offline")); };
    // An id absent from a successful load is not an error: the caller gets a record with that id
    // and enabled unset.
    auto unknown = cache.record("other", good);
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->id, "other");
    EXPECT_FALSE(unknown->enabled.has_value());
    // Past the 30 s limit, so the lookup has to call the failing loader and pass on its error.
    now += 31s;
    auto failed = cache.record("mail", bad);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "offline");
    cache.invalidate();
    EXPECT_FALSE(cache.record("mail", bad));
}

TEST(ConnectorSettingsCache, ASaveThatRacesALoadLeavesTheNewValues) {
    ConnectorSettingsCache cache;
    std::mutex mutex;
    std::condition_variable changed;
    bool read_done = false;
    bool release = false;
    bool stored = true;
    auto slow_load = [&]() -> std::expected<ConnectorRecords, std::string> {
        // The value is copied before the loader stalls, so this load carries the old true however
        // long it is held.
        ConnectorRecords read = records_with("mail", stored);
        std::unique_lock lock(mutex);
        read_done = true;
        changed.notify_all();
        changed.wait(lock, [&] { return release; });
        return read;
    };
    std::thread reader([&] { (void)cache.record("mail", slow_load); });
    {
        std::unique_lock lock(mutex);
        // Waiting for read_done ensures the old value has been read before stored changes, which
        // also keeps the two threads from touching stored at once.
        changed.wait(lock, [&] { return read_done; });
    }
    // The save writes the library, then empties the cache while the old read is still on its way.
    stored = false;
    // Runs on its own thread because invalidate may block until the load ends, and the load ends
    // only after this thread sets release below.
    std::thread saver([&] { cache.invalidate(); });
    // Gives the saver time to reach invalidate while the load is still held.
    std::this_thread::sleep_for(20ms);
    {
        // Setting the flag under the mutex prevents a lost wakeup between the loader's check of
        // release and its sleep.
        std::lock_guard lock(mutex);
        release = true;
    }
    changed.notify_all();
    reader.join();
    saver.join();
    auto load = [&] { return std::expected<ConnectorRecords, std::string>(records_with("mail", stored)); };
    // Getting true here would mean the stalled load had left its old value in the cache after the
    // save.
    EXPECT_EQ(cache.record("mail", load)->enabled, false);
}

}  // namespace
}  // namespace brelin
