/*
 * Maintains an inverted index from words to app ids in SQLite and answers word searches from it.
 * Triggers put changed apps on a stale list; Refresh works through that list in batches, compares
 * each app's stored word ids with those of its current text and collects the differences in
 * Changes, which apply writes in the same transaction. A search goes the other way: apps_with_word
 * gets word ids from WordList or from a single-character entry and unites their stored blocks into
 * an AppSet. FoundApps lends such a set to the SQL function found_app. The tables must exist
 * first, which keep_word_index sees to.
 */
#include "store/sqlite/word_index.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <span>
#include <unordered_map>

#include "base/unicode.hpp"
#include "store/sqlite/search_text.hpp"

namespace brelin {
namespace {

constexpr std::size_t kBlockBytes = sizeof(AppSet::Block);
// A block's bitmap takes 512 bytes, so this is 255. A list of 255 two-byte offsets takes 510
// bytes, one entry short of the bitmap's size, which lets decode_block tell the two forms apart by
// length alone.
constexpr std::size_t kListedAtMost = kBlockBytes / 2 - 1;
// The low 12 bits of an app id are its offset in a block and the rest is the block number: id 5000
// is offset 904 of block 1.
constexpr std::int64_t kBlockMask = (std::int64_t{1} << AppSet::kBlockBits) - 1;
// Apps brought up to date in one transaction.
constexpr std::int64_t kRefreshBatch = 2000;

// `app_words`: each word once; `app_word_apps`: the apps holding a word, a block of ids per row;
// `app_word_lists`: the word ids the index holds for each app (to take them out when its texts change);
// `app_words_stale`: the apps whose words are to be read again.
struct Made {
    // A schema object and the exact text that creates it. keep_word_index compares this text with
    // the one SQLite keeps in sqlite_master, so changing even a space or a comment inside the SQL
    // makes the whole index be built again.
    std::string_view name;
    std::string_view sql;
};
// AUTOINCREMENT matters here: a plain INTEGER PRIMARY KEY could give the highest id out again
// after its word is deleted, and WordList, which reads only ids above the last one it saw, would
// miss the new word.
constexpr Made kTables[] = {
    {"app_words",
     "CREATE TABLE app_words (id INTEGER PRIMARY KEY AUTOINCREMENT, word BLOB NOT NULL UNIQUE /* and each "
     "character, marked */)"},
    {"app_word_apps",
     "CREATE TABLE app_word_apps (word_id INTEGER NOT NULL, block INTEGER NOT NULL, apps BLOB NOT NULL, "
     "PRIMARY KEY (word_id, block)) WITHOUT ROWID"},
    {"app_word_lists", "CREATE TABLE app_word_lists (app_id INTEGER PRIMARY KEY, words BLOB NOT NULL)"},
    {"app_words_stale", "CREATE TABLE app_words_stale (app_id INTEGER PRIMARY KEY)"},
};

// An update lists both the old and the new id, because an app whose id changed leaves words behind
// under the old one. OR IGNORE lets an app that is already stale be listed again without an error.
constexpr Made kTriggers[] = {
    {"app_words_ai",
     "CREATE TRIGGER app_words_ai AFTER INSERT ON apps BEGIN\n"
     "  INSERT OR IGNORE INTO app_words_stale(app_id) VALUES (new.id);\n"
     "END"},
    {"app_words_au",
     "CREATE TRIGGER app_words_au AFTER UPDATE OF id, title, prompt, deleted_at ON apps BEGIN\n"
     "  INSERT OR IGNORE INTO app_words_stale(app_id) VALUES (old.id);\n"
     "  INSERT OR IGNORE INTO app_words_stale(app_id) VALUES (new.id);\n"
     "END"},
    {"app_words_ad",
     "CREATE TRIGGER app_words_ad AFTER DELETE ON apps BEGIN\n"
     "  INSERT OR IGNORE INTO app_words_stale(app_id) VALUES (old.id);\n"
     "END"},
};

constexpr std::string_view kSame = "SELECT count(*) FROM sqlite_master WHERE name = ?1 AND sql = ?2";
constexpr std::string_view kListAllStale =
    "INSERT OR IGNORE INTO app_words_stale(app_id) SELECT id FROM apps";
constexpr std::string_view kStaleApps = "SELECT app_id FROM app_words_stale ORDER BY app_id LIMIT ?1";
// The inner LIMIT ends the scan, so an answer equal to the limit means "at least this many".
constexpr std::string_view kCountStale = "SELECT count(*) FROM (SELECT 1 FROM app_words_stale LIMIT ?1)";
constexpr std::string_view kHeldWords = "SELECT words FROM app_word_lists WHERE app_id = ?1";
constexpr std::string_view kLiveTexts = "SELECT title, prompt FROM apps WHERE id = ?1 AND deleted_at IS NULL";
constexpr std::string_view kKeepList = "INSERT OR REPLACE INTO app_word_lists(app_id, words) VALUES (?1, ?2)";
constexpr std::string_view kDropList = "DELETE FROM app_word_lists WHERE app_id = ?1";
constexpr std::string_view kNotStale = "DELETE FROM app_words_stale WHERE app_id = ?1";
constexpr std::string_view kWordId = "SELECT id FROM app_words WHERE word = ?1";
constexpr std::string_view kAddWord = "INSERT INTO app_words(word) VALUES (?1)";
constexpr std::string_view kBlockOf = "SELECT apps FROM app_word_apps WHERE word_id = ?1 AND block = ?2";
constexpr std::string_view kKeepBlock =
    "INSERT OR REPLACE INTO app_word_apps(word_id, block, apps) VALUES (?1, ?2, ?3)";
constexpr std::string_view kDropBlock = "DELETE FROM app_word_apps WHERE word_id = ?1 AND block = ?2";
// Works only once the word's emptied blocks have been deleted, since one remaining row in
// app_word_apps keeps the word.
constexpr std::string_view kDropUnheldWord =
    "DELETE FROM app_words WHERE id = ?1 AND NOT EXISTS (SELECT 1 FROM app_word_apps WHERE word_id = ?1)";
constexpr std::string_view kWordsSince = "SELECT id, word FROM app_words WHERE id > ?1 ORDER BY id";
constexpr std::string_view kBlocksOfWord = "SELECT block, apps FROM app_word_apps WHERE word_id = ?1";

// A byte no UTF-8 text holds: it marks the index's entries of single characters, which a search word (valid
// UTF-8) therefore never finds inside another entry.
constexpr char kCharacterMark = '\xFF';

// The length of the UTF-8 character that starts with `lead`.
std::size_t character_length(unsigned char lead) {
    // Expects the first byte of a character; a continuation byte would be counted as the start of
    // a two-byte one.
    return lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
}

// Whether a search word is one character.
bool one_character(std::string_view word) {
    return !word.empty() && character_length(static_cast<unsigned char>(word[0])) == word.size();
}

// The index's entries of the characters the words hold, each once: the mark and the character. A one-letter
// search finds its apps by this one entry, where the words holding the letter would be most of them.
std::vector<std::string> characters_of(const std::vector<std::string>& words) {
    std::vector<std::string> out;
    // ASCII characters are checked against a table; other characters are looked for in the entries
    // gathered so far, a linear search that grows with the number of different characters in the
    // text.
    std::array<bool, 128> ascii{};
    for (const std::string& word : words) {
        for (std::size_t i = 0; i < word.size();) {
            const auto lead = static_cast<unsigned char>(word[i]);
            // The minimum keeps a character cut off at the end of a word from reaching past it.
            const std::size_t n = std::min(character_length(lead), word.size() - i);
            if (lead < 0x80) {
                if (!ascii[lead]) {
                    ascii[lead] = true;
                    // The braces make a string of these two characters; parentheses would choose
                    // the constructor that takes a count and a character.
                    out.push_back(std::string{kCharacterMark, static_cast<char>(lead)});
                }
            } else {
                std::string entry = kCharacterMark + word.substr(i, n);
                if (std::ranges::find(out, entry) == out.end()) out.push_back(std::move(entry));
            }
            i += n;
        }
    }
    return out;
}

StoreError damaged() {
    return StoreError::msg("the library's index of words is damaged");
}

Blob blob_of(std::string_view bytes) {
    return Blob{std::vector<std::uint8_t>(bytes.begin(), bytes.end())};
}

// Sorted word ids as the differences between them, seven bits a byte.
Blob encode_ids(const std::vector<std::int64_t>& ids) {
    // The ids must be ascending, or a difference wraps around to a huge number. The high bit of a
    // byte says that more follow, lowest bits first: ids 5 and 300 have the steps 5 and 295,
    // stored as the bytes 05 and A7 02.
    Blob out;
    std::uint64_t last = 0;
    for (std::int64_t id : ids) {
        std::uint64_t step = static_cast<std::uint64_t>(id) - last;
        last = static_cast<std::uint64_t>(id);
        // The loop tests at its end so that a step of zero still writes one byte.
        do {
            const auto low = static_cast<std::uint8_t>(step & 0x7F);
            step >>= 7;
            out.bytes.push_back(step ? static_cast<std::uint8_t>(low | 0x80) : low);
        } while (step);
    }
    return out;
}

StoreResult<std::vector<std::int64_t>> decode_ids(const std::vector<std::uint8_t>& bytes) {
    std::vector<std::int64_t> out;
    std::uint64_t last = 0;
    std::uint64_t step = 0;
    int shift = 0;
    for (std::uint8_t byte : bytes) {
        // A 64-bit step takes at most ten bytes, with shifts 0 to 63. An eleventh means damage,
        // and shifting by 70 would be undefined.
        if (shift > 63) return std::unexpected(damaged());
        step |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
        shift += 7;
        if (byte & 0x80) continue;
        last += step;
        out.push_back(static_cast<std::int64_t>(last));
        step = 0;
        shift = 0;
    }
    // A shift left over means that the last byte announced another one: the list was cut short.
    if (shift != 0) return std::unexpected(damaged());
    return out;
}

// Null when the column is absent or holds something other than a blob; callers report that as
// damage. The pointer leads into the row, so it must not outlive it.
const std::vector<std::uint8_t>* blob_in(const Row& row, std::size_t column) {
    if (column >= row.size()) return nullptr;
    const auto* blob = std::get_if<Blob>(&row[column].get());
    return blob ? &blob->bytes : nullptr;
}

StoreResult<std::vector<std::int64_t>> held_words(Db& db, std::int64_t app) {
    auto row = TRY(db.query_opt(kHeldWords, {app}));
    // An app without a row has no words in the index, which is the normal state of a new app and
    // of one whose words were taken out.
    if (!row) return std::vector<std::int64_t>();
    const auto* bytes = blob_in(*row, 0);
    if (!bytes) return std::unexpected(damaged());
    return decode_ids(*bytes);
}

// One transaction's changes to the apps of the words: per word and block, the offsets to add or take out.
struct Change {
    std::int64_t word;
    std::int64_t block;
    std::uint16_t offset;
    bool add;
};

struct Changes {
    std::vector<Change> all;
    std::vector<std::int64_t> shrunk;  // words that lost an app

