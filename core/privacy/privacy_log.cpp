/*
 * Turns a text sent to a model into one row of the privacy log. The text is scanned for
 * placeholders and withheld marks to get the counts, cut to the cap, sealed and inserted. The
 * outer writing function does this under the privacy lock: it sets the path, opens the store,
 * inserts the row and runs the after-use save, then reports an error once the lock is released.
 */
#include "core/privacy/privacy_log.hpp"

#include <re2/re2.h>

#include <map>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/sealed.hpp"
#include "base/try.hpp"
#include "base/utf8_cut.hpp"
#include "core/json.hpp"
#include "core/privacy/privacy_state.hpp"
#include "core/privacy/privacy_store.hpp"

namespace brelin {
namespace {

constexpr std::string_view kInsertLog =
    "INSERT INTO log (at, task, kind, source, model, counts, sent) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";
// The JSON check of a sent text reads no deeper than this; a deeper text counts as plain text.
constexpr std::size_t kCountsDepth = 64;

}  // namespace

// Built on first use and shared by the counting here and the log reader. The digit range also
// accepts lengths between 8 and 16, so it matches more than the minted forms.
const re2::RE2& privacy_log_pattern() {
    // One group around the whole, so that a search hands the match back.
    static const re2::RE2 pattern(R"((\[[a-z]{2,8}-[0-9a-f]{8,16}\]|\[withheld\]))");
    return pattern;
}

std::string privacy_log_counts(std::string_view sent) {
    std::map<std::string, std::int64_t> counts;
    re2::StringPiece rest(sent.data(), sent.size());
    re2::StringPiece match;
    while (re2::RE2::FindAndConsume(&rest, privacy_log_pattern(), &match)) {
        const std::string_view found(match.data(), match.size());
        if (found == "[withheld]") {
            ++counts["withheld"];
        } else {
            // In "[email-1a2b3c4d]" the dash is at index 6, so the five characters from index 1
            // give "email".
            ++counts[std::string(found.substr(1, found.find('-') - 1))];
        }
    }
    // Only a text that is one JSON object carries withheld rows and groups; it is read within a depth bound.
    if (json_nesting_offset(sent, kCountsDepth) == sent.size()) {
        if (auto json = parse_json(sent); json && json->is_object()) {
            for (const char* key : {"rows_withheld", "groups_withheld"}) {
                const auto found = json->find(key);
                if (found == json->end()) continue;
                // Clamped to INT64_MAX, so that a larger unsigned value does not turn negative in
                // the signed count. Zero and negative values leave no key.
                if (found->is_number_unsigned() && found->get<std::uint64_t>() > 0)
                    counts[key] = static_cast<std::int64_t>(
                        std::min<std::uint64_t>(found->get<std::uint64_t>(), INT64_MAX));
                else if (found->is_number_integer() && found->get<std::int64_t>() > 0)
                    counts[key] = found->get<std::int64_t>();
            }
        }
    }
    Json out = Json::object();
    for (const auto& [key, count] : counts) out[key] = count;
    return to_json_text(out);
}

std::string privacy_log_stored_text(std::string_view sent) {
    if (sent.size() <= kPrivacyLogTextBytes) return std::string(sent);
    // The cap bounds the kept text only; the line break and the ellipsis add 4 bytes in UTF-8, so
    // a cut text can reach 200,004.
    std::string out(sent.substr(0, utf8_cut(sent, kPrivacyLogTextBytes)));
    out += "\n\u2026";
    return out;
}

std::expected<void, std::string> insert_privacy_log(PlaceholderStore& store, std::int64_t at,
                                                    std::uint64_t task, std::string_view kind,
                                                    std::string_view source, std::string_view model,
                                                    std::string_view sent) {
    // Counted on the full text before the cut, so placeholders past the cap still show in the
    // counts.
    const std::string counts = privacy_log_counts(sent);
    // The reader must unseal with this same purpose string.
    auto sealed = TRY(seal_with_key(store.seal_key, kPrivacyLogPurpose, privacy_log_stored_text(sent)));
    if (!store.conn) return std::unexpected(std::string("The privacy store is not open."));
    auto inserted =
        store.conn->execute(kInsertLog, {at, static_cast<std::int64_t>(task), std::string(kind),
                                         std::string(source), std::string(model), counts, sealed});
    if (!inserted) return std::unexpected(inserted.error().text());
    return {};
}

void write_privacy_log(SharedPrivacy& privacy, const std::filesystem::path& path, VaultSealing& vault,
                       std::uint64_t task, std::string_view kind, std::string_view source,
                       std::string_view model, std::string_view sent) {
    std::expected<void, std::string> written;
    {
        auto held = privacy.lock();
        set_privacy_db_path(held, path);
        auto store = open_privacy_store(held, vault);
        if (!store) {
            written = std::unexpected(std::move(store.error()));
        } else {
            written = insert_privacy_log(**store, now_secs(), task, kind, source, model, sent);
            // Runs after a failed insert too; only a store that did not open skips it.
            save_after_use(**store);
        }
    }
    // Placed after the block, so the privacy lock is not held while logging.
    if (!written) log_line_with("MoxAlt: ", "could not write the privacy log: " + written.error());
}

}  // namespace brelin
