// The built-in samples and the tutorial's page, shown without asking a model: `open_sample` puts a sample on
// screen as if the model had just made it (and keeps it in the library when the library can take it),
// `tutorial_app` serves the tutorial's 3D page to a frame of the tutorial.

#include "app/samples/samples.hpp"

#include <array>

#include "app/agent/reopen_app.hpp"
#include "app/commands/command_task.hpp"
#include "app/commands/guarded_args.hpp"
#include "app/commands/registrars.hpp"
#include "app/commands/windows.hpp"
#include "app/library/app_creation.hpp"
#include "app/samples/embedded.hpp"
#include "app/state/blocking.hpp"
#include "app/state/screen_services.hpp"
#include "app/state/state.hpp"
#include "base/ids.hpp"
#include "base/try.hpp"
#include "base/unicode.hpp"
#include "core/api/server_session.hpp"
#include "store/store.hpp"

namespace brelin {

namespace {

struct SampleRow {
    std::string_view id;
    std::string_view title;
};

constexpr std::array<SampleRow, 4> kSamples = {{
    {"fireworks", "Fireworks"},
    {"cat-catch", "Cat Catch"},
    {"loan", "Loan Calculator"},
    {"split", "Dinner Bill Splitter"},
}};

// The one script element of the stored tutorial page that loads three.js from a content network.
constexpr std::string_view kThreeScriptTag =
    "<script src=\"https://cdnjs.cloudflare.com/ajax/libs/three.js/r128/three.min.js\"></script>";

std::string_view embedded_page(std::string_view name) {
    for (const samples::EmbeddedPage& page : samples::embedded_pages())
        if (page.name == name) return page.text;
    return {};
}

// The sample's app in the library: found by its page, else added. Blocking.
std::expected<std::int64_t, std::string> sample_in_library(AppState& state, const Sample& sample,
                                                           const std::string& request) {
    auto found = state.store->find_by_html(sample.page);
    if (!found) return std::unexpected(found.error().text());
    if (*found) return **found;
    TRY(ensure_can_create_apps(state));
    auto added = state.store->insert_app(request, sample.title, sample.page, "sample", "", "");
    if (!added) return std::unexpected(added.error().text());
    return *added;
}

asio::awaitable<CommandResult> open_sample(AppServices& services, AppState& state, std::uint64_t task,
                                           std::string id, std::string prompt) {
    if (task_is_busy(*task_state(state, task))) co_return std::unexpected(std::string(kStillWorking));
    const std::optional<Sample> sample = find_sample(id);
    if (!sample) co_return std::unexpected(std::string("Unknown sample."));
    std::string request(trim_white(prompt));
    if (request.empty()) request = sample->title;
    OpenedApp opened{sample->title, request, ""};
    const bool with_library = !state.api || state.api->is_signed_in();
    if (with_library) {
        auto add_job = [&state, kept = *sample, request] { return sample_in_library(state, kept, request); };
        auto app = co_await run_blocking_work(services, std::move(add_job));
        if (!app) co_return std::unexpected(app.error());
        CachedApp shown{*app, sample->title, sample->page, {}};
        co_await reopen_in_fresh_conversation(*services.screen, state, task, std::move(shown), request, "");
        co_return opened_app_json(opened);
    }
    // Nobody is signed in to the library's server: shown, not kept.
    std::shared_ptr<TaskState> entry = task_state(state, task);
    AsyncMutex::Lock held = co_await start_fresh_conversation(state, task);
    Conversation& conversation = entry->conversation(held);
    conversation.requests = {request};
    show_saved_app(state, task, conversation, sample->title, sample->page, Windows{}, false,
                   SavedAppStory{request, "sample_" + new_moxalt_id(), "shown as a sample made earlier", ""},
                   "Showed a sample.");
    co_return opened_app_json(opened);
}

CommandResult tutorial_app(const CommandCall& call) {
    auto args = TRY(read_vault_checked(call, call.u64("task")));
    auto& [task] = args;
    AppState& state = call.app();
    std::string page = tutorial_page();
    if (state.services.screen)
        return OrderedJson(state.services.screen->register_widget_page(task, std::move(page)));
    return OrderedJson(state.widget_pages.register_widget_page(task, std::move(page)));
}

}  // namespace

std::optional<Sample> find_sample(std::string_view id) {
    for (const SampleRow& row : kSamples)
        if (row.id == id)
            return Sample{std::string(row.id), std::string(row.title), std::string(embedded_page(row.id))};
    return std::nullopt;
}

std::vector<Sample> all_samples() {
    std::vector<Sample> out;
    for (const SampleRow& row : kSamples) out.push_back(*find_sample(row.id));
    return out;
}

std::string tutorial_page() {
    std::string page(embedded_page("solar-system"));
    const std::string inline_script = "<script>" + std::string(samples::embedded_three_js()) + "</script>";
    for (std::size_t at = page.find(kThreeScriptTag); at != std::string::npos;
         at = page.find(kThreeScriptTag, at + inline_script.size()))
        page.replace(at, kThreeScriptTag.size(), inline_script);
    return page;
}

void register_sample_commands(CommandRegistry& registry, AppServices& services) {
    if (services.screen) {
        registry.add_deferred("open_sample", [&services](CommandCall call, CommandReply reply) {
            auto args = read_vault_checked(call, call.u64("task"), call.text("sample"), call.text("prompt"));
            if (!args) return reply(std::unexpected(args.error()));
            auto& [task, sample, prompt] = *args;
            run_command_task(services, call.name,
                             open_sample(services, call.app(), task, std::move(sample), std::move(prompt)),
                             std::move(reply));
        });
    }
    registry.add("tutorial_app", tutorial_app);
}

}  // namespace brelin
