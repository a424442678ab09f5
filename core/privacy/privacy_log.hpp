#pragma once
// Rows of the privacy log: what was sent to a remote model while privacy was on, with counts of what it hid,
// stored sealed in the privacy store's `log` table. The counting and the cap on the stored text are here; the
// caller holds the privacy lock around `insert_privacy_log`.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace re2 {
class RE2;
}

namespace brelin {

struct PlaceholderStore;
class VaultSealing;
struct PrivacyState;
template <typename T>
class Locked;

// Most bytes of a sent text the log keeps; past it the text is cut at a character boundary.
inline constexpr std::size_t kPrivacyLogTextBytes = 200'000;
inline constexpr std::string_view kPrivacyLogPurpose = "privacy/log";

// A placeholder token or "[withheld]", as its one group; compiled once.
const re2::RE2& privacy_log_pattern();

// Compact JSON, keys in byte order: placeholders per category, "withheld", and the top-level positive integer
// "rows_withheld" and "groups_withheld" of a text that is one JSON object. "{}" for nothing hidden.
std::string privacy_log_counts(std::string_view sent);

// The text itself up to the cap, else its first whole characters within the cap, a line break and "…".
std::string privacy_log_stored_text(std::string_view sent);

// Counts, caps, seals and inserts one row at `at` (seconds since 1970). The error is the sealing's or the
// database's text.
std::expected<void, std::string> insert_privacy_log(PlaceholderStore& store, std::int64_t at,
                                                    std::uint64_t task, std::string_view kind,
                                                    std::string_view source, std::string_view model,
                                                    std::string_view sent);

// One row of the log, written under the privacy lock (opening the store of `path` when none is open). It never
// fails its caller: a store that will not open, a sealing or an insert failure writes
// "MoxAlt: could not write the privacy log: <error>" to standard error and no row. Blocking; thread-safe.
void write_privacy_log(Locked<PrivacyState>& privacy, const std::filesystem::path& path, VaultSealing& vault,
                       std::uint64_t task, std::string_view kind, std::string_view source,
                       std::string_view model, std::string_view sent);

}  // namespace brelin
