/*
 * Supplies the default handling of streamed answers and query results for the privacy service. A
 * stream passes piece by piece through a held buffer whose ready part is revealed, and the end
 * call flushes the rest; both save the placeholders after revealing.
 */
#include "core/privacy/privacy.hpp"

#include <nlohmann/json.hpp>
#include <utility>

#include "base/log.hpp"
#include "core/privacy/scrubbing.hpp"

namespace brelin {
namespace {

std::string revealed_and_saved(PrivacyService& privacy, std::string_view text) {
    std::string revealed = privacy.reveal_in_text(text);
    // A failed save is only logged; the revealed text is still returned.
    if (auto saved = privacy.save_placeholders(); !saved)
        log_line_with("Brelin: ", "could not save privacy placeholders: " + saved.error());
    return revealed;
}

}  // namespace

std::string PrivacyService::reveal_stream_piece(std::string& held, std::string_view piece) {
    if (!open_placeholders()) return std::string(piece);
    held.append(piece);
    // A token may arrive in two pieces, such as "[email-1a" and "2b3c4d]", so the cut is sought in
    // the joined text.
    const std::size_t cut = stream_cut(held);
    std::string ready = revealed_and_saved(*this, std::string_view(held).substr(0, cut));
    // Erased only after the reveal, which reads a view into this buffer.
    held.erase(0, cut);
    return ready;
}

std::expected<Json, std::string> PrivacyService::mask_query_result(std::string_view, std::string_view,
                                                                   const Json&, const PrivacySettings&,
                                                                   const std::optional<Json>&, Json result) {
    // Only a top-level "origins" key goes; this default masks no values.
    if (result.is_object()) result.erase("origins");
    return result;
}

std::string PrivacyService::reveal_stream_end(std::string& held) {
    if (held.empty() || !open_placeholders()) return std::string();
    return revealed_and_saved(*this, std::exchange(held, std::string()));
}

bool privacy_applies(PrivacyService* privacy, std::string_view endpoint_url) {
    return privacy != nullptr && privacy->model_privacy_applies(endpoint_url);
}

}  // namespace brelin
