#include "app/commands/send_message.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "app/agent/turn_task.hpp"
#include "app/commands/command_table.hpp"
#include "app/commands/guarded_args.hpp"
#include "app/desktop/events.hpp"
#include "app/state/blocking.hpp"
#include "app/state/state.hpp"
#include "base/try.hpp"
#include "base/unicode.hpp"
#include "core/async/runtime.hpp"
#include "core/screen.hpp"
#include "store/store.hpp"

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

namespace {

// A picture read in place, with its optional names.
struct PictureArg {
    PictureView view;
    std::optional<std::string> name;
    std::optional<std::string> stored;
};

struct SendMessageArgs {
    std::uint64_t task = 0;
    std::string text;
    std::vector<std::string> widget_errors;
    std::optional<bool> skip_cache, in_window, shell, stats, scholar, office;
    std::optional<std::string> theme, language;
    std::optional<Place> place;
    std::optional<std::uint64_t> window;
    std::vector<DocumentAttachment> documents;
    std::vector<PictureArg> images;
    std::vector<std::int64_t> sheets;
    std::vector<std::string> like_apps;
};

std::expected<std::optional<Place>, std::string> place_arg(const CommandCall& call) {
    const Json& value = call.raw("place");
    if (value.is_null()) return std::nullopt;
    auto place = place_from_json(value);
    if (!place) return std::unexpected(call.invalid_arg("place", place.error()));
    return *place;
}

std::expected<std::vector<DocumentAttachment>, std::string> documents_arg(const CommandCall& call) {
    const Json& value = call.raw("documents");
    std::vector<DocumentAttachment> documents;
    if (value.is_null()) return documents;
    if (!value.is_array())
        return std::unexpected(call.invalid_arg("documents", invalid_type(value, "a sequence")));
    for (const Json& item : value) {
        if (!item.is_object())
            return std::unexpected(call.invalid_arg("documents", invalid_type(item, "struct Document")));
        auto name = get_string(item, "name");
        if (!name) return std::unexpected(call.invalid_arg("documents", name.error()));
        auto text = get_string(item, "text");
        if (!text) return std::unexpected(call.invalid_arg("documents", text.error()));
        documents.push_back({std::move(*name), std::move(*text)});
    }
    return documents;
}

// Reads the pictures without copying their data: the views point into the call's arguments.
std::expected<std::vector<PictureArg>, std::string> images_arg(const CommandCall& call) {
    const Json& value = call.raw("images");
    std::vector<PictureArg> images;
    if (value.is_null()) return images;
    if (!value.is_array())
        return std::unexpected(call.invalid_arg("images", invalid_type(value, "a sequence")));
    for (const Json& item : value) {
        if (!item.is_object())
            return std::unexpected(call.invalid_arg("images", invalid_type(item, "struct Image")));
        PictureArg picture;
        for (auto [key, target] :
             {std::pair{"media_type", &picture.view.media_type}, std::pair{"data", &picture.view.data}}) {
            auto found = item.find(key);
            if (found == item.end()) return std::unexpected(call.invalid_arg("images", missing_field(key)));
            if (!found->is_string())
                return std::unexpected(call.invalid_arg("images", invalid_type(*found, "a string")));
            *target = found->get_ref<const std::string&>();
        }
        auto name = optional_string(item, "name");
        if (!name) return std::unexpected(call.invalid_arg("images", name.error()));
        auto stored = optional_string(item, "stored");
        if (!stored) return std::unexpected(call.invalid_arg("images", stored.error()));
        picture.name = std::move(*name);
        picture.stored = std::move(*stored);
        images.push_back(std::move(picture));
    }
    return images;
}

// Every argument of send_message, in the page's order; the first that is missing or of the wrong type fails.
std::expected<SendMessageArgs, std::string> send_message_args(const CommandCall& call) {
    SendMessageArgs args;
    args.task = TRY(call.u64("task"));
    args.text = TRY(call.text("text"));
    args.widget_errors = TRY(call.texts("widgetErrors"));
    args.skip_cache = TRY(call.optional_boolean("skipCache"));
    args.in_window = TRY(call.optional_boolean("inWindow"));
    args.shell = TRY(call.optional_boolean("shell"));
    args.stats = TRY(call.optional_boolean("stats"));
    args.scholar = TRY(call.optional_boolean("scholar"));
    args.office = TRY(call.optional_boolean("office"));
    args.theme = TRY(call.optional_text("theme"));
    args.language = TRY(call.optional_text("language"));
    args.place = TRY(place_arg(call));
    args.window = TRY(call.optional_u64("window"));
    args.documents = TRY(documents_arg(call));
    args.images = TRY(images_arg(call));
    args.sheets = TRY(call.optional_i64s("sheets"));
    args.like_apps = TRY(call.optional_texts("likeApps"));
    return args;
}

// The statistics report reads every turn of the library: the turn's task makes it on the blocking pool, so
// the IPC strand never waits for it. A failing store ends the request with its text and starts no turn.
asio::awaitable<void> run_stats_turn(AppState& state, std::shared_ptr<TaskState> task, TurnInput input) {
    auto job = [store = state.store] { return store->stats(); };
    auto statistics = co_await run_blocking_work(state.services, std::move(job));
    if (!statistics) {
        OrderedJson payload = OrderedJson::object();
        payload["message"] = statistics.error().text();
        emit_task_event(state, task->task, "agent://error", std::move(payload));
        co_return;
    }
    input.note = stats_note(*statistics) + input.note;
    co_await run_turn_task(state, std::move(task), std::move(input));
}

}  // namespace

