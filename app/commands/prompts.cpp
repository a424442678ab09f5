/*
 * Answers the commands that list and edit saved system prompts, their parts and the model's tool
 * settings, and starts a test run of a prompt. Each body passes its parsed arguments through
 * authorized, then works only through the PromptCommandHost it was given. A change is written
 * first and the reply is then built by one of the three view functions, which read the folder or
 * the library again, so the caller sees what was stored. test_prompts differs: it answers null
 * once the run has started. register_prompt_commands ties the table of names to the bodies and
 * picks the host for each call.
 */
#include "app/commands/prompts.hpp"

#include <fmt/format.h>

#include <array>
#include <tuple>

#include "app/account/model_resolution.hpp"
#include "app/agent/prompt_test.hpp"
#include "app/commands/guarded_args.hpp"
#include "app/commands/guards.hpp"
#include "app/state/state.hpp"
#include "base/try.hpp"
#include "base/unicode.hpp"
#include "core/async/runtime.hpp"
#include "core/clarifier/client.hpp"
#include "core/compose/connectors_section.hpp"
#include "core/privacy/privacy.hpp"
#include "core/prompts/blocks.hpp"
#include "core/prompts/environment.hpp"
#include "core/prompts/library_settings.hpp"
#include "core/prompts/saved.hpp"
#include "store/store.hpp"