    void note(std::int64_t word, std::int64_t app, bool add) {
        // The shift rounds down and the mask gives 0 to 4095, so the offset fits its 16 bits.
        all.push_back({word, app >> AppSet::kBlockBits, static_cast<std::uint16_t>(app & kBlockMask), add});
        if (!add) shrunk.push_back(word);
    }
};

// Each word's block is read, changed and written once for all the changes to it.
StoreResult<void> apply(Db& db, Changes& changes) {
    // The order inside a group doesn't matter. An app is listed once per batch and its lost and
    // gained words are disjoint, so the same word and app cannot be both added and taken out here.
    std::ranges::sort(changes.all, {}, [](const Change& c) { return std::pair(c.word, c.block); });
    for (auto group = changes.all.begin(); group != changes.all.end();) {
        const std::int64_t word = group->word;
        const std::int64_t block = group->block;
        const auto end = std::find_if(group, changes.all.end(),
                                      [&](const Change& c) { return c.word != word || c.block != block; });
        // Stays all zero when the word has no row for this block yet.
        AppSet::Block bits{};
        auto row = TRY(db.query_opt(kBlockOf, {word, block}));
        if (row) {
            const auto* stored = blob_in(*row, 0);
            if (!stored) return std::unexpected(damaged());
            bits = TRY(decode_block(*stored));
        }
        for (; group != end; ++group) {
            const std::uint16_t offset = group->offset;
            const std::uint64_t bit = std::uint64_t{1} << (offset % 64);
            if (group->add) {
                bits[offset / 64] |= bit;
            } else {
                bits[offset / 64] &= ~bit;
            }
        }
        // An empty block is deleted instead of stored, because kDropUnheldWord takes the presence
        // of a row as proof that some app holds the word.
        if (std::ranges::all_of(bits, [](std::uint64_t w) { return w == 0; })) {
            TRY(db.execute(kDropBlock, {word, block}));
        } else {
            TRY(db.execute(kKeepBlock, {word, block, Blob{encode_block(bits)}}));
        }
    }
    std::ranges::sort(changes.shrunk);
    const auto [from, to] = std::ranges::unique(changes.shrunk);
    changes.shrunk.erase(from, to);
    // Runs after all blocks are written: a word that one app of the batch lost and another gained
    // must be kept.
    for (std::int64_t word : changes.shrunk) TRY(db.execute(kDropUnheldWord, {word}));
    return {};
}

// Works through the stale list, remembering word ids between batches so that common words are
// looked up once. After a failed batch the object must not be used again, as its remembered ids
// may belong to rows that were rolled back; both callers drop it then.
class Refresh {
  public:
    explicit Refresh(Db& db) : db_(db) {}

