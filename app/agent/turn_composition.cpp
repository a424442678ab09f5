// The composition of a turn's system prompt. With the automatic prompt, the prompt clarifier picks the parts
// of every prompt and the tools the request needs (compose_request); otherwise the chosen prompt's parts
// follow their markers, and the offered tools once the tools were narrowed. The facts of the moment and the
// environment, connectors, theme and design-system sections complete it (compose_system_prompt).

#include <algorithm>
#include <chrono>

#include "app/agent/grant_tool.hpp"
#include "app/agent/turn_services.hpp"
#include "app/state/blocking.hpp"
#include "app/state/state.hpp"
#include "core/compose/compose.hpp"
#include "core/compose/connectors_section.hpp"
#include "core/compose/design_system.hpp"
#include "core/prompts/prompt_choice.hpp"
#include "core/prompts/review.hpp"
#include "core/prompts/saved.hpp"
#include "core/tools/catalogue.hpp"

namespace brelin {
namespace {

namespace pr = prompts;

constexpr auto kClarifierLimit = std::chrono::milliseconds(1200);
constexpr std::string_view kFallbackPrompt = "compact";

std::vector<std::string> names_of(std::span<const llm::ToolDef> tools) {
    std::vector<std::string> names;
    names.reserve(tools.size());
    for (const llm::ToolDef& tool : tools) names.push_back(tool.name);
    return names;
}

// The prompt whose parts may be sent: its id, its name for the person, its parts and, for the automatic
// prompt, which of them the usual prompt holds.
struct PromptSource {
    std::string id;
    std::string display_name;
    std::vector<pr::Part> parts;
    std::vector<bool> in_usual;
};

// Reads the prompts folder: the automatic prompt's parts, or those of `chosen` (empty: the active prompt).
PromptSource prompt_source(bool automatic, const std::string& chosen, bool several_windows) {
    const std::filesystem::path folder = pr::prompts_dir();
    PromptSource source;
    if (automatic) {
        pr::UsualPrompt usual = pr::compose_prompt_parts(folder, several_windows);
        source.id = std::move(usual.name);
        source.parts = std::move(usual.parts);
        source.in_usual = std::move(usual.in_usual);
    } else {
        source.id =
            chosen.empty() ? pr::prompt_for_windows(pr::active_prompt_name(folder), several_windows) : chosen;
        std::optional<std::vector<pr::Part>> parts = pr::prompt_parts(folder, source.id);
        if (!parts) {
            source.id = std::string(kFallbackPrompt);
            parts = pr::prompt_parts(folder, source.id);
        }
        source.parts = parts.value_or(std::vector<pr::Part>{});
    }
    source.display_name = pr::prompt_display_name(folder, source.id).value_or(source.id);
    return source;
}

// One review entry per part with a heading; a part whose title was not sent is marked left out.
std::vector<pr::PartReviewEntry> review_entries(std::span<const std::string> texts,
                                                const pr::ChosenParts& chosen) {
    std::vector<std::string> left_out;
    for (const std::string& text : texts)
        if (auto part = pr::parse_prompt_part(text);
            part && std::ranges::find(chosen.sections, part->title) == chosen.sections.end())
            left_out.push_back(part->title);
    std::vector<pr::PartReviewEntry> entries;
    for (std::size_t i = 0; i < texts.size(); ++i)
        if (auto entry = pr::prompt_part_entry(left_out, {}, i, texts[i]))
            entries.push_back(std::move(*entry));
    return entries;
}

// The sections that read the library and the connectors.
struct Surroundings {
    std::string connectors_section;
    std::string design_system;
};

class ComposedTurnPrompts final : public TurnPrompts {
  public:
    asio::awaitable<TurnPrompt> compose(AppState& state, const PromptInputs& inputs) override {
        // Blocking jobs own what they touch: a cancelled turn does not wait for them to end.
        auto source_job = [automatic = inputs.automatic, chosen = inputs.prompt,
                           several = inputs.several_windows] {
            return prompt_source(automatic, chosen, several);
        };
        PromptSource source = co_await run_blocking_work(state.services, std::move(source_job));
        const std::vector<std::string> texts = pr::part_texts(source.parts);

        TurnPrompt prompt;
        pr::ChosenParts chosen;
        if (inputs.automatic && inputs.parts_on) {
            std::vector<pr::DecidedPart> decided;
            for (std::size_t i = 0; i < texts.size(); ++i)
                decided.push_back(
                    {texts[i], std::ranges::find(*inputs.parts_on, i) != inputs.parts_on->end()});
            chosen = pr::assemble_parts(decided);
        } else if (inputs.automatic) {
            pr::ComposeInputs request;
            request.clarifier = inputs.clarifier;
            request.http = inputs.http;
            request.debug = state.services.debug_sink;
            request.part_texts = texts;
            for (const llm::ToolDef& tool : inputs.offered)
                request.tools.push_back({tool.name, tool.description});
            pr::RequestContext& context = request.context;
            context.request = inputs.request;
            context.language = inputs.language;
            context.earlier_requests = user_message_texts(inputs.messages);
            context.tools_used = inputs.tools_used;
            context.tools_wanted = inputs.tools_wanted;
            // The usual prompt offers neither the citation tools nor the OpenUI tool.
            for (const llm::ToolDef& tool : tools::citation_tool_definitions())
                context.tools_not_usual.push_back(tool.name);
            context.tools_not_usual.push_back(tools::render_openui_tool().name);
            context.usual_sends = source.in_usual;
            context.several_windows = inputs.several_windows;
            request.limit = kClarifierLimit;
            pr::ComposeResult composed = co_await pr::compose_request(std::move(request));
            chosen = std::move(composed.chosen);
            prompt.remove_tools = std::move(composed.dropped);
        } else if (inputs.narrowed) {
            chosen = pr::prompt_parts_by_choice(texts, names_of(inputs.offered), inputs.several_windows);
        } else {
            chosen = pr::prompt_parts_for_request(texts, inputs.several_windows);
        }

        if (inputs.automatic) prompt.parts = review_entries(texts, chosen);

        std::vector<std::string> offered = names_of(inputs.offered);
        std::erase_if(offered, [&](const std::string& name) {
            return std::ranges::find(prompt.remove_tools, name) != prompt.remove_tools.end();
        });
        auto surroundings_job = [connectors = state.services.prompt_connectors, store = state.store,
                                 systems = state.services.design_systems, offered] {
            Surroundings found;
            if (connectors)
                found.connectors_section = pr::prompt_connectors_section(connectors->connector_facts());
            found.design_system = pr::design_system_text(*store, systems.get(), offered);
            return found;
        };
        Surroundings around = co_await run_blocking_work(state.services, std::move(surroundings_job));

        pr::FactInputs facts;
        facts.folders = inputs.folders;
        facts.theme = inputs.theme;
        facts.language = inputs.language;
        facts.model = inputs.model;
        facts.tools = std::move(offered);
        facts.window_count = inputs.windows_on_screen;
        prompt.composed =
            pr::compose_system_prompt(inputs.folders, around.connectors_section, around.design_system,
                                      inputs.theme, inputs.language, std::move(source.id), source.parts,
                                      std::move(chosen), inputs.automatic, pr::prompt_context_facts(facts));
        prompt.display_name = std::move(source.display_name);
        prompt.guide_parts = texts;
        co_return prompt;
    }
};

}  // namespace

std::shared_ptr<TurnPrompts> composed_turn_prompts() {
    return std::make_shared<ComposedTurnPrompts>();
}

}  // namespace brelin
