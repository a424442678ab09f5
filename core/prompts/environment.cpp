/*
 * Describes the user's surroundings to the model in two forms: a list of named facts, and an "#
 * Environment" section of Markdown lines. Each form has a short overload that reads the system
 * clock and passes it to a longer one that does the work, so a fixed time can be given instead.
 * The two differ in their clock: the facts use local time, the section gives the UTC date.
 */
#include "core/prompts/environment.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <ctime>

#include "base/unicode.hpp"
#include "core/interface_languages.hpp"
#include "core/prompts/text_util.hpp"
#include "core/publishing/today.hpp"

namespace brelin::prompts {

namespace {

// This build runs on Linux; run_command uses bash.
constexpr std::string_view kOs = "linux";
constexpr std::string_view kShell = "bash";

// strftime returns 0 when the result does not fit the buffer, which gives an empty string here.
// The longest numeric pattern used below needs 16 characters.
std::string format_time(const std::tm& tm, const char* pattern) {
    char buffer[64];
    auto n = std::strftime(buffer, sizeof buffer, pattern, &tm);
    return std::string(buffer, n);
}

// A list whose names are all empty gives "none", just like an empty list.
std::string joined_or_none(const std::vector<std::string>& names) {
    std::string joined;
    for (const auto& name : names) {
        if (!joined.empty()) joined += ", ";
        joined += name;
    }
    auto trimmed = trim_white(joined);
    return trimmed.empty() ? std::string("none") : std::string(trimmed);
}

// An unknown code is passed through unchanged, and a known language with an empty name is reported
// as English.
std::string language_name(std::string_view code) {
    auto language = find_interface_language(code);
    if (!language) return std::string(code);
    if (language->name.empty()) return "English";
    return std::string(language->name);
}

}  // namespace

// An empty HOME is treated like an unset one.
std::string profile_dir_or_dot() {
    const char* home = std::getenv("HOME");
    return (home && *home) ? std::string(home) : std::string(".");
}

std::vector<ContextFact> prompt_context_facts(const FactInputs& inputs) {
    return prompt_context_facts(inputs, std::chrono::system_clock::now());
}

std::vector<ContextFact> prompt_context_facts(const FactInputs& inputs,
                                              std::chrono::system_clock::time_point now) {
    // The time is converted once, so now, date, time and weekday agree even when the call falls on
    // midnight.
    auto seconds = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    localtime_r(&seconds, &local);
    // tm_gmtoff is in seconds east of UTC: 19800 gives 330 minutes and "UTC+05:30". The sign is
    // kept apart from the magnitude because an offset of -30 minutes has 0 whole hours and would
    // lose it.
    auto offset_minutes = local.tm_gmtoff / 60;
    auto sign = offset_minutes < 0 ? '-' : '+';
    auto magnitude = offset_minutes < 0 ? -offset_minutes : offset_minutes;

    // The facts carry folder names without their paths; the environment section lists both.
    std::vector<std::string> folder_names;
    for (const auto& folder : inputs.folders) folder_names.push_back(folder.name);
    auto home = std::string(trim_white(profile_dir_or_dot()));
    auto theme = std::string(trim_white(inputs.theme));

    return {
        {"now", format_time(local, "%Y-%m-%d %H:%M")},
        {"date", format_time(local, "%Y-%m-%d")},
        {"time", format_time(local, "%H:%M")},
        {"weekday", format_time(local, "%A")},
        {"timezone", fmt::format("UTC{}{:02}:{:02}", sign, magnitude / 60, magnitude % 60)},
        {"window_count", std::to_string(inputs.window_count)},
        {"language", language_name(inputs.language)},
        {"theme", theme.empty() ? std::string("none") : theme},
        {"model", inputs.model},
        {"os", std::string(kOs)},
        {"shell", std::string(kShell)},
        {"home", home.empty() ? std::string("none") : home},
        {"folders", joined_or_none(folder_names)},
        {"tools", joined_or_none(inputs.tools)},
    };
}

std::string prompt_environment_section(std::span<const Folder> folders, std::string_view connectors_section) {
    return prompt_environment_section(folders, connectors_section, profile_dir_or_dot(),
                                      std::chrono::system_clock::now());
}

std::string prompt_environment_section(std::span<const Folder> folders, std::string_view connectors_section,
                                       std::string_view home, std::chrono::system_clock::time_point now) {
    std::string text = "# Environment\n";
    text += fmt::format("- Operating system: {}\n", kOs);
    text += fmt::format("- Home directory: {}\n", home);
    text += fmt::format("- Shell used by run_command: {}\n", kShell);
    // This can differ from the "date" fact: at 23:30 in a zone five hours behind UTC, the UTC date
    // is already the next day.
    text += fmt::format("- Today's date (UTC): {}\n", utc_date(now));
    if (folders.empty()) {
        text += "- Shared folders: none configured (the folder tools are unavailable)\n";
    } else {
        text += "- Shared folders (use these names with the folder tools):\n";
        for (const auto& folder : folders) text += fmt::format("  - {}: {}\n", folder.name, folder.path);
    }
    if (!connectors_section.empty()) {
        text += "- Connectors (see the Connectors section; use their tools and never ask for credentials):\n";
        // The two-space indent nests the lines of the connectors text under the bullet above.
        for (auto line : detail::split_lines(connectors_section)) text += fmt::format("  {}\n", line);
    }
    return text;
}

}  // namespace brelin::prompts