CommandResult send_message(AppServices& services, const CommandCall& call) {
    auto read = TRY(read_authorized(call, send_message_args(call)));
    SendMessageArgs& args = std::get<0>(read);
    AppState& state = call.app();
    std::shared_ptr<TaskState> task = task_state(state, args.task);
    if (task_is_busy(*task)) return std::unexpected(std::string(kStillWorking));

    const bool stats = args.stats.value_or(false);
    TurnInput input;
    // The statistics note goes before the documents' when the turn's task has made the report.
    if (!stats) input.note = interface_errors_note(args.widget_errors);
    input.note += documents_note(args.documents);

    std::vector<PictureView> views;
    views.reserve(args.images.size());
    for (const PictureArg& picture : args.images) views.push_back(picture.view);
    TRY(check_pictures(views));
    if (!services.runtime) return std::unexpected(not_started_text(call.name));

    input.text = std::move(args.text);
    input.text_copy = input.text;
    input.sheets = std::move(args.sheets);
    input.like_apps = kept_like_apps(args.like_apps);
    for (PictureArg& picture : args.images)
        input.images.push_back({std::string(picture.view.media_type), std::string(picture.view.data),
                                std::move(picture.name), std::move(picture.stored)});
    input.stats = stats;
    if (stats) {
        input.skip_cache = true;
    } else {
        input.scholar = args.scholar.value_or(false);
        input.office = args.office.value_or(false);
        input.skip_cache = !args.documents.empty() || !input.like_apps.empty() || !input.images.empty() ||
                           args.skip_cache.value_or(false) || input.scholar || input.office ||
                           !input.sheets.empty();
    }
    input.in_window = args.in_window.value_or(false);
    input.shell = args.shell.value_or(false);
    input.theme = first_chars(args.theme.value_or(""), kMaxThemeChars);
    input.language = args.language.value_or("");
    input.place = args.place;
    input.window = args.window.value_or(0);

    // The busy check again, with the reservation, under one hold of the slot: of two quick sends for one
    // task only the first starts a turn.
    bool started = task->turn.with([&](std::optional<TaskHandle>& slot) {
        if (slot && !slot->finished()) return false;
        slot = services.runtime->spawn(stats ? run_stats_turn(state, task, std::move(input))
                                             : run_turn_task(state, task, std::move(input)));
        return true;
    });
    if (!started) return std::unexpected(std::string(kStillWorking));
    return OrderedJson(nullptr);
}

}  // namespace brelin
