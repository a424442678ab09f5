#include "store/sqlite/sqlite_store.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <unordered_map>

#include "base/clock.hpp"
#include "base/file.hpp"
#include "base/try.hpp"
#include "base/unicode.hpp"
#include "store/sqlite/schema.hpp"
#include "store/sqlite/search_text.hpp"
#include "store/sqlite/text_cache.hpp"
#include "store/sqlite/transfer.hpp"
#include "store/sqlite/word_index.hpp"

namespace brelin {
namespace {

constexpr int kBusyTimeoutMs = 5000;
// Stale apps read into the index of words while the library opens, and per hold of the connection lock
// behind the window (about 20 ms of other calls waiting).
constexpr std::int64_t kStaleReadAtOpen = 2000;
constexpr std::int64_t kBackgroundBatch = 100;
constexpr std::string_view kMapLibrary = "PRAGMA mmap_size = 1073741824";

constexpr std::string_view kFoldersSeeded =
    "SELECT count(*) FROM meta WHERE owner = owner() AND key = 'folders_seeded'";
constexpr std::string_view kSeedFolder =
    "INSERT OR IGNORE INTO folders(owner, name, path, created_at) VALUES (owner(), ?1, ?2, ?3)";
constexpr std::string_view kMarkFoldersSeeded =
    "INSERT INTO meta(owner, key, value) VALUES (owner(), 'folders_seeded', '1')";
constexpr std::string_view kMetaGet = "SELECT value FROM meta WHERE owner = owner() AND key = ?1";
constexpr std::string_view kMetaSet =
    "INSERT INTO meta(owner, key, value) VALUES (owner(), ?1, ?2) "
    "ON CONFLICT(owner, key) DO UPDATE SET value = excluded.value";

void owner_function(sqlite3_context* ctx, int, sqlite3_value**) {
    auto* cell = static_cast<std::shared_ptr<OwnerCell>*>(sqlite3_user_data(ctx));
    std::string owner;
    {
        std::lock_guard lock((*cell)->mutex);
        owner = (*cell)->owner;
    }
    sqlite3_result_text64(ctx, owner.data(), owner.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

void destroy_owner_cell(void* p) {
    delete static_cast<std::shared_ptr<OwnerCell>*>(p);
}

// Fails the statement without quoting the argument: it may be the person's data.
void lower_failed(sqlite3_context* ctx, const char* message) {
    sqlite3_result_error(ctx, message, -1);
    sqlite3_result_error_code(ctx, SQLITE_CONSTRAINT_FUNCTION);
}

// The lower case of the text argument of the SQL function `name`. Rows written before texts were stored as
// valid UTF-8 may hold bad bytes: they read as U+FFFD, as the row getters read them, so one such row never
// fails a whole search. Anything but a text fails the statement (none when the answer is none).
std::optional<std::string> lowered_argument(sqlite3_context* ctx, sqlite3_value* value,
                                            std::string_view name) {
    if (sqlite3_value_type(value) != SQLITE_TEXT) {
        lower_failed(ctx, fmt::format("{}() takes a text", name).c_str());
        return std::nullopt;
    }
    const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(value));
    auto size = static_cast<std::size_t>(sqlite3_value_bytes(value));
    const std::string_view bytes(text ? text : "", size);
    auto lowered = search_lower(bytes);
    if (!lowered) lower_failed(ctx, fmt::format("{}() takes valid UTF-8 text", name).c_str());
    return lowered;
}

void unicode_lower_function(sqlite3_context* ctx, int, sqlite3_value** argv) {
    auto lowered = lowered_argument(ctx, argv[0], "unicode_lower");
    if (!lowered) return;
    sqlite3_result_text64(ctx, lowered->data(), lowered->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

// has_words(text, word, …): 1 when every word occurs in the lower case of the text (as
// `unicode_lower(text) LIKE '%' || word || '%'` with the word's wildcards escaped would find it, the words
// given already lower-cased), else 0. The text is lowered once however many words there are.
// Whether the ASCII word (lower case) is in the text with its letters in either case.
bool ascii_found(std::string_view text, std::string_view word) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (word.size() > text.size()) return false;
    const std::size_t last = text.size() - word.size();
    for (std::size_t i = 0; i <= last; ++i) {
        if (lower(text[i]) != word[0]) continue;
        std::size_t k = 1;
        while (k < word.size() && lower(text[i + k]) == word[k]) ++k;
        if (k == word.size()) return true;
    }
    return false;
}

bool is_ascii(std::string_view text) {
    return std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// has_words without lowering the text, when it can tell: ASCII letters lower to themselves and nothing else
// lowers to an ASCII letter but a few characters outside ASCII, so an ASCII word found in either case is in
// the lowered text, and one not found in an ASCII text is not. None when the text must be lowered.
std::optional<bool> has_ascii_words(std::string_view text, int argc, sqlite3_value** argv) {
    std::optional<bool> ascii_text;
    for (int i = 1; i < argc; ++i) {
        const auto* bytes = reinterpret_cast<const char*>(sqlite3_value_text(argv[i]));
        const std::string_view word(bytes ? bytes : "",
                                    static_cast<std::size_t>(sqlite3_value_bytes(argv[i])));
        if (word.empty() || !is_ascii(word)) return std::nullopt;
        if (ascii_found(text, word)) continue;
        if (!ascii_text) ascii_text = is_ascii(text);
        if (*ascii_text) return false;
        return std::nullopt;
    }
    return true;
}

void has_words_function(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    if (argc < 1) {
        lower_failed(ctx, "has_words() takes a text");
        return;
    }
    if (sqlite3_value_type(argv[0]) == SQLITE_TEXT) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
        const std::string_view bytes(text ? text : "",
                                     static_cast<std::size_t>(sqlite3_value_bytes(argv[0])));
        if (auto found = has_ascii_words(bytes, argc, argv)) {
            sqlite3_result_int(ctx, *found ? 1 : 0);
            return;
        }
    }
    auto lowered = lowered_argument(ctx, argv[0], "has_words");
    if (!lowered) return;
    as_like_reads(*lowered);
    std::string read_as_like;
    for (int i = 1; i < argc; ++i) {
        const auto* bytes = reinterpret_cast<const char*>(sqlite3_value_text(argv[i]));
        std::string_view word(bytes ? bytes : "", static_cast<std::size_t>(sqlite3_value_bytes(argv[i])));
        if (word.find("\xEF\xBF") != std::string_view::npos) {
            read_as_like.assign(word);
            as_like_reads(read_as_like);
            word = read_as_like;
        }
        if (lowered->find(word) == std::string::npos) {
            sqlite3_result_int(ctx, 0);
            return;
        }
    }
    sqlite3_result_int(ctx, 1);
}

StoreResult<void> seed_default_folders(Db& db, const KnownFolders& folders) {
    auto seeded = TRY(db.first_int(kFoldersSeeded));
    if (seeded > 0) return {};
    auto tx = TRY(RollbackUnlessDone::begin(db));
    const std::int64_t now = now_secs();
    for (const auto& [name, path] :
         {std::pair{"pictures", folders.pictures}, std::pair{"documents", folders.documents}}) {
        if (!path) continue;
        TRY(db.execute(kSeedFolder, {name, *path, now}));
    }
    TRY(db.execute(kMarkFoldersSeeded));
    return tx.commit();
}

}  // namespace

StoreResult<void> register_sql_functions(Db& db, std::shared_ptr<OwnerCell> cell) {
    auto* state = new std::shared_ptr<OwnerCell>(std::move(cell));
    // On failure SQLite calls the destructor itself.
    int rc = sqlite3_create_function_v2(db.raw(), "owner", 0, SQLITE_UTF8, state, owner_function, nullptr,
                                        nullptr, destroy_owner_cell);
    if (rc != SQLITE_OK) return std::unexpected(db.last_error());
    rc = sqlite3_create_function_v2(db.raw(), "unicode_lower", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                                    unicode_lower_function, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return std::unexpected(db.last_error());
    rc = sqlite3_create_function_v2(db.raw(), "has_words", -1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                                    has_words_function, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return std::unexpected(db.last_error());
    return register_found_app(db);
}

StoreResult<std::shared_ptr<SqliteStore>> open_sqlite_store(const std::string& path,
                                                            const KnownFolders& folders) {
    if (path != ":memory:" && !path.starts_with("file:")) {
        std::filesystem::path parent = std::filesystem::path(path).parent_path();
        if (!parent.empty()) {
            if (auto made = create_private_folders(parent); !made)
                return std::unexpected(StoreError::msg(made.error().text()));
        }
        // The person's library is theirs alone; SQLite gives its -wal and -shm files the same mode.
        if (auto made = create_file_if_missing(path, 0600); !made)
            return std::unexpected(StoreError::msg(made.error().text()));
    }
    remove_stale_transfer_copies(path);
    auto db = TRY(Db::open(path));
    sqlite3_busy_timeout(db->raw(), kBusyTimeoutMs);
    // The person's own library is read through a memory map: a scan past the pages (a new index, a
    // migration step, a search's rows) reads them without a system call and a copy each. Set before
    // create_schema, whose migration steps and indexes are the largest scans; files from elsewhere are
    // never mapped (harden_untrusted).
    TRY(db->exec_sql(kMapLibrary));
    TRY(create_schema(*db, /*own_library=*/true));

    auto cell = std::make_shared<OwnerCell>();
    TRY(register_sql_functions(*db, cell));
    // A few stale apps are read now; a whole library (the first start after the index came in, or after
    // its tables went missing) is read behind the window by build_search_index, and searches hold every
    // app to the rule until it is done.
    if (TRY(stale_word_apps(*db, kStaleReadAtOpen + 1)) <= kStaleReadAtOpen) TRY(refresh_word_index(*db));

    auto shared = std::make_shared<StoreShared>();
    shared->text_cache = std::make_shared<TextCache>();
    TRY(shared->text_cache->attach(*db));
    shared->path = path;
    shared->word_list = std::make_shared<WordList>();
    shared->owner_cell = std::move(cell);
    shared->conn = std::move(db);
    auto store = std::make_shared<SqliteStore>(std::string(), shared);
    {
        auto conn = store->lock_store_for_owner();
        TRY(seed_default_folders(*conn, folders));
    }
    return store;
}

void SqliteStore::build_search_index() {
    for (;;) {
        auto conn = lock_store_for_owner();
        auto more = refresh_word_index_batch(*conn, kBackgroundBatch);
        if (!more || !*more) return;  // done, or a failure left for the next search to meet
    }
}

LockedDb SqliteStore::lock_store_for_owner() const {
    std::unique_lock lock(shared_->conn_mutex);
    {
        std::lock_guard cell_lock(shared_->owner_cell->mutex);
        shared_->owner_cell->owner = owner_;
    }
    return LockedDb(std::move(lock), *shared_->conn);
}

std::optional<std::string> SqliteStore::meta_get(const std::string& key) {
    auto value = meta_get_checked(key);
    return value ? std::move(*value) : std::nullopt;
}

StoreResult<std::optional<std::string>> SqliteStore::meta_get_checked(const std::string& key) {
    auto conn = lock_store_for_owner();
    auto row = TRY(conn->query_opt(kMetaGet, {key}));
    if (!row) return std::optional<std::string>();
    auto value = TRY(col_text(*row, 0));
    return std::optional<std::string>(std::move(value));
}

void SqliteStore::meta_set(const std::string& key, const std::string& value) {
    (void)meta_set_checked(key, value);
}

StoreResult<void> SqliteStore::meta_set_checked(const std::string& key, const std::string& value) {
    auto conn = lock_store_for_owner();
    TRY(conn->execute(kMetaSet, {key, value}));
    return {};
}

}  // namespace brelin
