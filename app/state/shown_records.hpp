#pragma once
// What an application state's app frames showed: per app of its library, the record of the pictures its page
// showed (core/publishing/shown.hpp), kept between the frames' calls so that the library's page is read at
// most every few seconds and the stored texts follow the changes in order. The frames' calls fill it
// (app/agent/widget.cpp); dropping entries loses nothing, the library keeps the records.
//
// Thread-safe: the entries sit behind the state's lock (`AppState::shown`); an entry's stored writes are
// ordered by its own mutex.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "core/async/async_mutex.hpp"
#include "core/publishing/shown.hpp"

namespace brelin {

class Store;

struct ShownEntry {
    // The content key of the app's page as last read, and when; guarded by the state's lock, as `record` is.
    std::string page_version;
    std::chrono::steady_clock::time_point checked_at;
    publish::ShownRecord record;
    // Held from the change of `record` until its text is stored, so the stored texts follow the changes.
    AsyncMutex writes;
};

// The Store object in use (its control block, which the weak reference keeps, so no later Store is mistaken
// for it) and the app.
struct ShownKey {
    std::weak_ptr<Store> store;
    std::int64_t app = 0;
};
struct ShownKeyLess {
    bool operator()(const ShownKey& a, const ShownKey& b) const {
        if (a.store.owner_before(b.store)) return true;
        if (b.store.owner_before(a.store)) return false;
        return a.app < b.app;
    }
};
using ShownEntries = std::map<ShownKey, std::shared_ptr<ShownEntry>, ShownKeyLess>;

}  // namespace brelin