    // One batch; false when no app was stale.
    StoreResult<bool> batch(std::int64_t apps = kRefreshBatch) {
        // Read before the transaction begins. That does no harm, because refresh_app reads each
        // app's held words and texts again inside it.
        auto rows = TRY(db_.query(kStaleApps, {apps}));
        if (rows.empty()) return false;
        auto tx = TRY(RollbackUnlessDone::begin(db_));
        Changes changes;
        for (const Row& row : rows) {
            const std::int64_t app = TRY(col_int(row, 0));
            TRY(refresh_app(app, changes));
        }
        TRY(apply(db_, changes));
        // A word taken out may come back with another id.
        if (!changes.shrunk.empty()) ids_.clear();
        // Blocks, word lists and cleared stale marks are committed together. Were the marks
        // cleared on their own, an interruption could leave an app with outdated words and nothing
        // listing it.
        TRY(tx.commit());
        return true;
    }

  private:
    StoreResult<void> refresh_app(std::int64_t app, Changes& changes) {
        const std::vector<std::int64_t> old = TRY(held_words(db_, app));
        // Stays empty when the app is deleted or its row is gone, so that every word it held is
        // then counted as lost.
        std::vector<std::int64_t> now;
        auto texts = TRY(db_.query_opt(kLiveTexts, {app}));
        if (texts) {
            auto title = TRY(col_text(*texts, 0));
            auto prompt = TRY(col_text(*texts, 1));
            const std::vector<std::string> words = searched_words(title, prompt);
            for (const std::string& word : words) now.push_back(TRY(id_of(word)));
            for (const std::string& one : characters_of(words)) now.push_back(TRY(id_of(one)));
            // Sorted and without repeats, as both set_difference and encode_ids need it. A word
            // that occurs several times in the text shrinks to one id here.
            std::ranges::sort(now);
            const auto [from, to] = std::ranges::unique(now);
            now.erase(from, to);
        }
        std::vector<std::int64_t> gone;
        std::vector<std::int64_t> added;
        // With old ids 3, 7, 9 and new ids 3, 9, 12, word 7 is gone and word 12 is added; 3 and 9
        // cause no write.
        std::ranges::set_difference(old, now, std::back_inserter(gone));
        std::ranges::set_difference(now, old, std::back_inserter(added));
        for (std::int64_t word : gone) changes.note(word, app, false);
        for (std::int64_t word : added) changes.note(word, app, true);
        if (now.empty()) {
            TRY(db_.execute(kDropList, {app}));
        } else if (!gone.empty() || !added.empty()) {
            TRY(db_.execute(kKeepList, {app, encode_ids(now)}));
        }
        // Done even when no word changed, or the batch loop would be handed the same app forever.
        TRY(db_.execute(kNotStale, {app}));
        return {};
    }

