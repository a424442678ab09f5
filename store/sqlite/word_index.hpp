#pragma once
// The index of the words of the live apps' titles and requests, by which a search finds exactly the apps
// its rule finds without reading their rows. Each white-space-separated word of an app's searched text
// (its title, a space and its request, lower-cased as the rule reads them) is stored once, with the apps
// that hold it. A search word holds no white space, so it occurs in an app's text exactly when it occurs in
// one of the text's words: the words that hold it give its apps.
//
// Triggers written in plain SQL list every app whose texts or liveness change as stale, in the same
// transaction as the change, whichever program makes it; the index brings the listed apps up to date
// before it is read.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/sqlite/db.hpp"

namespace brelin {

// A set of app ids, kept as bitmaps of 4096 ids each.
class AppSet {
  public:
    static constexpr int kBlockBits = 12;
    using Block = std::array<std::uint64_t, (1 << kBlockBits) / 64>;

    void add(std::int64_t id);
    bool contains(std::int64_t id) const;
    std::int64_t size() const;
    std::vector<std::int64_t> ids() const;  // ascending
    void unite(std::int64_t block, const Block& bits);
    void keep_common(const AppSet& other);
    const std::map<std::int64_t, Block>& blocks() const { return blocks_; }

  private:
    std::map<std::int64_t, Block> blocks_;
};

// The stored form of one block of ids: their offsets in the block as 16-bit numbers while fewer than 256,
// else the block's bitmap; and back.
std::vector<std::uint8_t> encode_block(const AppSet::Block& bits);
StoreResult<AppSet::Block> decode_block(const std::vector<std::uint8_t>& stored);

// Makes the index's tables and triggers when the file lacks them or has others (an older file, a replaced
// one, whose triggers were dropped) and then lists every app as stale. Runs while the schema is made; the
// words themselves are read by `refresh_word_index`.
StoreResult<void> keep_word_index(Db& db);

// Brings the stale apps' words up to date, a batch of apps per transaction.
StoreResult<void> refresh_word_index(Db& db);

// Brings at most `apps` stale apps up to date in one transaction; false when none was stale.
StoreResult<bool> refresh_word_index_batch(Db& db, std::int64_t apps);

// How many apps the index has still to read, counting no further than `at_most` (so a count stays cheap).
StoreResult<std::int64_t> stale_word_apps(Db& db, std::int64_t at_most);

// The index's words held in memory, so that a search word is looked for among them without reading them
// each time: read whole once, then only the words added since (their ids are never used again), and whole
// again when the file's schema changed or it was written over.
class WordList {
  public:
    // The ids of the words holding `word`, or none when there are more than `at_most`.
    StoreResult<std::optional<std::vector<std::int64_t>>> holding(Db& db, std::string_view word,
                                                                  std::size_t at_most);

  private:
    std::optional<std::pair<std::int64_t, std::uint64_t>> basis_;  // schema version, copies written over
    std::int64_t last_ = 0;
    std::string joined_;               // the words, each followed by a space (which no word holds)
    std::vector<std::size_t> starts_;  // where each word starts in `joined_`
    std::vector<std::int64_t> ids_;
};

// The live apps whose searched text holds `word` (a search word as the rule takes it: lower-cased, read as
// LIKE reads it), or none when it is part of more than `most_words` different words (reading all their apps
// would take longer than holding the apps to the rule). The index must be up to date.
StoreResult<std::optional<AppSet>> apps_with_word(Db& db, WordList& words, const std::string& word,
                                                  std::size_t most_words);

// The words of a searched text (lower-cased, read as LIKE reads it), split at white space.
std::vector<std::string> searched_words(const std::string& title, const std::string& prompt);

// While one lives, the SQL function found_app(id) answers on this thread whether `apps` holds the id.
class FoundApps {
  public:
    explicit FoundApps(const AppSet& apps);
    ~FoundApps();
    FoundApps(const FoundApps&) = delete;
    FoundApps& operator=(const FoundApps&) = delete;

  private:
    const AppSet* previous_;
};

StoreResult<void> register_found_app(Db& db);

}  // namespace brelin
