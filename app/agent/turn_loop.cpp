// The turn proper: the opening of a turn up to the moment the model answers (the model, privacy, the repair
// of a cancelled turn, the windows, "/like-app", the prompt log, the library cache, the completed-app stop
// and the route), then the tools and system prompt (turn_prompt.cpp) and the model steps (turn_steps.cpp).

#include "app/agent/turn_loop.hpp"

#include <nlohmann/json.hpp>

#include "app/account/model_resolution.hpp"
#include "app/agent/turn_ops.hpp"
#include "app/agent/turn_record.hpp"
#include "app/agent/turn_task.hpp"
#include "app/desktop/events.hpp"
#include "app/diagnostics/debug_log.hpp"
#include "app/library/app_summaries.hpp"
#include "app/state/agent_services.hpp"
#include "app/state/blocking.hpp"
#include "app/state/screen_services.hpp"
#include "app/state/state.hpp"
#include "base/unicode.hpp"
#include "core/agent/library_cache.hpp"
#include "core/agent/like_apps.hpp"
#include "core/clarifier/clarify.hpp"
#include "core/clarifier/client.hpp"
#include "core/debug_sink.hpp"
#include "core/privacy/privacy.hpp"
#include "core/prompts/library_settings.hpp"
#include "core/screen.hpp"
#include "store/store.hpp"