    // May insert the word before any app is tied to it. The new id cannot be among the app's old
    // ones, so it ends up in `added` and gets its block in the same transaction.
    StoreResult<std::int64_t> id_of(const std::string& word) {
        if (auto known = ids_.find(word); known != ids_.end()) return known->second;
        auto row = TRY(db_.query_opt(kWordId, {blob_of(word)}));
        std::int64_t id = 0;
        if (row) {
            id = TRY(col_int(*row, 0));
        } else {
            TRY(db_.execute(kAddWord, {blob_of(word)}));
            // Must directly follow the insert, as another insert on this connection would replace
            // the value.
            id = db_.last_insert_rowid();
        }
        ids_.emplace(word, id);
        return id;
    }

    Db& db_;
    std::unordered_map<std::string, std::int64_t> ids_;
};

// The set found_app answers from. It is kept per thread because SQLite calls the function on the
// thread that steps the statement, so searches on different threads don't see each other's sets.
thread_local const AppSet* t_found = nullptr;

void found_app_function(sqlite3_context* ctx, int, sqlite3_value** argv) {
    if (!t_found) {
        sqlite3_result_error(ctx, "found_app() is only for a search", -1);
        return;
    }
    sqlite3_result_int(ctx, t_found->contains(sqlite3_value_int64(argv[0])) ? 1 : 0);
}

}  // namespace

void AppSet::add(std::int64_t id) {
    const std::int64_t offset = id & kBlockMask;
    // Indexing the map makes a missing block, all zero. Id 5000 sets bit 8 of word 14 in block 1,
    // since 904 = 14 * 64 + 8.
    blocks_[id >> kBlockBits][static_cast<std::size_t>(offset / 64)] |= std::uint64_t{1} << (offset % 64);
}

bool AppSet::contains(std::int64_t id) const {
    auto it = blocks_.find(id >> kBlockBits);
    if (it == blocks_.end()) return false;
    const std::int64_t offset = id & kBlockMask;
    return (it->second[static_cast<std::size_t>(offset / 64)] >> (offset % 64)) & 1;
}

std::int64_t AppSet::size() const {
    std::int64_t n = 0;
    for (const auto& [block, bits] : blocks_) {
        for (std::uint64_t w : bits) n += std::popcount(w);
    }
    return n;
}

std::vector<std::int64_t> AppSet::ids() const {
    std::vector<std::int64_t> out;
    for (const auto& [block, bits] : blocks_) {
        for (std::size_t i = 0; i < bits.size(); ++i) {
            // `w & (w - 1)` clears the lowest set bit, so each round yields one id. As the map is
            // ordered by block, the ids come out ascending.
            for (std::uint64_t w = bits[i]; w; w &= w - 1) {
                out.push_back((block << kBlockBits) + static_cast<std::int64_t>(i * 64) +
                              std::countr_zero(w));
            }
        }
    }
    return out;
}

void AppSet::unite(std::int64_t block, const Block& bits) {
    Block& mine = blocks_[block];
    for (std::size_t i = 0; i < bits.size(); ++i) mine[i] |= bits[i];
}

// Intersects in place. A block the other set lacks counts as all zero, and blocks left empty are
// erased.
void AppSet::keep_common(const AppSet& other) {
    for (auto it = blocks_.begin(); it != blocks_.end();) {
        auto theirs = other.blocks_.find(it->first);
        bool any = false;
        for (std::size_t i = 0; i < it->second.size(); ++i) {
            it->second[i] &= theirs == other.blocks_.end() ? 0 : theirs->second[i];
            any = any || it->second[i] != 0;
        }
        it = any ? std::next(it) : blocks_.erase(it);
    }
}

std::vector<std::uint8_t> encode_block(const AppSet::Block& bits) {
    std::vector<std::uint8_t> out;
    std::size_t count = 0;
    for (std::uint64_t w : bits) count += static_cast<std::size_t>(std::popcount(w));
    if (count > kListedAtMost) {
        for (std::uint64_t w : bits) {
            // Written lowest byte first by shifting, so the stored form doesn't depend on the
            // machine's byte order.
            for (int b = 0; b < 8; ++b) out.push_back(static_cast<std::uint8_t>(w >> (8 * b)));
        }
        return out;
    }
    for (std::size_t i = 0; i < bits.size(); ++i) {
        for (std::uint64_t w = bits[i]; w; w &= w - 1) {
            const auto offset =
                static_cast<std::uint16_t>(i * 64 + static_cast<std::size_t>(std::countr_zero(w)));
            // Low byte first as well: offset 904 (0x388) becomes 88 03.
            out.push_back(static_cast<std::uint8_t>(offset & 0xFF));
            out.push_back(static_cast<std::uint8_t>(offset >> 8));
        }
    }
    return out;
}

StoreResult<AppSet::Block> decode_block(const std::vector<std::uint8_t>& stored) {
    AppSet::Block bits{};
    // The length alone decides the form, which is why encode_block must never write a list of 512
    // bytes.
    if (stored.size() == kBlockBytes) {
        for (std::size_t i = 0; i < stored.size(); ++i)
            bits[i / 8] |= static_cast<std::uint64_t>(stored[i]) << (8 * (i % 8));
        return bits;
    }
    if (stored.size() % 2 != 0 || stored.size() > 2 * kListedAtMost) return std::unexpected(damaged());
    for (std::size_t i = 0; i < stored.size(); i += 2) {
        const std::size_t offset = stored[i] | (static_cast<std::size_t>(stored[i + 1]) << 8);
        // Sixteen bits can hold offsets up to 65535 but a block has 4096; a larger one would write
        // past the array.
        if (offset >= 8 * kBlockBytes) return std::unexpected(damaged());
        bits[offset / 64] |= std::uint64_t{1} << (offset % 64);
    }
    return bits;
}

StoreResult<void> keep_word_index(Db& db) {
    std::int64_t same = 0;
    for (std::span<const Made> made : {std::span<const Made>(kTables), std::span<const Made>(kTriggers)}) {
        for (const Made& one : made) same += TRY(db.first_int(kSame, {one.name, one.sql}));
    }
    // One missing or differing object is enough to rebuild everything, since blocks and word lists
    // refer to the ids in app_words and are worthless without them.
    if (same == std::ssize(kTables) + std::ssize(kTriggers)) return {};

    auto tx = TRY(RollbackUnlessDone::begin(db));
    for (const Made& trigger : kTriggers) {
        TRY(db.exec_sql(fmt::format("DROP TRIGGER IF EXISTS {}", trigger.name)));
    }
    for (const Made& table : kTables) TRY(db.exec_sql(fmt::format("DROP TABLE IF EXISTS {}", table.name)));
    for (std::span<const Made> made : {std::span<const Made>(kTables), std::span<const Made>(kTriggers)}) {
        for (const Made& one : made) TRY(db.exec_sql(one.sql));
    }
    // Takes in deleted apps too; refreshing one finds no live texts and merely clears its mark.
    TRY(db.execute(kListAllStale));
    return tx.commit();
}

StoreResult<void> refresh_word_index(Db& db) {
    // One Refresh serves all batches, so its word ids carry over. Each batch commits by itself:
    // after a failure the finished ones stay and the rest are still listed as stale.
    Refresh refresh(db);
    while (TRY(refresh.batch())) {
    }
    return {};
}

StoreResult<bool> refresh_word_index_batch(Db& db, std::int64_t apps) {
    Refresh refresh(db);
    return refresh.batch(apps);
}

StoreResult<std::int64_t> stale_word_apps(Db& db, std::int64_t at_most) {
    return db.first_int(kCountStale, {at_most});
}

StoreResult<std::optional<std::vector<std::int64_t>>> WordList::holding(Db& db, std::string_view word,
                                                                        std::size_t at_most) {
    const DbStamp stamp = TRY(db.stamp());
    const std::pair basis{stamp.schema_version, stamp.overwritten};
    if (basis_ != basis) {
        basis_ = basis;
        last_ = 0;
        joined_.clear();
        starts_.clear();
        ids_.clear();
    }
    // Words deleted from the table since the last read stay in memory. Their ids have no blocks
    // any more, so they add no apps to a result, though they still count towards `at_most`.
    auto read = db.each_row(kWordsSince, {last_}, [&](const Row& row) -> StoreResult<void> {
        last_ = TRY(col_int(row, 0));
        const auto* bytes = blob_in(row, 1);
        if (!bytes) return std::unexpected(damaged());
        ids_.push_back(last_);
        starts_.push_back(joined_.size());
        joined_.append(bytes->begin(), bytes->end());
        joined_ += ' ';
        return {};
    });
    if (!read) return std::unexpected(read.error());

    // glibc's memmem, unlike a search for the first byte, is not slowed by a first byte found everywhere.
    std::vector<std::int64_t> out;
    const char* const begin = joined_.data();
    const char* const end = begin + joined_.size();
    for (const char* at = begin; at < end;) {
        const auto* hit = static_cast<const char*>(
            ::memmem(at, static_cast<std::size_t>(end - at), word.data(), word.size()));
        if (!hit) break;
        // The first start beyond the hit belongs to the following word, so the one before it is
        // the word that was hit. In "abc bcd " with starts 0 and 4, "bc" is found at 1, giving the
        // first word, and then at 4, giving the second.
        const auto next = std::ranges::upper_bound(starts_, static_cast<std::size_t>(hit - begin));
        out.push_back(ids_[static_cast<std::size_t>(next - starts_.begin()) - 1]);
        // An empty optional means "too many", unlike an empty list, which means that no word
        // matches.
        if (out.size() > at_most) return std::optional<std::vector<std::int64_t>>();
        if (next == starts_.end()) break;
        // Goes on at the next word, so a word that contains the search word twice is reported
        // once.
        at = begin + *next;
    }
    return std::optional(std::move(out));
}

StoreResult<std::optional<AppSet>> apps_with_word(Db& db, WordList& words, const std::string& word,
                                                  std::size_t most_words) {
    std::optional<std::vector<std::int64_t>> ids;
    // One exact lookup replaces the scan, so `most_words` doesn't apply to a single character.
    // Without an entry the list stays empty and the answer is an empty set, not none.
    if (one_character(word)) {
        ids.emplace();
        auto row = TRY(db.query_opt(kWordId, {blob_of(kCharacterMark + word)}));
        if (row) ids->push_back(TRY(col_int(*row, 0)));
    } else {
        ids = TRY(words.holding(db, word, most_words));
    }
    if (!ids) return std::optional<AppSet>();
    AppSet apps;
    for (std::int64_t id : *ids) {
        auto read = db.each_row(kBlocksOfWord, {id}, [&](const Row& block) -> StoreResult<void> {
            const std::int64_t number = TRY(col_int(block, 0));
            const auto* stored = blob_in(block, 1);
            if (!stored) return std::unexpected(damaged());
            // Different words may share apps and blocks; uniting the bitmaps counts such an app
            // once.
            apps.unite(number, TRY(decode_block(*stored)));
            return {};
        });
        if (!read) return std::unexpected(read.error());
    }
    return std::optional<AppSet>(std::move(apps));
}

std::vector<std::string> searched_words(const std::string& title, const std::string& prompt) {
    const std::string text = title + " " + prompt;
    std::string lowered = search_lower(text).value_or(utf8_lossy(text));
    as_like_reads(lowered);
    // As split_white splits, with the white space of ASCII read from a table (the lowered text is valid
    // UTF-8, and most of it is ASCII).
    static const std::array<bool, 128> kAsciiWhite = [] {
        std::array<bool, 128> white{};
        for (char32_t c = 0; c < 128; ++c) white[c] = is_white_space(c);
        return white;
    }();
    std::vector<std::string> words;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(lowered.data());
    const auto length = static_cast<std::int32_t>(lowered.size());
    std::int32_t start = 0;
    for (std::int32_t i = 0; i < length;) {
        const std::int32_t at = i;
        bool white = false;
        if (bytes[i] < 0x80) {
            white = kAsciiWhite[bytes[i]];
            ++i;
        } else {
            white = is_white_space(
                utf8_decode(std::string_view(lowered).substr(static_cast<std::size_t>(i), 4)).front());
            i += bytes[i] < 0xE0 ? 2 : bytes[i] < 0xF0 ? 3 : 4;
        }
        if (white) {
            // Skips the empty words between neighbouring white space. For "ab  cd", the first
            // space ends "ab" and moves the start to 3; the second finds nothing since then and
            // moves it to 4.
            if (at > start)
                words.emplace_back(lowered, static_cast<std::size_t>(start),
                                   static_cast<std::size_t>(at - start));
            start = i;
        }
    }
    // The last word has no white space after it to end it. Repeated words are returned as often as
    // they occur.
    if (length > start) words.emplace_back(lowered, static_cast<std::size_t>(start));
    return words;
}

// Keeps a pointer, so the set must outlive this object. The previous set is remembered so that
// searches can nest, which requires the objects to end in reverse order on the thread that made
// them.
FoundApps::FoundApps(const AppSet& apps) : previous_(t_found) {
    t_found = &apps;
}

FoundApps::~FoundApps() {
    t_found = previous_;
}

StoreResult<void> register_found_app(Db& db) {
    // Registered for this connection only, with exactly one argument, so found_app_function can
    // read argv[0] unchecked. It isn't declared deterministic: the answer for an id depends on the
    // set in force at the time.
    if (sqlite3_create_function_v2(db.raw(), "found_app", 1, SQLITE_UTF8, nullptr, found_app_function,
                                   nullptr, nullptr, nullptr) != SQLITE_OK)
        return std::unexpected(db.last_error());
    return {};
}

}  // namespace brelin
