/*
 * Turns the clarifier's section scores into a list of left-out tools and a reason for each offered
 * tool. The data runs one way: scores become the ids of unneeded sections, these become the
 * dropped tool names, and the dropped names feed the decisions, so the dropped list has to be
 * complete before the decisions are made. The coroutine at the end runs these steps in that order
 * and reports the result to the debug sink. The other functions keep no state and work on their
 * arguments alone.
 */
#include "core/clarifier/tool_view.hpp"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "core/clarifier/clarify.hpp"
#include "core/debug_sink.hpp"
#include "core/prompts/parts.hpp"

namespace brelin {
namespace {

using nlohmann::json;

// A section lists its tools as patterns, so one entry can cover several tools and a tool can
// belong to several sections.
bool names_tool(const prompts::ToolSection& section, std::string_view tool) {
    return prompts::name_matches_pattern(section.tools, tool);
}

bool contains(std::span<const std::string> list, std::string_view name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

}  // namespace

std::vector<std::string> unneeded_sections(const std::map<std::string, double>& scores,
                                           ToolSections sections) {
    std::vector<std::string> ids;
    for (const auto& section : sections) {
        if (section_is_unneeded(scores, section.id)) ids.push_back(section.id);
    }
    return ids;
}

bool section_is_unneeded(const std::map<std::string, double>& scores, std::string_view id) {
    auto found = scores.find(std::string(id));
    // A section without a score counts as needed. The comparison is strict, so a score of exactly
    // 0.2 keeps the section, and a NaN score compares false and keeps it too.
    return found != scores.end() && found->second < kUnneededBelow;
}

bool any_tool_matches(std::span<const std::string> names, std::span<const std::string> patterns) {
    return std::any_of(names.begin(), names.end(), [&](const std::string& name) {
        return prompts::name_matches_pattern(patterns, name);
    });
}

std::vector<std::string> dropped_tools(std::span<const std::string> offered,
                                       std::span<const std::string> kept,
                                       std::span<const std::string> unneeded, ToolSections sections) {
    std::vector<std::string> dropped;
    for (const auto& tool : offered) {
        // A kept tool stays whatever the scores say, even when each section naming it is ruled
        // out.
        if (contains(kept, tool)) continue;
        bool named = false;
        // Starts true and is cleared by the first section that is still needed. For a tool that no
        // section names it would stay true, which is why `named` is tested as well. With sections
        // scored 0.1 and 0.5 both naming a tool, only the first is unneeded, so the tool stays.
        bool all_unneeded = true;
        for (const auto& section : sections) {
            if (!names_tool(section, tool)) continue;
            named = true;
            all_unneeded = all_unneeded && contains(unneeded, section.id);
        }
        if (named && all_unneeded) dropped.push_back(tool);
    }
    return dropped;
}

json section_entries(std::span<const std::string> offered,
                     const std::optional<std::vector<std::string>>& unneeded, ToolSections sections) {
    json entries = json::array();
    for (const auto& section : sections) {
        if (!any_tool_matches(offered, section.tools)) continue;
        // An absent list gives null, while a list that is present but empty gives true for each
        // section: scored, and nothing ruled out.
        json need = unneeded ? json(!contains(*unneeded, section.id)) : json(nullptr);
        entries.push_back({{"id", section.id}, {"title", section.title}, {"need", std::move(need)}});
    }
    return entries;
}

std::vector<ToolDecision> tool_decisions(std::span<const std::string> offered,
                                         std::span<const std::string> kept,
                                         const std::optional<std::map<std::string, double>>& scores,
                                         std::span<const std::string> dropped, ToolSections sections) {
    std::vector<ToolDecision> decisions;
    for (const auto& tool : offered) {
        ToolDecision decision{tool, false, 0, {}};
        bool named = false;
        for (const auto& section : sections) {
            if (!names_tool(section, tool)) continue;
            named = true;
            if (!scores) continue;
            auto score = scores->find(section.id);
            // NaN has to be skipped here: stored as the first score, it would make each later
            // comparison false and hide the real scores.
            if (score == scores->end() || std::isnan(score->second)) continue;
            // The first score is taken as it is, so the initial 0 never competes with it; after
            // that the higher one wins, as 0.5 does over 0.1.
            if (!decision.scored || score->second > decision.score) decision.score = score->second;
            decision.scored = true;
        }
        // The order of these tests sets which reason wins. A kept tool is "used" even when no
        // section names it or nothing was scored.
        if (contains(kept, tool)) {
            decision.decision = "used";
        } else if (!named) {
            decision.decision = "always";
        } else if (!scores) {
            decision.decision = "unanswered";
        } else if (!decision.scored) {
            decision.decision = "silent";
        } else {
            // Decided by the dropped list, not by the score. A tool named by one section scored
            // 0.1 and another without a score shows 0.1 and is still "needed", because the
            // unscored section was not ruled out.
            decision.decision = contains(dropped, tool) ? "not_needed" : "needed";
        }
        decisions.push_back(std::move(decision));
    }
    return decisions;
}

std::vector<std::string> without_render_tools(std::span<const std::string> names) {
    std::vector<std::string> kept;
    for (const auto& name : names) {
        if (name != "render_ui" && name != "render_openui") kept.push_back(name);
    }
    return kept;
}

bool not_in_list(std::span<const std::string> list, std::string_view name) {
    return !contains(list, name);
}

// The arguments are taken by value because the coroutine suspends while the clarifier works, and
// references to the caller's objects could dangle by then.
asio::awaitable<ToolView> clarifier_tool_view(std::chrono::milliseconds limit,
                                              std::shared_ptr<http::Client> http,
                                              std::shared_ptr<DebugSink> debug,
                                              std::vector<std::string> offered,
                                              std::vector<std::string> kept_called, std::string request,
                                              std::string language, std::shared_ptr<ClarifierClient> client) {
    std::optional<std::map<std::string, double>> scores;
    std::optional<std::vector<std::string>> unneeded;
    ToolView view;
    std::string why = "no prompt clarifier: every tool is offered";
    const bool asked = client != nullptr;
    if (client) {
        auto clarified = co_await clarify_request(limit, client, std::move(http), debug, request, language,
                                                  std::string(kPurposeTools));
        // An answer can arrive without tool scores; it is then handled like no answer, and nothing
        // is dropped.
        if (clarified && clarified->tool_scores) {
            why = "the prompt clarifier's view: the tools of the sections it rules out are not offered";
            scores = std::move(clarified->tool_scores);
            unneeded = unneeded_sections(*scores);
            view.dropped = dropped_tools(offered, kept_called, *unneeded);
        } else {
            why =
                "the prompt clarifier gave no answer about the tools (see its clarifier event): every tool "
                "is "
                "offered";
        }
    }
    // Runs on each path. Without scores the dropped list is empty, and the reasons can only be
    // "used", "always" or "unanswered".
    view.decisions = tool_decisions(offered, kept_called, scores, view.dropped);
    // The "offered" count cannot wrap below zero, because each dropped tool was taken from the
    // offered list.
    json event{{"request", request},
               {"asked", asked},
               {"why", why},
               {"sections", section_entries(offered, unneeded)},
               {"dropped", view.dropped},
               {"kept_called", kept_called},
               {"offered", offered.size() - view.dropped.size()}};
    debug_sink_send(debug.get(), "tools", event);
    co_return view;
}

}  // namespace brelin
