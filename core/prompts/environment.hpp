#pragma once
// The facts of the moment and the machine that a prompt's text may name with markers such as "<date/>", and
// the environment section that closes every system prompt. Thread-safe.

#include <chrono>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/records.hpp"

namespace brelin::prompts {

struct ContextFact {
    std::string key;
    std::string value;

    bool operator==(const ContextFact&) const = default;
};

// What a request knows; the settings commands leave the request's own values empty.
struct FactInputs {
    std::vector<Folder> folders;
    std::string theme;
    std::string language;  // interface language code
    std::string model;
    std::vector<std::string> tools;
    std::size_t window_count = 1;
};

// The fourteen facts in order: now, date, time, weekday, timezone, window_count, language, theme, model, os,
// shell, home, folders, tools. Times are local.
std::vector<ContextFact> prompt_context_facts(const FactInputs& inputs);
std::vector<ContextFact> prompt_context_facts(const FactInputs& inputs,
                                              std::chrono::system_clock::time_point now);

// "# Environment" with the system, the home folder, the shell, today's date (UTC), the shared folders and,
// when there is one, the connectors section indented under it.
std::string prompt_environment_section(std::span<const Folder> folders, std::string_view connectors_section);
std::string prompt_environment_section(std::span<const Folder> folders, std::string_view connectors_section,
                                       std::string_view home, std::chrono::system_clock::time_point now);

// The person's home folder as shown to the model ("." without one).
std::string profile_dir_or_dot();

}  // namespace brelin::prompts