namespace brelin {

namespace {

namespace pr = prompts;

// The markers a prompt's text may use; the last four are known only inside a request.
constexpr std::array<std::string_view, 14> kMarkers = {
    "now",   "date",  "time", "weekday", "timezone", "window_count", "language",
    "theme", "model", "os",   "shell",   "home",     "folders",      "tools"};

// For these four, prompt_parts_view answers null even when the host's facts hold a value. Other
// markers, such as "os", are null only when their fact is missing or empty.
bool known_only_in_a_request(std::string_view marker) {
    return marker == "window_count" || marker == "language" || marker == "theme" || marker == "tools";
}

std::string no_such_block(std::string_view id) {
    return fmt::format("There is no block \"{}\".", id);
}

// Reads `parts`: an array of objects whose "block" and "text" are strings, null or missing.
std::expected<std::vector<pr::Part>, std::string> read_parts(const CommandCall& call) {
    // A missing key gets its own error. An explicit null passes this check and is refused below as
    // a wrong type.
    if (!call.args.contains("parts")) return std::unexpected(call.missing_key("parts"));
    const Json& value = call.raw("parts");
    if (!value.is_array())
        return std::unexpected(call.invalid_arg("parts", invalid_type(value, "a sequence")));
    std::vector<pr::Part> parts;
    // The first bad item ends the reading with an error, so no partial list gets out. An empty
    // array is valid and gives no parts.
    for (const Json& item : value) {
        if (!item.is_object())
            return std::unexpected(call.invalid_arg("parts", invalid_type(item, "struct Part")));
        // Both fields may be absent, and which of them are present matters later: a block with a
        // text of its own is shown as edited.
        auto block = optional_string(item, "block");
        if (!block) return std::unexpected(call.invalid_arg("parts", block.error()));
        auto text = optional_string(item, "text");
        if (!text) return std::unexpected(call.invalid_arg("parts", text.error()));
        parts.push_back({std::move(*block), std::move(*text)});
    }
    return parts;
}

// The token and the arguments read, then the host's guard: the first error ends the command unchanged.
template <typename... Args>
std::expected<std::tuple<Args...>, std::string> authorized(PromptCommandHost& host, const CommandCall& call,
                                                           std::expected<Args, std::string>... args) {
    // Turns the host's answer round for read_guarded: the host gives an error when it refuses,
    // while a GuardResult holds text for a refusal and nullopt for a pass.
    auto guard = [&host](std::string_view token) -> GuardResult {
        if (auto allowed = host.authorize(token); !allowed) return std::move(allowed.error());
        return std::nullopt;
    };
    // The caller has already parsed the arguments. A parse error waits inside its expected until
    // it is looked at here, so a body sees plain values only when all of them were good.
    return read_guarded(call, guard, std::move(args)...);
}

// --- The twelve commands: arguments first, then the guard, then the body. ---

CommandResult create_system_prompt(PromptCommandHost& host, const CommandCall& call) {
    auto args = TRY(authorized(host, call, call.text("name")));
    auto& [name] = args;
    // The new id goes into the view as "created", which tells the caller which entry of the list
    // is the new one.
    auto id = TRY(pr::new_system_prompt_with_defaults(host.prompts_folder(), name));
    return prompt_list_view(host, id);
}

CommandResult copy_system_prompt(PromptCommandHost& host, const CommandCall& call) {
    auto args = TRY(authorized(host, call, call.text("id"), call.text("name")));
    auto& [id, name] = args;
    auto folder = host.prompts_folder();
    // The source is read before the copy is made, so an unknown id ends here without adding a
    // prompt to the folder.
    auto parts = pr::prompt_parts(folder, id);
    if (!parts) return std::unexpected(pr::no_such_prompt(id));
    auto copy = TRY(pr::save_new_system_prompt(folder, name));
    if (auto saved = pr::save_prompt_parts(folder, copy, std::move(*parts)); !saved) {
        return std::unexpected(saved.error());
    }
    return prompt_list_view(host, copy);
}

CommandResult rename_system_prompt(PromptCommandHost& host, const CommandCall& call) {
    auto args = TRY(authorized(host, call, call.text("id"), call.text("name")));
    auto& [id, name] = args;
    if (auto renamed = pr::rename_saved_prompt(host.prompts_folder(), id, name); !renamed) {
        return std::unexpected(renamed.error());
    }
    // Nothing was created, so "created" is null in the reply.
    return prompt_list_view(host, std::nullopt);
}

CommandResult delete_system_prompt(PromptCommandHost& host, const CommandCall& call) {
    auto args = TRY(authorized(host, call, call.text("id")));
    auto& [id] = args;
    if (auto deleted = pr::delete_saved_prompt(host.prompts_folder(), id); !deleted) {
        return std::unexpected(deleted.error());
    }
    return prompt_list_view(host, std::nullopt);
}

CommandResult set_prompt_mode(PromptCommandHost& host, const CommandCall& call) {
    auto args = TRY(authorized(host, call, call.boolean("auto")));
    auto [automatic] = args;
    // The pr:: is needed: the bare name would mean this command, not the library setting. The same
    // holds for the two review commands below.
    pr::set_prompt_mode(host.library(), automatic);
    return prompt_list_view(host, std::nullopt);
}

CommandResult set_prompt_parts_review(PromptCommandHost& host, const CommandCall& call) {
    auto args = TRY(authorized(host, call, call.boolean("review")));
    auto [review] = args;
    pr::set_prompt_parts_review(host.library(), review);
    return prompt_list_view(host, std::nullopt);
}

CommandResult get_prompt_parts(PromptCommandHost& host, const CommandCall& call) {
    auto args = TRY(authorized(host, call, call.optional_text("id")));
    auto& [id] = args;
    // Without an id the view falls back to the active prompt.
    return prompt_parts_view(host, id);
}

CommandResult set_prompt_parts(PromptCommandHost& host, const CommandCall& call) {
    auto args = TRY(authorized(host, call, call.text("id"), read_parts(call)));
    auto& [id, parts] = args;
    // Every block id is checked before anything is saved, so one unknown id among several good
    // ones leaves the stored prompt as it was. A part without a block is free text and has no id
    // to check.
    for (const auto& part : parts) {
        if (part.block && !pr::find_block(*part.block)) return std::unexpected(no_such_block(*part.block));
    }
    if (auto saved = pr::save_prompt_parts(host.prompts_folder(), id, std::move(parts)); !saved) {
        return std::unexpected("Could not save the system prompt: " + saved.error());
    }
    // The parts were moved into the save, so the reply is read back from the folder.
    return prompt_parts_view(host, id);
}

CommandResult get_model_tools(PromptCommandHost& host, const CommandCall& call) {
    TRY(authorized(host, call));
    return model_tools_view(host);
}

CommandResult set_model_tools(PromptCommandHost& host, const CommandCall& call) {
    auto args = TRY(authorized(host, call, call.texts("off")));
    auto& [off] = args;
    // The names are passed on without being compared with a list of tools here. The view then
    // reports what the library holds.
    pr::set_tools_switched_off(host.library(), off);
    return model_tools_view(host);
}

CommandResult set_model_tools_review(PromptCommandHost& host, const CommandCall& call) {
    auto args = TRY(authorized(host, call, call.boolean("review")));
    auto [review] = args;
    pr::set_model_tools_review(host.library(), review);
    return model_tools_view(host);
}

CommandResult test_prompts(PromptCommandHost& host, const CommandCall& call) {
    auto args = TRY(authorized(host, call, call.u64("task"), call.text("prompt"), call.boolean("parallel"),
                               call.text("text"), call.optional_text("language")));
    auto& [task, prompt, parallel, text, language] = args;

    // Every refusal comes before anything starts, so the task stays as it was.
    if (host.task_is_busy(task)) {
        // An early refusal only. Another call may take the task after this check, so
        // start_prompt_test decides again while it holds the slot.
        return std::unexpected(std::string("Still working on the previous request. Press Esc to stop it."));
    }
    // Text of blanks alone trims to nothing and is refused. Otherwise the trimmed form is what
    // gets tested: "  hi " is sent as "hi".
    auto request = trim_white(text);
    if (request.empty()) return std::unexpected(std::string("Write the request to test."));
    if (!pr::prompt_parts(host.prompts_folder(), prompt)) return std::unexpected(pr::no_such_prompt(prompt));
    PromptTestRequest test{task, prompt, parallel, std::string(request), language.value_or("")};
    // Returns once the run is spawned, not when it ends, so the null below means "started".
    TRY(host.start_prompt_test(test));
    return OrderedJson(nullptr);
}

using Body = CommandResult (*)(PromptCommandHost&, const CommandCall&);

}  // namespace

// `created` is set only after a create or a copy. Two keys differ from the fields they come from:
// "edited" is `changed` and "default" is `active`.
CommandResult prompt_list_view(PromptCommandHost& host, const std::optional<std::string>& created) {
    OrderedJson prompts = OrderedJson::array();
    for (const auto& entry : pr::system_prompt_list(host.prompts_folder())) {
        OrderedJson item = OrderedJson::object();
        item["id"] = entry.id;
        item["name"] = entry.name;
        item["builtin"] = entry.builtin;
        item["edited"] = entry.changed;
        item["default"] = entry.active;
        item["chars"] = entry.chars;
        prompts.push_back(std::move(item));
    }
    OrderedJson view = OrderedJson::object();
    view["prompts"] = std::move(prompts);
    view["created"] = text_or_null(created);
    view["auto"] = pr::prompt_mode_is_auto(host.library());
    view["review_parts"] = pr::prompt_parts_review_on(host.library());
    return view;
}

CommandResult prompt_parts_view(PromptCommandHost& host, const std::optional<std::string>& id) {
    auto folder = host.prompts_folder();
    // Read once and used twice: as the fallback id and for the "default" flag, so a call without
    // an id always reports "default" as true.
    auto active = pr::active_prompt_name(folder);
    auto prompt_id = id.value_or(active);
    auto parts = pr::prompt_parts(folder, prompt_id);
    if (!parts) return std::unexpected(pr::no_such_prompt(prompt_id));

    OrderedJson view = OrderedJson::object();
    view["id"] = prompt_id;
    view["name"] = pr::prompt_display_name(folder, prompt_id).value_or("");
    view["builtin"] = pr::builtin_prompt_text(prompt_id).has_value();
    view["default"] = prompt_id == active;
    view["parts"] = OrderedJson::array();
    for (const auto& part : *parts) {
        OrderedJson item = OrderedJson::object();
        item["block"] = text_or_null(part.block);
        item["text"] = std::string(pr::part_text(part));
        // Only a block whose text was replaced counts as edited. A block without its own text
        // gives false, and so does free text without a block.
        item["edited"] = part.block.has_value() && part.text.has_value();
        view["parts"].push_back(std::move(item));
    }
    // The whole catalogue goes out with each view, whichever prompt is shown, along with "used_by"
    // for each block.
    view["blocks"] = OrderedJson::array();
    for (const auto& block : pr::block_catalogue()) {
        OrderedJson item = OrderedJson::object();
        item["id"] = block.id;
        item["title"] = text_or_null(block.title);
        item["level"] = block.level;
        item["chars"] = block.chars;
        item["text"] = std::string(block.text);
        item["used_by"] = block.used_by;
        view["blocks"].push_back(std::move(item));
    }
    view["environment"] = host.environment_section();
    auto facts = host.context_facts();
    view["markers"] = OrderedJson::array();
    // Each marker is listed even when it has no value now, so the caller still learns its name. A
    // "model" fact that is empty, for example, gives the name with a null value.
    for (auto marker : kMarkers) {
        OrderedJson item = OrderedJson::object();
        item["name"] = marker;
        auto fact = facts.find(marker);
        bool known = !known_only_in_a_request(marker) && fact != facts.end() && !fact->second.empty();
        item["value"] = known ? OrderedJson(fact->second) : OrderedJson(nullptr);
        view["markers"].push_back(std::move(item));
    }
    return view;
}

OrderedJson model_tools_view(PromptCommandHost& host) {
    OrderedJson view = OrderedJson::object();
    view["off"] = pr::tools_switched_off(host.library());
    view["always_on"] = "render_ui";
    view["unavailable"] = OrderedJson::array();
    view["review"] = pr::model_tools_review_on(host.library());
    return view;
}

namespace {

// A body can be called only if it has a row here, since registration walks this table. It stands
// after the bodies because it takes their addresses.
constexpr std::pair<std::string_view, Body> kCommands[] = {
    {"create_system_prompt", create_system_prompt},
    {"copy_system_prompt", copy_system_prompt},
    {"rename_system_prompt", rename_system_prompt},
    {"delete_system_prompt", delete_system_prompt},
    {"set_prompt_mode", set_prompt_mode},
    {"set_prompt_parts_review", set_prompt_parts_review},
    {"get_prompt_parts", get_prompt_parts},
    {"set_prompt_parts", set_prompt_parts},
    {"get_model_tools", get_model_tools},
    {"set_model_tools", set_model_tools},
    {"set_model_tools_review", set_model_tools_review},
    {"test_prompts", test_prompts},
};

}  // namespace

void register_prompt_commands(CommandRegistry& registry, AppServices& services) {
    for (const auto& [name, body] : kCommands) {
        // The lambda keeps a reference to `services`, which must therefore outlive the registry.
        // `body` is a plain function pointer and is copied.
        registry.add(name, [&services, body](const CommandCall& call) {
            // A host supplied by the services takes precedence. Otherwise one is built on the
            // stack for this call alone, so a body must not let started work hold on to it;
            // start_prompt_test hands its run the app state instead.
            if (services.prompt_host) return body(services.prompt_host(call.app()), call);
            AppPromptHost host(call.app());
            return body(host, call);
        });
    }
}

// authorize_command returns the refusal text, or nothing when the call is allowed.
std::expected<void, std::string> AppPromptHost::authorize(std::string_view token) {
    if (auto refused = authorize_command(state_, token)) return std::unexpected(std::move(*refused));
    return {};
}

std::filesystem::path AppPromptHost::prompts_folder() {
    return pr::prompts_dir();
}

// Dereferenced without a check, so the store must be in place before a prompt command runs.
Store& AppPromptHost::library() {
    return *state_.store;
}

// Without a connectors service the connectors text stays empty, and the section is still built
// from the folders.
std::string AppPromptHost::environment_section() {
    std::string connectors;
    if (auto& prompt_connectors = state_.services.prompt_connectors) {
        auto facts = prompt_connectors->connector_facts();
        connectors = pr::prompt_connectors_section(facts);
    }
    return pr::prompt_environment_section(state_.store->folders(), connectors);
}

std::map<std::string, std::string, std::less<>> AppPromptHost::context_facts() {
    pr::FactInputs inputs;
    inputs.folders = state_.store->folders();
    // The form that needs no chosen model; without a usable connection the facts name no model.
    if (auto connection = resolve_model(state_, false)) inputs.model = connection->model;
    std::map<std::string, std::string, std::less<>> facts;
    // emplace keeps the first value if a key comes twice.
    for (auto& fact : pr::prompt_context_facts(inputs))
        facts.emplace(std::move(fact.key), std::move(fact.value));
    return facts;
}

bool AppPromptHost::task_is_busy(std::uint64_t task) {
    // The brelin:: reaches the free function. The bare name would find this member, which takes a
    // number and not a task state.
    return brelin::task_is_busy(*task_state(state_, task));
}

// Everything that can fail comes before the slot is taken: the services check, the model, then the
// scrubbing. An error in any of these leaves the task untouched.
std::expected<void, std::string> AppPromptHost::start_prompt_test(const PromptTestRequest& request) {
    AppServices& services = state_.services;
    // The report is an app page: without app frames (or before start-up) there is nowhere to show it.
    if (!services.screen || !services.runtime)
        return std::unexpected(unavailable_command_text("test_prompts"));
    auto connection = TRY(resolve_model(state_, true));

    std::string text = request.text;
    auto clarifier = clarifier_login_in_force(state_);
    PrivacyService* privacy = services.privacy.get();
    // One text serves the whole run, so it is scrubbed if privacy applies to either address. With
    // a clarifier under privacy and a model that is not, the model gets the scrubbed text too. If
    // scrubbing fails, the command ends and the original text is not sent.
    if ((clarifier && privacy_applies(privacy, clarifier->endpoint)) ||
        privacy_applies(privacy, connection.base_url)) {
        auto scrubbed = TRY(privacy->scrub_text(text));
        text = std::move(scrubbed);
    }

    PromptTestRun run{std::move(connection), request.task,    request.prompt,
                      request.parallel,      std::move(text), request.language};
    // The busy check again, with the reservation, under one hold of the slot: of two quick calls for one task
    // only the first starts a run.
    auto task = task_state(state_, request.task);
    // The slot is free when it is empty or its last run has finished. Spawning inside the hold
    // fills it before another caller can look. `run` is moved only on that path, so a refused call
    // starts nothing and leaves the current handle in place.
    bool started = task->turn.with([&](std::optional<TaskHandle>& slot) {
        if (slot && !slot->finished()) return false;
        slot = services.runtime->spawn(run_prompt_test(state_, std::move(run)));
        return true;
    });
    if (!started) return std::unexpected(std::string(kStillWorking));
    return {};
}

}  // namespace brelin