namespace brelin {
namespace {

// Passed as the limit to both clarifier questions, the library judge and the route. A turn that
// asks both gives each its own 1,200 ms; the time is not one budget shared between them.
constexpr auto kClarifierLimit = std::chrono::milliseconds(1200);
constexpr std::string_view kOpenedFromLibrary =
    "Opened from your library. Type `/rebuild` to generate a fresh one.";

std::int64_t ms_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
        .count();
}

// Offers apps to the person; the picked id, or none. The wait counts as waiting for the person.
asio::awaitable<std::optional<std::int64_t>> offer_choice(TurnLoop& turn,
                                                          const std::vector<AppSummary>& options,
                                                          std::optional<std::string> like,
                                                          std::string_view label) {
    emit_activity(turn.state, turn.task->task, label);
    OrderedJson listed = OrderedJson::array();
    for (const AppSummary& app : options) listed.push_back(app_summary_json(app));
    const auto started = std::chrono::steady_clock::now();
    AppState& state = turn.state;
    const std::uint64_t task = turn.task->task;
    // The callback moves the listed apps into the payload, so it can build one full event only. It
    // captures the locals by reference; they live in this coroutine's frame, which stays in place
    // while the co_await waits for the person.
    std::optional<ChoiceAnswer> answer =
        co_await ask_person<ChoiceAnswer>(state.choices, task, [&](const std::string& id) {
            OrderedJson payload = OrderedJson::object();
            payload["id"] = id;
            payload["options"] = std::move(listed);
            payload["like"] = like ? OrderedJson(*like) : OrderedJson(nullptr);
            emit_task_event(state, task, "agent://choose", std::move(payload));
        });
    // Added before the answer is looked at, so the time counts even when nothing was picked.
    // try_library_cache later takes this share out of its lookup time.
    turn.record.row.wait_ms += ms_since(started);
    if (!answer) co_return std::nullopt;
    co_return *answer;
}

// Turns the names typed with /like-app into saved apps in turn.reference_apps. One match is taken
// at once, several are put to the person, and no match, no pick or an app deleted meanwhile ends
// the turn with an error. Ids already added for earlier names stay in the conversation when a
// later name fails.
asio::awaitable<StageResult> resolve_like_apps(TurnLoop& turn) {
    Conversation& conversation = *turn.conversation;
    auto list_job = [store = turn.state.store] { return store->list_apps(); };
    auto listed = co_await run_blocking_work(turn.state.services, std::move(list_job));
    // A failed listing counts as an empty library, so the first name then ends the turn with the
    // no-match error.
    const std::vector<AppSummary> apps = listed ? std::move(*listed) : std::vector<AppSummary>{};
    for (const std::string& name : turn.input.like_apps) {
        const std::vector<std::size_t> matches = agent::like_app_matches(name, apps);
        if (matches.empty())
            co_return std::unexpected("No saved app matches \"" + name +
                                      "\". Type /like-app and a space to see your apps.");
        std::int64_t chosen = apps[matches[0]].id;
        if (matches.size() > 1) {
            std::vector<AppSummary> options;
            for (std::size_t i : matches) options.push_back(apps[i]);
            auto picked = co_await offer_choice(turn, options, name, "Pick the app you meant");
            if (!picked) co_return std::unexpected("Stopped: no app picked for /like-app " + name + ".");
            chosen = *picked;
        }
        // Two names can lead to the same app, which is then kept once. The check has to follow the
        // pick, because the id is not known before it.
        if (std::ranges::any_of(turn.reference_apps,
                                [&](const ReferenceApp& app) { return app.id == chosen; }))
            continue;
        auto get_job = [store = turn.state.store, chosen] { return store->get(chosen); };
        auto app = co_await run_blocking_work(turn.state.services, std::move(get_job));
        if (!app) co_return std::unexpected("The app \"" + name + "\" is no longer in the library.");
        std::string request;
        for (const AppSummary& summary : apps)
            if (summary.id == chosen) request = summary.prompt;
        // The html is moved out of the loaded app here, so code below may read app->id but must
        // take the html from turn.reference_apps.
        turn.reference_apps.push_back({app->id, app->title, std::move(request), std::move(app->html)});
        // The conversation's list collects ids across turns, while turn.reference_apps holds this
        // turn's apps alone. An app named again in a later turn is therefore in the list already
        // and is not added twice.
        if (std::ranges::find(conversation.like_apps, app->id) == conversation.like_apps.end())
            conversation.like_apps.push_back(app->id);
    }
    Json event = Json::object();
    event["task"] = turn.task->task;
    event["name"] = turn.input.like_apps;
    Json listed_apps = Json::array();
    // Logs the size of each page rather than the page itself; the number is the byte length of the
    // stored string.
    for (const ReferenceApp& app : turn.reference_apps)
        listed_apps.push_back({{"id", app.id}, {"title", app.title}, {"chars", app.html.size()}});
    event["apps"] = std::move(listed_apps);
    turn.state.services.debug_log->emit("like_apps", std::move(event));
    co_return true;
}

// Reopens a saved app: the turn then ends with success (false), or with the error of the opening.
asio::awaitable<StageResult> reopen_app(TurnLoop& turn, std::int64_t app_id) {
    auto get_job = [store = turn.state.store, app_id] { return store->get(app_id); };
    auto app = co_await run_blocking_work(turn.state.services, std::move(get_job));
    // Returns before the record is touched, so a turn whose app has vanished is not marked as
    // answered from the library.
    if (!app) co_return true;  // gone: the model answers
    Conversation& conversation = *turn.conversation;
    turn.record.row.from_library = true;
    turn.record.row.html_bytes = static_cast<std::int64_t>(app->html.size());
    const std::shared_ptr<ScreenServices>& screen = turn.state.services.screen;
    if (turn.window_turn) {
        // Read before the app is moved into the screen call below. A quiet turn takes the id from
        // the loaded app; other turns take it from the conversation's current app once the screen
        // call is done.
        if (turn.quiet_window) turn.record.row.app_id = app->id;
        if (!screen)
            co_return std::unexpected(std::string("open_app_in_window is not available in this build yet."));
        auto opened = screen->open_app_in_window(turn.state, turn.task->task, conversation, std::move(*app),
                                                 turn.target_window, turn.input.text, turn.quiet_window);
        if (!opened) co_return std::unexpected(opened.error());
    } else {
        if (!screen)
            co_return std::unexpected(std::string("show_reopened_app is not available in this build yet."));
        screen->show_reopened_app(turn.state, turn.task->task, conversation, std::move(*app), turn.input.text,
                                  std::string(kOpenedFromLibrary));
    }
    // Has to run after the screen service, so that it reads the current app as that call left it.
    // With no current app the record gets no id.
    if (!turn.quiet_window)
        turn.record.row.app_id =
            conversation.current_app ? std::optional(conversation.current_app->id) : std::nullopt;
    co_return false;
}

// The library cache: true when the model answers, false when a saved app was reopened.
asio::awaitable<StageResult> try_library_cache(TurnLoop& turn) {
    const auto started = std::chrono::steady_clock::now();
    // Named first: g++ 12 destroys a closure temporary twice when its life spans the co_await.
    auto rank_job = [store = turn.state.store, request = turn.input.text_copy] {
        return store->rank(request, agent::kLowestCandidateScore, agent::kMostCandidates);
    };
    auto ranked = co_await run_blocking_work(turn.state.services, std::move(rank_job));
    // A failed ranking is treated like one that found nothing; it does not end the turn.
    const std::vector<Ranked> candidates = ranked ? std::move(*ranked) : std::vector<Ranked>{};
    agent::CacheStep step = agent::library_cache_step(candidates);

    std::shared_ptr<ClarifierClient> judge = clarifier_login_in_force(turn.state);
    std::vector<agent::JudgedApp> judged_texts;
    if (step.kind == agent::CacheStep::Kind::Judge && judge) {
        // The texts are added in the order of step.candidates, and the masked list keeps that
        // order because it is built from a subset in the same order. after_judge is given
        // step.candidates together with the judge's answer, so the two lists must stay in step.
        for (std::size_t i : step.candidates)
            judged_texts.emplace_back(candidates[i].title, candidates[i].prompt);
        if (turn.privacy_for_clarifier) {
            std::vector<Ranked> subset;
            for (std::size_t i : step.candidates) subset.push_back(candidates[i]);
            auto masked =
                mask_candidate_texts(subset, [&privacy = *turn.state.services.privacy](
                                                 std::string_view text) { return privacy.scrub_text(text); });
            // When masking fails, dropping this local pointer means the judge is not asked at all,
            // so the unmasked titles and requests are not sent. The step then falls back as if no
            // clarifier were signed in.
            if (masked)
                judged_texts = std::move(*masked);
            else
                judge.reset();
        }
    }
    Json event = Json::object();
    event["task"] = turn.task->task;
    event["candidates"] = candidates.size();
    if (step.kind == agent::CacheStep::Kind::Judge) {
        std::optional<std::vector<std::size_t>> fitting;
        if (judge) {
            emit_activity(turn.state, turn.task->task, "Checking your saved apps…");
            fitting = co_await agent::ask_library_judge(
                kClarifierLimit, turn.state.http, turn.state.services.debug_sink, judge, turn.input.text,
                turn.input.language, std::move(judged_texts));
        }
        event["judge"] = fitting ? Json(*fitting) : Json(nullptr);
        // No answer, whether from a missing judge or from one that returned nothing, takes the
        // fallback the cache step carries. An answer with an empty list is different: it still
        // goes through after_judge.
        step = fitting ? agent::after_judge(step.candidates, *fitting)
                       : agent::CacheStep{step.fallback, step.candidates};
    }
    std::optional<std::int64_t> reopen;
    if (step.kind == agent::CacheStep::Kind::Reopen) reopen = candidates[step.candidates[0]].id;
    // Needed because /like-app may already have added waiting time in this turn. With 3,000 ms
    // before, 7,200 ms after the choice and 5,000 ms elapsed here, the lookup is 5,000 - 4,200 =
    // 800 ms.
    const std::int64_t waited_before = turn.record.row.wait_ms;
    if (step.kind == agent::CacheStep::Kind::Choose) {
        std::vector<AppSummary> options;
        for (std::size_t i : step.candidates) options.push_back(candidates[i]);
        reopen = co_await offer_choice(turn, options, std::nullopt, "Pick a saved app, or create a new one");
    }
    // The choice's waiting is the person's, not the lookup's.
    turn.record.row.lookup_ms =
        std::max<std::int64_t>(0, ms_since(started) - (turn.record.row.wait_ms - waited_before));
    // Indexed by the numeric value of CacheStep::Kind, so the names must stay in the order of that
    // enum.
    static constexpr std::string_view kSteps[] = {"reopen", "judge", "choose", "model"};
    event["decision"] = kSteps[static_cast<int>(step.kind)];
    event["app"] = reopen ? Json(*reopen) : Json(nullptr);
    turn.state.services.debug_log->emit("library_cache", std::move(event));
    // Also reached when the person was offered apps and picked none: the log then says "choose"
    // with a null app, and the model answers.
    if (!reopen) co_return true;
    co_return co_await reopen_app(turn, *reopen);
}

// Decides once per conversation whether the clarifier picks the kind of prompt. The first reason
// that fits wins and means no question; an empty reason means the clarifier is asked. With the
// automatic prompt on it returns at once and leaves route_settled as it was, so a later turn
// without it can still find the route unsettled.
asio::awaitable<void> settle_route(TurnLoop& turn) {
    Conversation& conversation = *turn.conversation;
    if (turn.auto_prompt) co_return;
    const bool was = conversation.route_settled;
    std::string_view reason;
    if (turn.input.stats)
        reason = "a /stats report";
    else if (conversation.scholar)
        reason = "Scholar, asked for with /scholar or kept for the conversation";
    else if (conversation.office)
        reason = "OpenUI, asked for with /open-ui or kept for the conversation";
    else if (turn.record.screen_program)
        reason = "an OpenUI app is on screen";
    else if (conversation.route_settled)
        reason = "settled earlier in the conversation";
    else if (!turn.first_request)
        reason = "not the conversation's first request";
    std::shared_ptr<ClarifierClient> clarifier = clarifier_login_in_force(turn.state);
    // Fills in only when nothing earlier applied, so the log keeps the more specific reason even
    // if there is no clarifier either.
    if (reason.empty() && !clarifier) reason = "no prompt clarifier";
    const bool asked = reason.empty();
    std::optional<RequestKind> route;
    if (asked) {
        auto view = co_await clarify_request(
            kClarifierLimit, clarifier, turn.state.http, turn.state.services.debug_sink,
            std::string(trim_white(turn.input.text)), turn.input.language, std::string(kPurposeRoute));
        // A call that fails and an answer without a route both leave the route empty, which keeps
        // the usual prompt.
        if (view) route = view->route;
        reason = route ? "the prompt clarifier picked it; it stays for the conversation"
                       : "the prompt clarifier gave no route (see its clarifier event): the usual prompt "
                         "from now on";
        if (route == RequestKind::scholar) conversation.scholar = true;
        if (route == RequestKind::form) conversation.office = true;
    }
    nlohmann::json event = {{"request", turn.input.text},
                            {"asked", asked},
                            {"why", reason},
                            {kClarifierSource, request_kind_json(route)},
                            {"route", request_kind_json(route)},
                            {"was", was},
                            {"now", true}};
    debug_sink_send(turn.state.services.debug_sink.get(), "routing", event);
    // Set even when the clarifier gave no route, so the next turn does not ask again. The event
    // above has logged the earlier value as "was".
    conversation.route_settled = true;
}

// Sets the window flags of the turn (the request's window and place against the task's screen).
void settle_windows(TurnLoop& turn) {
    Conversation& conversation = *turn.conversation;
    const TurnInput& input = turn.input;
    const auto extra = static_cast<std::uint32_t>(conversation.windows.extra.size());
    // Window mode needs an earlier request and something on screen, either a current app or an
    // extra window. On a first request all the flags here come out false and the target is window
    // 0.
    turn.window_mode =
        input.in_window && !turn.first_request && (conversation.current_app.has_value() || extra > 0);
    turn.quiet_window = turn.window_mode && input.shell;
    if (!turn.first_request && input.place && check_window_number(extra, input.place->beside))
        conversation.windows.pending = input.place;
    std::uint64_t selected = turn.first_request ? 0 : input.window;
    // A number beyond the open windows, such as 5 with 2 extra windows, is treated as window 0.
    if (selected > extra) selected = 0;
    const std::uint32_t on_screen = 1 + extra;
    // In window mode the result goes to the window after the one the request came from. With 2
    // extra windows, numbered 1 and 2, a request from window 1 targets 2 and one from window 2
    // targets 3, a new number; a given place also targets 3. Outside window mode the selected
    // window itself is the target.
    if (turn.window_mode)
        turn.target_window =
            input.place ? on_screen
                        : std::min<std::uint32_t>(static_cast<std::uint32_t>(selected) + 1, on_screen);
    else
        turn.target_window = static_cast<std::uint32_t>(selected);
    turn.window_turn = turn.window_mode || turn.target_window != 0;
    turn.record.preview_off = turn.window_turn;
}

// A model message with tool calls left without results (a turn cancelled while its tools ran) gets the
// results "Cancelled by the user.".
void repair_cancelled_calls(std::vector<llm::ChatMessage>& messages) {
    // Only the last message can hold unanswered calls here. If it is not the model's, or has no
    // tool calls, nothing is added. Model APIs with tool calls expect a result for each call
    // before the conversation goes on, hence one result per call id.
    if (messages.empty() || messages.back().role != llm::MessageRole::Assistant) return;
    std::vector<llm::AnswerBlock> results;
    for (const llm::ToolCall& call : llm::tool_calls_of_blocks(messages.back().content))
        results.push_back(llm::AnswerBlock::tool_result({call.id, "Cancelled by the user.", true}));
    if (!results.empty()) messages.push_back({llm::MessageRole::User, std::move(results)});
}

// Logs the request in the library from the blocking pool, on a copy of the prompt thread.
asio::awaitable<void> log_prompt(TurnLoop& turn) {
    Conversation& conversation = *turn.conversation;
    // Only the two prompt ids are copied, so the requests that come back hold just this turn's
    // text and can be appended without doubling earlier ones.
    Conversation thread;
    thread.current_prompt = conversation.current_prompt;
    thread.root_prompt = conversation.root_prompt;
    // Carries the two fields log_turn_prompt reads; a field it starts to read later must be copied
    // here as well.
    TurnInput logged;
    logged.text_copy = turn.input.text_copy;
    logged.stats = turn.input.stats;
    auto job = [store = turn.state.store, thread = std::move(thread), logged = std::move(logged)]() mutable {
        std::optional<std::int64_t> id;
        log_turn_prompt(*store, thread, id, logged);
        return std::pair{std::move(thread), id};
    };
    auto [kept, prompt_id] = co_await run_blocking_work(turn.state.services, std::move(job));
    // Written back after the wait, on the turn's own task, so the blocking job does not touch the
    // live conversation.
    conversation.current_prompt = kept.current_prompt;
    conversation.root_prompt = kept.root_prompt;
    conversation.requests.insert(conversation.requests.end(), kept.requests.begin(), kept.requests.end());
    turn.record.row.prompt_id = prompt_id;
}

}  // namespace

