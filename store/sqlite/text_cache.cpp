#include "store/sqlite/text_cache.hpp"

#include <sqlite3.h>

#include <unordered_set>

namespace brelin {
namespace {

// A book of real libraries holds some tens of thousands of words; past this something odd is being read.
constexpr std::size_t kMostBookBytes = 64u << 20;

// TEMP triggers live with the connection, never in the file: an export or a replace never carries them.
constexpr std::string_view kTriggers = R"sql(
CREATE TEMP TRIGGER IF NOT EXISTS app_text_changed AFTER UPDATE OF prompt, title ON main.apps BEGIN
  SELECT app_text_changed(old.id), app_text_changed(new.id);
END;
CREATE TEMP TRIGGER IF NOT EXISTS app_text_gone AFTER DELETE ON main.apps BEGIN
  SELECT app_text_changed(old.id);
END;
)sql";

void text_changed_function(sqlite3_context* ctx, int, sqlite3_value** argv) {
    auto* cache = static_cast<TextCache*>(sqlite3_user_data(ctx));
    if (sqlite3_value_type(argv[0]) == SQLITE_INTEGER) cache->text_changed(sqlite3_value_int64(argv[0]));
    sqlite3_result_null(ctx);
}

}  // namespace

StoreResult<void> TextCache::attach(Db& db) {
    // The store holds both the cache and the connection, and closes the connection first.
    const int rc = sqlite3_create_function_v2(db.raw(), "app_text_changed", 1, SQLITE_UTF8, this,
                                              text_changed_function, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return std::unexpected(db.last_error());
    return db.exec_sql(kTriggers);
}

void TextCache::forget_all() {
    std::lock_guard lock(changed_mutex_);
    all_changed_ = true;
    changed_.clear();
}

void TextCache::text_changed(std::int64_t id) {
    std::lock_guard lock(changed_mutex_);
    if (!all_changed_) changed_.push_back(id);
}

void TextCache::apply_changes(const DbStamp& now) {
    std::vector<std::int64_t> changed;
    bool all = false;
    {
        std::lock_guard lock(changed_mutex_);
        changed.swap(changed_);
        all = all_changed_;
        all_changed_ = false;
    }
    // The rows this connection changed are the triggers' to tell (its own writes move `changes` only);
    // anything else that moved means rows changed that no trigger reported.
    const bool elsewhere = !read_in_ || read_in_->data_version != now.data_version ||
                           read_in_->schema_version != now.schema_version ||
                           read_in_->overwritten != now.overwritten;
    read_in_ = now;
    if (elsewhere) all = true;
    if (all || book.bytes() > kMostBookBytes) {
        apps.clear();
        book = WordBook();
        return;
    }
    for (std::int64_t id : changed) apps.erase(id);
}

void TextCache::keep_only(const std::vector<std::int64_t>& ids) {
    if (apps.size() <= 2 * ids.size() + 1000) return;
    const std::unordered_set<std::int64_t> kept(ids.begin(), ids.end());
    std::erase_if(apps, [&](const auto& entry) { return !kept.contains(entry.first); });
}

}  // namespace brelin
