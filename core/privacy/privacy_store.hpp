#pragma once
// The privacy store: "privacy.sqlite" in the data folder, with the privacy key sealed by the vault (meta row
// "key"), every placeholder token with its real value sealed under the store's seal key (table tokens), and
// the privacy log (table log). In memory, a `PlaceholderStore` holds the open connection, both maps of the
// tokens and the two keys derived from the privacy key; the privacy key itself is wiped once they are made.
//
// Not thread-safe: a store is used only under the privacy lock (core/privacy/privacy_state.hpp).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/sealed.hpp"
#include "core/privacy/placeholders.hpp"
#include "store/sqlite/db.hpp"

namespace brelin {

class VaultSealing;
struct PrivacyMatcher;

inline constexpr std::string_view kPrivacyKeyPurpose = "privacy/key";
inline constexpr std::string_view kPrivacyKeyDamagedText = "The privacy key is damaged.";
// Log rows older than this, and past the newest kLogKeepRows, go at every open.
inline constexpr std::int64_t kLogKeepSeconds = 30 * 24 * 60 * 60;
inline constexpr std::int64_t kLogKeepRows = 5000;

// HMAC-SHA256 under `key` of the parts, each followed by one zero byte.
SecretKey hmac_parts(SealKey key, std::span<const std::string_view> parts);

// A token minted since the last save: the future row of `tokens`.
struct PendingToken {
    std::string token;
    std::string category;
    std::string sealed;
    // The token's row is there but did not open at load: it is written anew.
    bool replace = false;
};

struct PlaceholderStore {
    std::vector<PendingToken> pending;
    std::unique_ptr<Db> conn;
    // Token → real value.
    std::unordered_map<std::string, Json> by_token;
    // value_key(category name, compact JSON text of the value) → token.
    std::unordered_map<std::string, std::string> by_value;
    // Keys the digits of tokens, and seals token values and logged texts.
    SecretKey tag_key;
    SecretKey seal_key;
    // Insertions into the maps since the store was opened.
    std::uint64_t version = 0;
    // Tokens whose rows are in the file but did not open at load.
    std::unordered_set<std::string> unopened;
    // Token → the spelling the latest scrubbed text gave its value where that differs from the stored one
    // (another case, accents, separators): what the person sees comes back as they wrote it. In memory only.
    std::unordered_map<std::string, std::string> written;
    // The known values' automaton (core/privacy/scrubbing.hpp), rebuilt when `version` moved on since. It
    // lives and dies with the store, so a store opened anew never meets one built over another file.
    std::shared_ptr<const PrivacyMatcher> matcher;
};

// The key of `by_value` for a category name and a value's JSON text.
std::string value_key(std::string_view category_name, std::string_view json_text);

// Opens (creating when missing, mode 0600) the privacy file at `path`: schema, log pruning, the privacy key
// (made and sealed by the vault the first time), then every token row that opens. An error text when any
// step fails; what earlier steps wrote stays.
std::expected<std::unique_ptr<PlaceholderStore>, std::string> open_placeholder_store(
    const std::filesystem::path& path, VaultSealing& vault);

// Writes the pending tokens in one transaction; on failure they stay pending for the next save.
std::expected<void, std::string> save_placeholders(PlaceholderStore& store);

// Records a token in both maps (replacing what either held for it) and counts one insertion.
void insert_placeholder(PlaceholderStore& store, std::string token, PrivacyCategory category, Json value);

// The privacy file's part in a change of the vault key: the key row is re-sealed beside the old one
// ("key_next") before the vault switches, and promoted after. Runs under the privacy lock.
class PrivacyKeyRow {
  public:
    // What a change will do once the vault has switched.
    enum class Step { nothing, promote, move_aside };

    // Reads the key row of the file (through `conn` when the store is open, else from the file when it
    // exists) and makes ready its form under `fresh`. Without `old` (a reset that lost the old key) a row
    // that does not open under `fresh` means the file must be moved aside. A row that does not open under
    // `old` stays as it is.
    static std::expected<PrivacyKeyRow, std::string> prepare(const std::filesystem::path& path, Db* conn,
                                                             const SecretKey* old, const SecretKey& fresh);
    Step step() const { return step_; }
    // Promotes the re-sealed row (a failure leaves it to the next open). Needs the connection of prepare.
    void promote(Db* conn);

  private:
    Step step_ = Step::nothing;
    std::unique_ptr<Db> own_;
};

// Keeps the privacy file under a new name beside it ("privacy.sqlite.reset", then ".1", ...) so that the next
// open starts a fresh one. The caller has closed every connection to it.
std::expected<std::filesystem::path, std::string> move_privacy_file_aside(const std::filesystem::path& path);

}  // namespace brelin