// Dereferences turn.conversation, so it must run after open_turn has taken the lock and set the
// pointer.
void work_out_screen_program(TurnLoop& turn) {
    const std::shared_ptr<AgentServices>& agent = turn.state.services.agent;
    turn.record.screen_program =
        agent && agent->openui ? agent->openui->on_screen(turn.conversation->messages) : std::nullopt;
}

asio::awaitable<StageResult> open_turn(TurnLoop& turn) {
    AppState& state = turn.state;
    TurnInput& input = turn.input;
    // Resolving may read the credential store, which may wait on D-Bus. A blocking job owns what it touches:
    // when the turn is cancelled meanwhile, the job still runs to its end.
    std::shared_ptr<TaskState> owner = turn.task;
    auto resolve_job = [&state, owner] { return resolve_model(state, true, owner.get()); };
    auto resolved = co_await run_blocking_work(state.services, std::move(resolve_job));
    if (!resolved) co_return std::unexpected(std::move(resolved.error()));
    turn.connection = std::move(*resolved);

    PrivacyService* privacy = state.services.privacy.get();
    turn.privacy_for_model = privacy_applies(privacy, turn.connection.base_url);
    std::shared_ptr<ClarifierClient> clarifier = clarifier_login_in_force(state);
    turn.privacy_for_clarifier = clarifier && privacy_applies(privacy, clarifier->endpoint);
    // One masked text serves both receivers, so the model also gets masked text when privacy
    // applies to the clarifier alone. input.text_copy keeps the typed words. A masking error ends
    // the turn here, before the clarifier or the model is asked, and input changes only once both
    // texts are masked.
    if (turn.privacy_for_model || turn.privacy_for_clarifier) {
        auto text = privacy->scrub_text(input.text);
        if (!text) co_return std::unexpected(std::move(text.error()));
        auto note = privacy->scrub_text(input.note);
        if (!note) co_return std::unexpected(std::move(note.error()));
        input.text = std::move(*text);
        input.note = std::move(*note);
    }
    if (turn.privacy_for_model) {
        turn.record.held_text.emplace();
        privacy->log_model_call(turn.task->task, "request", "",
                                std::string(turn.connection.provider.id()) + "/" + turn.connection.model,
                                input.text + input.note);
    }
    turn.record.row.provider = std::string(turn.connection.provider.id());
    turn.record.row.model = turn.connection.model;
    turn.record.row.effort = turn.connection.effort;
    if (input.stats) {
        turn.auto_prompt = false;
    } else {
        auto mode_job = [store = state.store] { return prompts::prompt_mode_is_auto(*store); };
        turn.auto_prompt = co_await run_blocking_work(state.services, std::move(mode_job));
    }

    // Taken after the model and prompt mode are worked out, so those waits do not hold up other
    // users of the conversation. The lock sits in the turn, which keeps the conversation pointer
    // usable until turn_loop returns.
    turn.held.emplace(co_await turn.task->task_lock.lock());
    turn.conversation = &turn.task->conversation(*turn.held);
    Conversation& conversation = *turn.conversation;

    if (!input.language.empty()) conversation.language = input.language;
    // Must come before the messages are used for a new model request. It leaves an empty history
    // empty, so the first_request test below is not affected.
    repair_cancelled_calls(conversation.messages);
    work_out_screen_program(turn);
    turn.first_request = conversation.messages.empty();
    turn.record.row.fresh = turn.first_request;
    settle_windows(turn);

    if (!input.like_apps.empty()) {
        StageResult resolved_apps = co_await resolve_like_apps(turn);
        if (!resolved_apps) co_return resolved_apps;
    }
    // A normal turn logs its request before the lookup, so it is recorded even if a saved app
    // answers. A quiet window turn logs after it, and so logs nothing when the lookup ends the
    // turn.
    if (!turn.quiet_window) co_await log_prompt(turn);
    if (!input.skip_cache && (turn.first_request || turn.window_mode)) {
        StageResult cache = co_await try_library_cache(turn);
        // An error and a reopened app (false) both leave here, skipping the completed check and
        // the route.
        if (!cache || !*cache) co_return cache;
    }
    if (turn.quiet_window) co_await log_prompt(turn);

    // Window turns skip this check because they do not target the app in window 0. If the lookup
    // fails, the turn goes on.
    if (!turn.window_turn && conversation.current_app) {
        const std::int64_t app_id = conversation.current_app->id;
        auto completed_job = [store = state.store, app_id] { return store->app_completed(app_id); };
        auto completed = co_await run_blocking_work(state.services, std::move(completed_job));
        if (completed && *completed)
            co_return std::unexpected(
                std::string("This app is marked completed. Mark it editable to change it."));
    }
    // Must precede settle_route, which reads these flags and would otherwise put a question the
    // person has already answered to the clarifier. They are only ever switched on here, so the
    // choice lasts beyond this turn.
    if (input.scholar) conversation.scholar = true;
    if (input.office) conversation.office = true;
    co_await settle_route(turn);
    co_return true;
}

// Runs the three stages in order on one TurnLoop, whose end releases the task lock. An opening
// that answers false is a finished turn: it returns success without preparing a prompt or calling
// the model.
asio::awaitable<std::expected<void, std::string>> turn_loop(AppState& state,
                                                            const std::shared_ptr<TaskState>& task,
                                                            TurnInput& input, TurnRecorder& record) {
    TurnLoop turn{state, task, input, record};
    StageResult opened = co_await open_turn(turn);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    if (!*opened) co_return TurnResult();
    co_await prepare_model_request(turn);
    co_return co_await run_model_steps(turn);
}

}  // namespace brelin
