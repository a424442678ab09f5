#pragma once
// What ranking keeps of the apps' texts between calls, so that ranking again reads only the apps whose texts
// changed since: the titles and request chains of the apps ranked last, read into words. Temporary triggers
// of the connection tell which apps' texts changed or went; a write by another connection or process (which
// no trigger of this one sees), a change of schema or a replaced library forgets everything.

#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "store/fuzzy.hpp"
#include "store/sqlite/db.hpp"

namespace brelin {

class TextCache {
  public:
    // Installs the triggers and the SQL function they call; again after a replace (a migration that rebuilds
    // the apps table drops them). Under the connection lock.
    StoreResult<void> attach(Db& db);
    // Everything kept is forgotten (the library's rows were replaced underneath). Under the connection lock.
    void forget_all();

    // Held while ranking: one ranking at a time uses the book and the apps.
    std::mutex mutex;
    WordBook book;
    struct App {
        WordBook::Text title, chain;
    };
    std::unordered_map<std::int64_t, App> apps;

    // Under `mutex` and the connection lock, with the connection's stamp taken before anything is read:
    // drops the apps the triggers reported since the last call, or all of them when the file changed other
    // than through this connection's statements since then. A book grown past its bound starts again.
    void apply_changes(const DbStamp& now);
    // Under `mutex`: keeps only these apps when many more are held.
    void keep_only(const std::vector<std::int64_t>& ids);

    // Called by the triggers, under the connection lock.
    void text_changed(std::int64_t id);

  private:
    std::mutex changed_mutex_;
    std::vector<std::int64_t> changed_;
    bool all_changed_ = false;
    std::optional<DbStamp> read_in_;  // the state of the file the kept apps were read in
};

}  // namespace brelin
