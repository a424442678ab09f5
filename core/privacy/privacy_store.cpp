/*
 * Keeps placeholder tokens and their sealed values in a SQLite file, under a random key that is
 * itself sealed by the vault. An open creates the file and tables, prunes the log, reads or makes
 * the key, derives the tag and seal keys from it, and only then loads the token rows, which need
 * the seal key. New tokens wait in a pending list until a save writes them in one transaction. A
 * change of the vault key touches just the key row: a second row is written first and replaces the
 * old one after the switch, so an interruption between the two leaves a row that can be opened.
 */
#include "core/privacy/privacy_store.hpp"

#include <sodium.h>
#include <sqlite3.h>

#include <chrono>
#include <optional>

#include "base/file.hpp"
#include "base/hash.hpp"
#include "base/try.hpp"
#include "core/privacy/vault_sealing.hpp"

namespace brelin {
namespace {

// SQLite waits up to this long for a lock held by another connection before it reports the
// database as busy.
constexpr int kBusyTimeoutMs = 5000;
constexpr std::string_view kKeyRow = "key";
// The key row sealed under the vault key that a change is switching to; promoted once the change is done.
constexpr std::string_view kNextKeyRow = "key_next";
constexpr std::string_view kAsideSuffix = ".reset";

constexpr std::string_view kSchemaTokens =
    "CREATE TABLE IF NOT EXISTS meta (k TEXT PRIMARY KEY, v TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS tokens (token TEXT PRIMARY KEY, category TEXT NOT NULL, sealed TEXT NOT "
    "NULL);";
constexpr std::string_view kSchemaLog =
    "CREATE TABLE IF NOT EXISTS log (id INTEGER PRIMARY KEY, at INTEGER NOT NULL, task INTEGER NOT NULL, "
    "kind TEXT NOT NULL, source TEXT NOT NULL, model TEXT NOT NULL, counts TEXT NOT NULL, sent TEXT NOT "
    "NULL);"
    "CREATE INDEX IF NOT EXISTS log_at ON log (at);";
constexpr std::string_view kPruneOld = "DELETE FROM log WHERE at < ?1";
// With ?1 = 5000 the subquery finds the 5001st newest id, and that row goes with all rows of lower
// id. With 5000 rows or fewer it yields NULL, the comparison is not true and nothing is deleted.
constexpr std::string_view kPruneMany =
    "DELETE FROM log WHERE id <= (SELECT id FROM log ORDER BY id DESC LIMIT 1 OFFSET ?1)";
constexpr std::string_view kSelectMeta = "SELECT v FROM meta WHERE k = ?1";
// A plain INSERT fails when a key row already exists, so a newly made key can't overwrite one that
// tokens may be sealed under.
constexpr std::string_view kInsertMeta = "INSERT INTO meta (k, v) VALUES (?1, ?2)";
constexpr std::string_view kPutMeta = "INSERT OR REPLACE INTO meta (k, v) VALUES (?1, ?2)";
constexpr std::string_view kDeleteMeta = "DELETE FROM meta WHERE k = ?1";
constexpr std::string_view kSelectTokens = "SELECT token, category, sealed FROM tokens";
constexpr std::string_view kInsertToken =
    "INSERT OR IGNORE INTO tokens (token, category, sealed) VALUES (?1, ?2, ?3)";
// Used for tokens whose row could not be opened at load; the ignoring insert above would keep the
// unreadable row.
constexpr std::string_view kReplaceToken =
    "INSERT INTO tokens (token, category, sealed) VALUES (?1, ?2, ?3) "
    "ON CONFLICT (token) DO UPDATE SET category = excluded.category, sealed = excluded.sealed";

// A text that held the privacy key, wiped when it goes.
struct WipedText {
    std::string text;
    ~WipedText() { wipe(text); }
};

// Returns -1 for a character that is no hex digit; the caller must test for it before combining
// two digits.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<SecretKey> key_from_hex(std::string_view text) {
    // The exact length is required first, which also keeps the index 2 * i + 1 below inside the
    // text.
    if (text.size() != 2 * kSealKeyBytes) return std::nullopt;
    SecretKey key;
    for (std::size_t i = 0; i < kSealKeyBytes; ++i) {
        const int high = hex_value(text[2 * i]);
        const int low = hex_value(text[2 * i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        // The first digit is the high half: "af" gives 10 * 16 + 15 = 175.
        key.data()[i] = static_cast<std::uint8_t>(high * 16 + low);
    }
    return key;
}

// The outer error means the query or the column read failed; an empty optional means there is no
// such row. Callers rely on the difference, since a missing key row leads to a new key and a
// failed read must not.
std::expected<std::optional<std::string>, std::string> read_meta(Db& db, std::string_view name) {
    auto row = db.query_opt(kSelectMeta, {name});
    if (!row) return std::unexpected(row.error().text());
    if (!*row) return std::nullopt;
    auto text = col_text(**row, 0);
    if (!text) return std::unexpected(text.error().text());
    return std::move(*text);
}

// Makes the re-sealed row the key row, in one transaction.
std::expected<void, std::string> promote_next_key(Db& db, const std::string& next) {
    // Leaving early rolls back, so the file ends up either with both rows as they were or with the
    // new key row alone.
    auto transaction = RollbackUnlessDone::begin(db);
    if (!transaction) return std::unexpected(transaction.error().text());
    if (auto put = db.execute(kPutMeta, {kKeyRow, next}); !put) return std::unexpected(put.error().text());
    if (auto gone = db.execute(kDeleteMeta, {kNextKeyRow}); !gone)
        return std::unexpected(gone.error().text());
    if (auto done = transaction->commit(); !done) return std::unexpected(done.error().text());
    return {};
}

// The privacy key of the file: its key row opened by the vault, or a new key sealed and stored. A row left
// by a change of the vault key that did not finish is settled here: the row that opens under the vault key
// in force is kept.
std::expected<SecretKey, std::string> read_or_make_key(Db& db, VaultSealing& vault) {
    auto row = read_meta(db, kKeyRow);
    if (!row) return std::unexpected(std::move(row.error()));
    WipedText plain;
    if (*row) {
        // A failure here is held back, not returned, until the row of an unfinished key change has
        // been tried as well.
        auto opened = vault.open_sealed_value(kPrivacyKeyPurpose, **row);
        auto next = read_meta(db, kNextKeyRow);
        if (!next) return std::unexpected(std::move(next.error()));
        if (opened) {
            // A change that never switched the vault: its row is of no use.
            if (*next) (void)db.execute(kDeleteMeta, {kNextKeyRow});
        } else if (*next) {
            auto opened_next = vault.open_sealed_value(kPrivacyKeyPurpose, **next);
            // When neither row opens, the error reported is the one for the current key row, and
            // both rows stay in place.
            if (!opened_next) return std::unexpected(std::move(opened.error()));
            TRY(promote_next_key(db, **next));
            opened = std::move(opened_next);
        }
        if (!opened) return std::unexpected(std::move(opened.error()));
        // From here the hex text belongs to WipedText, so it is wiped on each return path, the
        // damaged-key one included.
        plain.text = std::move(*opened);
        std::optional<SecretKey> key = key_from_hex(plain.text);
        if (!key) return std::unexpected(std::string(kPrivacyKeyDamagedText));
        return *key;
    }
    const SecretKey key = SecretKey::random();
    plain.text = hex_lower(key.bytes());
    auto sealed = vault.seal_value(kPrivacyKeyPurpose, plain.text);
    if (!sealed) return std::unexpected(std::move(sealed.error()));
    // The key is returned only after its sealed form is stored; otherwise tokens could be sealed
    // under a key that is lost when the process ends.
    if (auto stored = db.execute(kInsertMeta, {kKeyRow, *sealed}); !stored)
        return std::unexpected(stored.error().text());
    return key;
}

std::expected<std::unique_ptr<Db>, std::string> open_file(const std::filesystem::path& path) {
    if (path.has_parent_path()) {
        if (auto made = create_private_folders(path.parent_path()); !made)
            return std::unexpected(made.error().text());
    }
    // SQLite gives the journal the file's own mode.
    if (auto made = create_file_if_missing(path, 0600); !made) return std::unexpected(made.error().text());
    auto db = Db::open(path.string());
    if (!db) return std::unexpected(db.error().text());
    sqlite3_busy_timeout((*db)->raw(), kBusyTimeoutMs);
    return std::move(*db);
}

std::int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Loads one token row without ever failing the open. A value that is missing, does not unseal or
// is not valid JSON puts the token in `unopened`, so its name is still known; a row whose token
// can't be read as text is skipped.
void load_tokens_row(PlaceholderStore& store, const Row& row) {
    auto token = col_text(row, 0);
    auto category = col_text(row, 1);
    auto sealed = col_text(row, 2);
    if (!token) return;
    std::optional<Json> value;
    if (category && sealed) {
        if (auto plain = unseal_with_key(store.seal_key, *token, *sealed)) {
            if (auto parsed = parse_json(*plain)) value = std::move(*parsed);
        }
    }
    if (!value) {
        store.unopened.insert(std::move(*token));
        return;
    }
    insert_placeholder(store, std::move(*token), category_from_name(*category), std::move(*value));
}

}  // namespace

// The zero byte after each part marks where it ends: {"ab", "c"} hashes as ab\0c\0 and {"a", "bc"}
// as a\0bc\0, so they give different results. This holds as long as no part contains a zero byte
// itself.
SecretKey hmac_parts(SealKey key, std::span<const std::string_view> parts) {
    crypto_auth_hmacsha256_state state;
    crypto_auth_hmacsha256_init(&state, key.data(), key.size());
    const unsigned char zero = 0;
    for (std::string_view part : parts) {
        crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(part.data()),
                                      part.size());
        crypto_auth_hmacsha256_update(&state, &zero, 1);
    }
    SecretKey out;
    crypto_auth_hmacsha256_final(&state, out.data());
    // The hash state was set up from the key, so it is wiped before the stack memory is reused.
    sodium_memzero(&state, sizeof state);
    return out;
}

std::string value_key(std::string_view category_name, std::string_view json_text) {
    // A JSON text holds no raw zero byte, so the pair reads back unambiguously.
    std::string key;
    key.reserve(category_name.size() + 1 + json_text.size());
    key += category_name;
    key += '\0';
    key += json_text;
    return key;
}

std::expected<std::unique_ptr<PlaceholderStore>, std::string> open_placeholder_store(
    const std::filesystem::path& path, VaultSealing& vault) {
    auto db = open_file(path);
    if (!db) return std::unexpected(std::move(db.error()));
    Db& conn = **db;
    if (auto made = conn.exec_sql(kSchemaTokens); !made) return std::unexpected(made.error().text());
    if (auto made = conn.exec_sql(kSchemaLog); !made) return std::unexpected(made.error().text());
    // The cutoff is now minus 2,592,000 seconds, which is 30 days; the row limit is applied
    // afterwards to what is left.
    if (auto pruned = conn.execute(kPruneOld, {now_seconds() - kLogKeepSeconds}); !pruned)
        return std::unexpected(pruned.error().text());
    if (auto pruned = conn.execute(kPruneMany, {kLogKeepRows}); !pruned)
        return std::unexpected(pruned.error().text());

    auto key = read_or_make_key(conn, vault);
    if (!key) return std::unexpected(std::move(key.error()));
    auto store = std::make_unique<PlaceholderStore>();
    // Different labels under the same stored key give two separate keys, so only one secret has to
    // be sealed and re-sealed. Changing a label would change the derived key, and rows sealed
    // under the earlier one would no longer open.
    const std::string_view tag[] = {"tag"};
    const std::string_view seal[] = {"seal"};
    store->tag_key = hmac_parts(*key, tag);
    store->seal_key = hmac_parts(*key, seal);
    sodium_memzero(key->data(), kSealKeyBytes);

    // The callback reports success for every row, so one unreadable token does not stop the rest;
    // only a failure of the query itself ends the open.
    auto loaded = conn.each_row(kSelectTokens, {}, [&](const Row& row) -> StoreResult<void> {
        load_tokens_row(*store, row);
        return {};
    });
    if (!loaded) return std::unexpected(loaded.error().text());
    store->conn = std::move(*db);
    return store;
}

std::expected<void, std::string> save_placeholders(PlaceholderStore& store) {
    if (store.pending.empty()) return {};
    // A deferred transaction takes the write lock at its first insert rather than at BEGIN.
    auto transaction = RollbackUnlessDone::begin(*store.conn, "BEGIN DEFERRED");
    if (!transaction) return std::unexpected(transaction.error().text());
    for (const PendingToken& token : store.pending) {
        auto written = store.conn->execute(token.replace ? kReplaceToken : kInsertToken,
                                           {token.token, token.category, token.sealed});
        if (!written) return std::unexpected(written.error().text());
    }
    if (auto done = transaction->commit(); !done) return std::unexpected(done.error().text());
    // Memory is updated only after the commit. The `unopened` entries go first because this loop
    // still reads the pending list that is cleared next.
    for (const PendingToken& token : store.pending)
        if (token.replace) store.unopened.erase(token.token);
    store.pending.clear();
    return {};
}

void insert_placeholder(PlaceholderStore& store, std::string token, PrivacyCategory category, Json value) {
    // This line must come first: it copies the token and serializes the value, and the next line
    // moves both away. The category is part of the key, so the same value under two categories can
    // have two tokens.
    store.by_value[value_key(category_name(category), to_json_text(value))] = token;
    store.by_token[std::move(token)] = std::move(value);
    ++store.version;
}

std::expected<PrivacyKeyRow, std::string> PrivacyKeyRow::prepare(const std::filesystem::path& path, Db* conn,
                                                                 const SecretKey* old,
                                                                 const SecretKey& fresh) {
    // The step starts as `nothing`, so each early return of `change` below lets the vault switch
    // go ahead and leaves the key row alone.
    PrivacyKeyRow change;
    if (conn == nullptr) {
        std::error_code error;
        if (!std::filesystem::is_regular_file(path, error)) return change;
        auto db = Db::open(path.string());
        if (!db) return std::unexpected(db.error().text());
        sqlite3_busy_timeout((*db)->raw(), kBusyTimeoutMs);
        // The connection opened here is kept in the object, because promote needs it after the
        // vault has switched.
        change.own_ = std::move(*db);
        conn = change.own_.get();
    }
    auto row = conn->query_opt(kSelectMeta, {kKeyRow});
    // A file without the meta table has no key to follow.
    if (!row || !*row) return change;
    auto sealed = col_text(**row, 0);
    if (!sealed) return change;

    if (old == nullptr) {
        // The old key is gone: a row that the new key does not open can never open again.
        auto next = read_meta(*conn, kNextKeyRow);
        // The row of an earlier unfinished change counts too, since the next open falls back to it
        // when the main key row does not open.
        const bool opens = unseal_with_key(fresh, kPrivacyKeyPurpose, *sealed).has_value() ||
                           (next && *next && unseal_with_key(fresh, kPrivacyKeyPurpose, **next).has_value());
        if (!opens) change.step_ = Step::move_aside;
        // The file is about to be moved: nothing of this change may keep it open.
        change.own_.reset();
        return change;
    }
    auto plain = unseal_with_key(*old, kPrivacyKeyPurpose, *sealed);
    if (!plain) return change;
    WipedText wiped{std::move(*plain)};
    auto again = seal_with_key(fresh, kPrivacyKeyPurpose, wiped.text);
    if (!again) return std::unexpected(std::move(again.error()));
    // Only "key_next" is written and the old key row stays. If the vault never switches, the next
    // open still succeeds with the old key and deletes this extra row.
    if (auto put = conn->execute(kPutMeta, {kNextKeyRow, *again}); !put)
        return std::unexpected(put.error().text());
    change.step_ = Step::promote;
    return change;
}

void PrivacyKeyRow::promote(Db* conn) {
    // The connection opened by prepare comes first; `conn` serves when the store was open at that
    // time.
    Db* db = own_ ? own_.get() : conn;
    if (step_ != Step::promote || db == nullptr) return;
    // Failing here leaves both rows: the next open keeps the one the vault key opens.
    if (auto next = read_meta(*db, kNextKeyRow); next && *next) (void)promote_next_key(*db, **next);
}

std::expected<std::filesystem::path, std::string> move_privacy_file_aside(const std::filesystem::path& path) {
    auto kept = keep_aside(path, kAsideSuffix);
    if (!kept) return std::unexpected(kept.error().text());
    std::error_code error;
    // When `linked` is set, the old name is removed here, so that the next open does not find the
    // old file under it.
    if (kept->linked) std::filesystem::remove(path, error);
    if (error) return std::unexpected(error.message());
    // A journal left beside the old file belongs to it, never to the fresh file made under the old name.
    std::filesystem::path journal = path;
    journal += "-journal";
    if (std::filesystem::exists(journal, error)) {
        // SQLite looks for a journal under the database name plus "-journal", so the journal has
        // to follow the new name: "privacy.sqlite.reset" goes with "privacy.sqlite.reset-journal".
        std::filesystem::path kept_journal = kept->path;
        kept_journal += "-journal";
        std::filesystem::rename(journal, kept_journal, error);
        if (error) return std::unexpected(error.message());
    }
    return kept->path;
}

}  // namespace brelin
