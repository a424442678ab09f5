/*
 * Turns personal data in text into placeholder tokens, and tokens back into values. Scrubbing
 * gathers matches of stored values from an automaton and matches of the detectors, joins those
 * that overlap, and writes one token for each run; revealing finds the tokens in a text and looks
 * each one up. Both directions share the placeholder store: scrubbing mints into it and records in
 * `written` how the text spelt a value, and revealing reads that spelling first. The functions
 * that take a SharedPrivacy work on the opened store through the `_with_store` steps.
 */
#include "core/privacy/scrubbing.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/unicode.hpp"
#include "core/privacy/detectors.hpp"
#include "core/privacy/privacy_store.hpp"
#include "core/text/aho_corasick.hpp"
#include "core/text/word_chars.hpp"

namespace brelin {

struct PrivacyMatcher {
    PrivacyMatcher(std::vector<std::string> patterns, std::vector<std::string> tokens, std::uint64_t version)
        : automaton(std::move(patterns), AhoCorasick::Form::match_form),
          tokens(std::move(tokens)),
          version(version) {}

    // A match gives only a pattern number, which indexes `tokens`; the two lists must therefore be
    // filled in the same order and have the same length.
    AhoCorasick automaton;
    // The token of each pattern, by pattern number.
    std::vector<std::string> tokens;
    // Compared with the store's version by current_matcher; when they differ, a new matcher is
    // built.
    std::uint64_t version = 0;
};

namespace {

// "[" + eight letters + "-" + sixteen digits: a tail this long that has not closed is no placeholder.
constexpr std::size_t kLongestOpenPlaceholder = 26;

// Offsets are bytes into the text being scrubbed, with `end` one past the last byte replaced.
struct Replacement {
    std::size_t start = 0;
    std::size_t end = 0;
    std::string token;
};

// Carries a category and no token, because minting waits until all detectors have succeeded.
struct Detection {
    std::size_t start = 0;
    std::size_t end = 0;
    PrivacyCategory category = PrivacyCategory::value;
};

// The text a known value is searched by: a string trimmed, a number as written; none for other values and
// for texts too short or too plain to find safely.
std::optional<std::string> pattern_of(const Json& value) {
    std::string text;
    if (value.is_string()) {
        text = std::string(trim_white(value.get_ref<const std::string&>()));
    } else if (value.is_number()) {
        text = to_json_text(value);
    } else {
        return std::nullopt;
    }
    // Counts code points, not bytes: "José" takes five bytes but has four characters and passes,
    // while "Zoé" takes four bytes but has three characters and is left out.
    if (utf8_decode(text).size() < 4) return std::nullopt;
    const bool plain_number = std::all_of(
        text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || c == '-' || c == '.'; });
    // Short numbers would match unrelated figures all over a text: "12345" is skipped and "123456"
    // is kept. Dots and minus signs count towards the six. A text with any other character, such
    // as "12a45", needs only the four characters above.
    if (plain_number && text.size() < 6) return std::nullopt;
    return text;
}

// Builds the matcher on first use and again after the store's version has changed. The reference
// points into `store.matcher`, so it must not be used after a rebuild; scrub_with_store is done
// with it before it mints.
const PrivacyMatcher& current_matcher(PlaceholderStore& store) {
    if (!store.matcher || store.matcher->version != store.version) {
        std::vector<std::string> patterns;
        std::vector<std::string> tokens;
        for (const auto& [token, value] : store.by_token) {
            std::optional<std::string> pattern = pattern_of(value);
            // A value without a pattern is not searched for, but its token stays in the store and
            // can still be revealed. Skipping before both pushes keeps patterns and tokens in
            // step.
            if (!pattern) continue;
            patterns.push_back(std::move(*pattern));
            tokens.push_back(token);
        }
        store.matcher =
            std::make_shared<const PrivacyMatcher>(std::move(patterns), std::move(tokens), store.version);
    }
    return *store.matcher;
}

// Whether [start, end) overlaps one of the sorted, disjoint spans.
bool overlaps(const std::vector<TextSpan>& spans, std::size_t start, std::size_t end) {
    // Finds the first span that ends after `start`; as the spans are sorted and disjoint, it is
    // the only one that needs checking. Touching is no overlap: for a span [5, 10), both [3, 5)
    // and [10, 12) give false.
    auto after = std::upper_bound(spans.begin(), spans.end(), start,
                                  [](std::size_t at, const TextSpan& span) { return at < span.end; });
    return after != spans.end() && after->start < end;
}

// The category a token was minted under: its name stands between "[" and the first "-".
PrivacyCategory token_category(std::string_view token) {
    // For "[name-1a2b3c4d]" the dash is at 5, so four characters from position 1 give "name".
    // Without a dash the name looked up is empty.
    const std::size_t dash = token.find('-');
    return category_from_name(token.substr(1, dash == std::string_view::npos ? 0 : dash - 1));
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// A card or id number match that is part of a decimal number such as 1.123456789 or 123456789,5.
bool inside_decimal(std::string_view text, std::size_t start, std::size_t end) {
    const auto separator = [](char c) { return c == ',' || c == '.'; };
    // A digit is required on the far side of the separator, so a number that merely ends a
    // sentence, as in "123456789.", still counts as a match. The length tests also keep the reads
    // inside the text.
    if (start >= 2 && separator(text[start - 1]) && is_digit(text[start - 2])) return true;
    return end + 1 < text.size() && separator(text[end]) && is_digit(text[end + 1]);
}

// Runs all detectors over the text and returns disjoint matches in text order. An error from one
// of them discards everything found so far.
std::expected<std::vector<Detection>, std::string> detect(std::string_view text) {
    std::vector<Detection> detections;
    for (const Detector* detector : detectors()) {
        auto spans = detector->find_all(text);
        if (!spans) return std::unexpected(std::move(spans.error()));
        const PrivacyCategory category = detector->category();
        const bool numeric = category == PrivacyCategory::card || category == PrivacyCategory::id;
        for (const TextSpan& span : *spans) {
            if (numeric && inside_decimal(text, span.start, span.end)) continue;
            if (!detector->check(text.substr(span.start, span.end - span.start))) continue;
            detections.push_back({span.start, span.end, category});
        }
    }
    // At the same start the longer match comes first, so the loop below prefers it. The stable
    // sort lets detector order decide between identical spans.
    std::stable_sort(detections.begin(), detections.end(), [](const Detection& a, const Detection& b) {
        return a.start != b.start ? a.start < b.start : a.end > b.end;
    });
    std::vector<Detection> kept;
    // Keeps a match only when it starts at or after the end of the last one kept: of [0, 10), [0,
    // 6) and [10, 14), the first and the third remain.
    for (Detection& detection : detections)
        if (kept.empty() || detection.start >= kept.back().end) kept.push_back(detection);
    return kept;
}

}  // namespace

std::size_t stream_cut(std::string_view buffer) {
    // For "Hi [name-1a" the bracket is at 3 and the tail has 8 bytes, so the cut is 3 and only "Hi
    // " can be shown. Once "]" has arrived, or the tail has grown past the limit, the whole buffer
    // goes out.
    const std::size_t open = buffer.rfind('[');
    if (open != std::string_view::npos && buffer.find(']', open) == std::string_view::npos &&
        buffer.size() - open <= kLongestOpenPlaceholder)
        return open;
    return buffer.size();
}

bool privacy_store_ready(const PrivacyGuard& held) {
    if (held->store) return true;
    std::error_code error;
    // The overload with an error code does not throw for a file system error; such an error counts
    // as no file.
    return std::filesystem::exists(held->db_path, error) && !error;
}

std::optional<std::string> placeholder_display(const PlaceholderStore& store, std::string_view token) {
    auto found = store.by_token.find(std::string(token));
    if (found == store.by_token.end()) return std::nullopt;
    if (found->second.is_string()) return found->second.get<std::string>();
    return to_json_text(found->second);
}

std::expected<std::string, std::string> scrub_with_store(PlaceholderStore& store, std::string_view text) {
    if (text.empty()) return std::string();
    const std::vector<TextSpan> protected_spans = find_placeholders(text);

    std::vector<Replacement> replacements;
    const PrivacyMatcher& matcher = current_matcher(store);
    for (const AhoCorasick::Match& match : matcher.automaton.find_all(text)) {
        // A match inside a placeholder already in the text must be left alone, or replacing part
        // of the token would break it.
        if (!is_whole_word(text, match.start, match.end) || overlaps(protected_spans, match.start, match.end))
            continue;
        replacements.push_back({match.start, match.end, matcher.tokens[match.pattern]});
    }

    // Every detector runs before anything is minted: a text too hard to search mints nothing.
    auto detections = detect(text);
    if (!detections) return std::unexpected(std::move(detections.error()));
    for (const Detection& detection : *detections) {
        if (overlaps(protected_spans, detection.start, detection.end)) continue;
        const std::string matched(text.substr(detection.start, detection.end - detection.start));
        replacements.push_back(
            {detection.start, detection.end, mint_placeholder(store, detection.category, Json(matched))});
    }
    if (replacements.empty()) return std::string(text);

    // Known values were added before detections, so the stable sort puts the known token first
    // when both cover the same span, and that token is used.
    std::stable_sort(replacements.begin(), replacements.end(),
                     [](const Replacement& a, const Replacement& b) {
                         return a.start != b.start ? a.start < b.start : a.end > b.end;
                     });
    std::string out;
    out.reserve(text.size());
    std::size_t cursor = 0;
    // Each token's spelling in this text: a second spelling of the same value here gets a token of its own,
    // so that each comes back as written.
    std::unordered_map<std::string, std::string_view> spelt;
    for (std::size_t first = 0; first < replacements.size();) {
        // The first replacement with all that overlaps it, also through one another: a match that runs past
        // it would leave its own end in the clear, so the whole run becomes one value.
        std::size_t end = replacements[first].end;
        std::size_t next = first + 1;
        // `end` grows as the run does: [0, 8) and [5, 12) join into [0, 12), while [12, 15) starts
        // a run of its own.
        for (; next < replacements.size() && replacements[next].start < end; ++next)
            end = std::max(end, replacements[next].end);
        const std::size_t start = replacements[first].start;
        const std::string_view span = text.substr(start, end - start);
        std::string token = replacements[first].token;
        const auto same = spelt.find(token);
        // A run longer than its first match is a new value, so the first token no longer stands
        // for it. The new token takes the category of that first token.
        if (end > replacements[first].end || (same != spelt.end() && same->second != span))
            token = mint_placeholder(store, token_category(token), Json(std::string(span)));
        // Does nothing when the token is already there, which happens only with the same spelling.
        // The views point into `text`, which outlives the map.
        spelt.emplace(token, span);
        out.append(text.substr(cursor, start - cursor));
        out.append(token);
        // A known value found in another spelling keeps its token (a database query still gets the stored
        // value); the answer shows the spelling this text used.
        if (placeholder_display(store, token) == span) {
            // Removes a spelling recorded by an earlier text, which revealing would otherwise
            // still show.
            store.written.erase(token);
        } else {
            store.written.insert_or_assign(token, std::string(span));
        }
        cursor = end;
        // Continues after the whole run, since its other members are covered by the token just
        // written.
        first = next;
    }
    out.append(text.substr(cursor));
    return out;
}

std::string reveal_with_store(const PlaceholderStore& store, std::string_view text, Spelling spelling) {
    const std::vector<TextSpan> spans = find_placeholders(text);
    if (spans.empty()) return std::string(text);
    std::string out;
    out.reserve(text.size());
    std::size_t cursor = 0;
    for (const TextSpan& span : spans) {
        out.append(text.substr(cursor, span.start - cursor));
        const std::string_view token = text.substr(span.start, span.end - span.start);
        // For `as_stored` the lookup is skipped by starting at the end iterator, so the stored
        // value is used. A token found in neither place is copied as it stands.
        const auto written =
            spelling == Spelling::as_written ? store.written.find(std::string(token)) : store.written.end();
        if (written != store.written.end()) {
            out.append(written->second);
        } else if (std::optional<std::string> display = placeholder_display(store, token)) {
            out.append(*display);
        } else {
            out.append(token);
        }
        cursor = span.end;
    }
    out.append(text.substr(cursor));
    return out;
}

std::expected<std::string, std::string> scrub_text(SharedPrivacy& privacy, const std::filesystem::path& path,
                                                   VaultSealing& vault, std::string_view text) {
    auto scrubbed = with_placeholder_store(
        privacy, path, vault, [text](PlaceholderStore& store) { return scrub_with_store(store, text); });
    if (!scrubbed) return std::unexpected(std::move(scrubbed.error()));
    return std::move(*scrubbed);
}

std::string reveal_in_text(SharedPrivacy& privacy, const std::filesystem::path& path, VaultSealing& vault,
                           std::string_view text) {
    // Most texts hold no placeholder: they go back without the lock or the store.
    if (find_placeholders(text).empty()) return std::string(text);
    auto held = privacy.lock();
    set_privacy_db_path(held, path);
    // Tested before opening, so that a reveal with no privacy file returns the text with its
    // tokens instead of going on to open a store.
    if (!privacy_store_ready(held)) return std::string(text);
    auto store = open_privacy_store(held, vault);
    if (!store) return std::string(text);
    std::string revealed = reveal_with_store(**store, text);
    save_after_use(**store);
    return revealed;
}

std::string reveal_stream_piece(SharedPrivacy& privacy, const std::filesystem::path& path,
                                VaultSealing& vault, std::string& buffer, std::string_view piece) {
    auto held = privacy.lock();
    set_privacy_db_path(held, path);
    auto store = open_privacy_store(held, vault);
    if (!store) return std::string(piece);
    // Appended only once the store is open: the failure path above returns the piece itself, and
    // buffering it too would show it twice. With "Hi [name-1a" and then "2b3c4d]!", the first call
    // returns "Hi " and the second looks up the complete token.
    buffer.append(piece);
    const std::size_t cut = stream_cut(buffer);
    // Must come before the erase, because the view passed here points into the buffer.
    std::string ready = reveal_with_store(**store, std::string_view(buffer).substr(0, cut));
    buffer.erase(0, cut);
    save_after_use(**store);
    return ready;
}

std::string reveal_stream_end(SharedPrivacy& privacy, const std::filesystem::path& path, VaultSealing& vault,
                              std::string& buffer) {
    auto held = privacy.lock();
    set_privacy_db_path(held, path);
    auto store = open_privacy_store(held, vault);
    if (!store) return std::string();
    // Takes all that is left without asking stream_cut, since no further piece can close an open
    // bracket. The exchange empties the buffer in the same step.
    std::string rest = reveal_with_store(**store, std::exchange(buffer, std::string()));
    save_after_use(**store);
    return rest;
}

// Needs a store it can change, because current_matcher may replace the matcher first.
std::size_t privacy_matcher_bytes(PlaceholderStore& store) {
    const PrivacyMatcher& matcher = current_matcher(store);
    std::size_t bytes = sizeof(PrivacyMatcher) + matcher.automaton.memory_bytes();
    for (const std::string& token : matcher.tokens) bytes += sizeof(std::string) + token.capacity();
    return bytes;
}

}  // namespace brelin
