#pragma once
// The prompt and tool choices kept as library settings, so they travel with the library rather than with
// config.toml. Thread-safe as far as the Store is.

#include <string>
#include <vector>

namespace brelin {
class Store;
}

namespace brelin::prompts {

// "prompt_mode" is "auto": the prompt clarifier composes each request's prompt from parts.
bool prompt_mode_is_auto(Store& store);
// "prompt_parts_review" is "1".
bool prompt_parts_review_on(Store& store);
// "model_tools_review" is "1".
bool model_tools_review_on(Store& store);

void set_prompt_mode(Store& store, bool automatic);
void set_prompt_parts_review(Store& store, bool review);
void set_model_tools_review(Store& store, bool review);

// The tools the model is not offered ("model_tools_off"). "run_command" is switched off once by default
// (remembered in "model_tools_defaulted"); after that the person may switch it on and it stays on.
std::vector<std::string> tools_switched_off(Store& store);
// Stores the cleaned list (names trimmed, no empty names, no "render_ui", sorted, no repeats).
void set_tools_switched_off(Store& store, const std::vector<std::string>& names);

}  // namespace brelin::prompts
