#pragma once
// Reading the privacy log for the person: the newest entries with the request each belongs to, one entry's
// text cut into plain, withheld and placeholder parts (real values only on request), a search by text or by
// real value, and clearing. Every function works on an open store under the privacy lock.
//
// Not thread-safe: the caller holds the privacy lock (core/privacy/privacy_state.hpp).

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brelin {

struct PlaceholderStore;

// Rows the listing and the search read at most, newest first.
inline constexpr std::int64_t kPrivacyLogReadRows = 500;
inline constexpr std::int64_t kPrivacyLogKeepDays = 30;
inline constexpr std::string_view kPrivacyLogGoneText = "That log entry is no longer kept.";

struct PrivacyLogEntry {
    std::int64_t id = 0;
    std::int64_t at = 0;
    std::int64_t task = 0;
    std::string kind;
    std::string source;
    std::string model;
    // The row's counts, in byte order of their keys; empty when the stored counts do not read.
    std::map<std::string, std::int64_t> counts;
    // Listing only: the first line of the request the entry belongs to.
    std::optional<std::string> prompt;
};

struct PrivacyLogListing {
    std::vector<PrivacyLogEntry> entries;
    // Every count key of the listed entries with the sum of its non-negative values.
    std::map<std::string, std::int64_t> total;
};

struct PrivacyLogPart {
    enum class Kind { plain, withheld, placeholder };
    Kind kind = Kind::plain;
    // The text shown: plain text, "[withheld]", the token, or its real value when revealed.
    std::string text;
    // Placeholders: the token and its category name.
    std::string placeholder;
    std::string category;
    bool real = false;
};

struct PrivacyLogShown {
    PrivacyLogEntry entry;
    std::vector<PrivacyLogPart> parts;
};

// The newest rows, highest id first, with the prompt of each entry of a task.
std::expected<PrivacyLogListing, std::string> list_privacy_log(PlaceholderStore& store);
// One row's text, re-indented when it is JSON, in parts; kPrivacyLogGoneText when the row is gone.
std::expected<PrivacyLogShown, std::string> show_privacy_log_entry(PlaceholderStore& store, std::int64_t id,
                                                                   bool reveal);
// Ids of the newest rows whose text, or the real value of one of its placeholders, holds the query (case
// ignored), highest first; none for a blank query.
std::expected<std::vector<std::int64_t>, std::string> search_privacy_log(PlaceholderStore& store,
                                                                         std::string_view query);
std::expected<void, std::string> clear_privacy_log(PlaceholderStore& store);

// The prompt of a request text: its first non-blank line, trimmed, at most 160 characters and "…"; none
// when blank.
std::optional<std::string> privacy_log_prompt(std::string_view sent);
// A JSON text laid out two spaces per level, its strings, numbers and escapes kept as written.
std::string reindent_json_text(std::string_view text);

}  // namespace brelin
