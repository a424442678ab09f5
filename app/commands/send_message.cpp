#include "app/commands/send_message.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "base/unicode.hpp"

namespace brelin {
namespace {

constexpr std::array<std::string_view, 4> kPictureTypes = {"image/jpeg", "image/png", "image/gif",
                                                           "image/webp"};

constexpr std::string_view kStatsInstructions =
    R"STATS((This is the `/stats` report. Below is JSON computed from the MoxAlt database: timings, model calls and tokens for every request. Durations are milliseconds, times are Unix seconds, and timings already exclude the time the user spent answering dialogs.

When `scope` is "own" (or missing), the numbers are the user's own requests: call them "your requests". When it is "system", the user is the server's administrator and the numbers are every account's requests together: title it as the system's usage, add a card for `people` (with requests, active in the last 7 and 30 days), and never describe them as the user's own. A system report has no prompt text or app titles: show the slowest and recent requests by model, time and tokens, and leave out the most reused apps.

Call `render_ui` once with a single scrollable, illustrated dashboard. Do not center it or lock it to the viewport height; let the page scroll. Draw charts yourself with inline SVG/CSS (or Chart.js from jsDelivr) using the theme tokens, and show durations as seconds or minutes, never raw ms. Include:
1. A row of headline cards: requests, share reopened from the library, median build time,    estimated time saved by the library, total tokens.
2. Model comparison: horizontal bars of median and p90 time per model, with first-token latency,    output tokens per second, error count and average app size. When `by_system_prompt` has data,    add which system prompts were used, their average input tokens, which sections they sent most, and any `misses` (sections left out that a request needed). When `tool_requests.calls` is above 0,    add how often the model asked for tools it was not given: the calls by tool and by outcome, the tools added most (`granted`), and those asked for by name but not given, with why (`asked_but_not_given`).
3. Activity over time (turns per day, library vs model stacked) and busiest hours of the day.
4. Where the tokens went (input, output, cache read, cache write) and the cache hit ratio.
5. The slowest builds and the most recent requests as small tables, plus the most reused apps.
6. An "Analysis" panel of your own: 4 to 6 specific observations that follow from these numbers    (fastest and slowest model, where the time goes, cache efficiency, what the library saves,    errors or cancellations, unusual outliers) and 2 or 3 concrete suggestions.

Only use numbers from the data; never invent any. When there are fewer than about 5 requests, say the sample is too small to draw conclusions instead of over-interpreting it. If there are no requests at all, skip the UI and answer in one sentence. After rendering, reply with one short sentence at most.)

Statistics:)STATS";

}  // namespace

std::expected<void, std::string> check_pictures(std::span<const PictureView> pictures) {
    if (pictures.size() > kMaxPictures)
        return std::unexpected(std::string("At most 8 pictures fit in one message."));
    for (const PictureView& picture : pictures) {
        if (std::ranges::find(kPictureTypes, picture.media_type) == kPictureTypes.end())
            return std::unexpected(fmt::format("Pictures of type {} are not supported.", picture.media_type));
        if (picture.data.empty() || picture.data.size() > kMaxPictureBytes)
            return std::unexpected(std::string("A picture is empty or too large."));
    }
    return {};
}

std::string stats_note(const Json& statistics) {
    std::string note = "\n\n";
    note += kStatsInstructions;
    note += "\n";
    note += to_json_pretty(statistics);
    return note;
}

std::string interface_errors_note(std::span<const std::string> errors) {
    if (errors.empty()) return {};
    std::string note = "\n\n(The current interface reported these errors: ";
    for (std::size_t i = 0; i < errors.size(); ++i) {
        if (i > 0) note += " | ";
        note += errors[i];
    }
    note += ")";
    return note;
}

std::string documents_note(std::span<const DocumentAttachment> documents) {
    if (documents.empty()) return {};
    std::string note = "\n\n(The user attached these documents.)";
    for (const DocumentAttachment& document : documents) {
        std::string name = document.name;
        std::ranges::replace(name, '"', '\'');
        const std::string_view text = trim_white(document.text);
        std::string kept = first_chars(text, kMaxDocumentChars);
        if (kept.size() < text.size()) kept += "\n[… the rest of the document was left out]";
        note += fmt::format("\n\n<document name=\"{}\">\n{}\n</document>", name, kept);
    }
    return note;
}

std::vector<std::string> kept_like_apps(std::span<const std::string> names) {
    std::vector<std::string> kept;
    for (const std::string& name : names) {
        if (kept.size() == kMaxLikeApps) break;
        std::string_view trimmed = trim_white(name);
        if (!trimmed.empty()) kept.emplace_back(trimmed);
    }
    return kept;
}

}  // namespace brelin
