#pragma once
// Scrubbing and revealing text. Before a text goes to a remote model, values the privacy store already knows
// (found by one automaton, whole words only, in the match form of core/text/match_form) and what the
// detectors find become placeholder tokens; placeholders already in the text stay exactly as they are. What
// comes back gets the real values again, whole or piece by piece as it streams, each known value spelt as
// the latest scrubbed text wrote it.
//
// Thread-safe: every operation holds the privacy lock for its whole run (open, rebuild, minting, save). They
// touch SQLite and the vault: run them on the pool for blocking work, never on the GTK main thread.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/privacy/privacy_state.hpp"

namespace brelin {

class VaultSealing;

// The known values' automaton with each pattern's token, and the store version it was built for.
struct PrivacyMatcher;

// The text with personal data replaced by placeholders; the open-failure text when the store will not open,
// or kDetectionLimitText when the text is too hard to search (nothing may then be sent). The store is opened
// even for an empty text.
std::expected<std::string, std::string> scrub_text(SharedPrivacy& privacy, const std::filesystem::path& path,
                                                   VaultSealing& vault, std::string_view text);
// The text with every placeholder the store knows replaced by its display text (a known value in the
// spelling the latest scrubbed text gave it). Never fails: without a
// privacy file (it is never created here), or when the store will not open, the text stays as it came.
std::string reveal_in_text(SharedPrivacy& privacy, const std::filesystem::path& path, VaultSealing& vault,
                           std::string_view text);

// A streamed answer: the piece's text that can be shown now, revealed. The buffer (one per answer, empty at
// first) holds back a tail that may be the start of a placeholder: from the last "[" when no "]" follows and
// it is at most 26 bytes long. A store that will not open gives the piece unchanged, the buffer untouched.
std::string reveal_stream_piece(SharedPrivacy& privacy, const std::filesystem::path& path,
                                VaultSealing& vault, std::string& buffer, std::string_view piece);
// The held-back rest, revealed; the buffer becomes empty. Empty when there is nothing, or when the store will
// not open (then the buffer is kept).
std::string reveal_stream_end(SharedPrivacy& privacy, const std::filesystem::path& path, VaultSealing& vault,
                              std::string& buffer);

// Where a streamed buffer splits into what is shown now and what is held back: at its last "[" when no "]"
// follows and the tail is at most 26 bytes (the longest placeholder has 27), else at its end.
std::size_t stream_cut(std::string_view buffer);

// Under the lock: whether a store is open or the privacy file exists.
bool privacy_store_ready(const PrivacyGuard& held);
// A token's real value as text (a string as it is, another value as compact JSON); none for a token the
// store does not know.
std::optional<std::string> placeholder_display(const PlaceholderStore& store, std::string_view token);

// The steps on an open store, for callers that already hold the lock.
std::expected<std::string, std::string> scrub_with_store(PlaceholderStore& store, std::string_view text);
// Which spelling a revealed known value takes: as the latest scrubbed text wrote it (what the person reads),
// or as stored (what a database query must be given).
enum class Spelling { as_written, as_stored };
std::string reveal_with_store(const PlaceholderStore& store, std::string_view text,
                              Spelling spelling = Spelling::as_written);

// Bytes the store's automaton takes, built now when it is missing or stale (for measuring).
std::size_t privacy_matcher_bytes(PlaceholderStore& store);

}  // namespace brelin
