#include "core/prompts/library_settings.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/unicode.hpp"
#include "core/json.hpp"
#include "core/llm/tool_switches.hpp"
#include "store/store.hpp"

namespace brelin::prompts {

namespace {

constexpr const char* kPromptMode = "prompt_mode";
constexpr const char* kPartsReview = "prompt_parts_review";
constexpr const char* kToolsReview = "model_tools_review";
constexpr const char* kToolsOff = "model_tools_off";
constexpr const char* kToolsDefaulted = "model_tools_defaulted";
constexpr const char* kDefaultOff = "run_command";

bool setting_is(Store& store, const char* key, std::string_view value) {
    return store.meta_get(key) == value;
}

std::string list_json(const std::vector<std::string>& names) {
    Json array = Json::array();
    for (const auto& name : names) array.push_back(name);
    return to_json_text(array);
}

// A JSON array of texts, or none when the setting is missing or not such an array.
std::optional<std::vector<std::string>> read_name_list(Store& store, const char* key) {
    auto text = store.meta_get(key);
    if (!text) return std::nullopt;
    auto json = parse_json(*text);
    if (!json || !json->is_array()) return std::nullopt;
    std::vector<std::string> names;
    for (const auto& item : *json) {
        if (!item.is_string()) return std::nullopt;
        names.push_back(item.get<std::string>());
    }
    return names;
}

}  // namespace

bool prompt_mode_is_auto(Store& store) {
    auto value = store.meta_get(kPromptMode);
    return value && trim_white(*value) == "auto";
}
bool prompt_parts_review_on(Store& store) {
    return setting_is(store, kPartsReview, "1");
}
bool model_tools_review_on(Store& store) {
    return setting_is(store, kToolsReview, "1");
}

void set_prompt_mode(Store& store, bool automatic) {
    store.meta_set(kPromptMode, automatic ? "auto" : "manual");
}
void set_prompt_parts_review(Store& store, bool review) {
    store.meta_set(kPartsReview, review ? "1" : "0");
}
void set_model_tools_review(Store& store, bool review) {
    store.meta_set(kToolsReview, review ? "1" : "0");
}

std::vector<std::string> tools_switched_off(Store& store) {
    auto stored = read_name_list(store, kToolsOff);
    auto off = stored ? llm::tools_list(*stored) : std::vector<std::string>{kDefaultOff};
    auto defaulted = read_name_list(store, kToolsDefaulted).value_or(std::vector<std::string>{});
    if (std::find(defaulted.begin(), defaulted.end(), kDefaultOff) != defaulted.end()) return off;
    off.emplace_back(kDefaultOff);
    off = llm::tools_list(off);
    defaulted.emplace_back(kDefaultOff);
    store.meta_set(kToolsOff, llm::tools_list_json(off));
    store.meta_set(kToolsDefaulted, list_json(defaulted));
    return off;
}

void set_tools_switched_off(Store& store, const std::vector<std::string>& names) {
    store.meta_set(kToolsOff, llm::tools_list_json(names));
}

}  // namespace brelin::prompts
