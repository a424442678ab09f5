#pragma once
// The model lists of `list_models` and `probe_models`, and the connection `probe_models` asks (for its
// tests).

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/llm/provider.hpp"

namespace brelin {

struct AppState;

// A provider described by the page, not yet kept: `probe_models`' arguments.
struct ProbeRequest {
    std::string provider;
    std::optional<std::string> api_key;
    std::optional<std::string> base_url;
};

// The connection that lists the described provider's models: the typed key, else the stored one, which goes
// only to the address it was saved for (the configured or built-in one); the typed address without trailing
// "/", else the configured or built-in one. Refuses "Unknown provider", "<label> needs an API key." and
// "Enter the base URL first.". Reads the settings under their lock and the credential store with no lock
// held: call it on the pool for blocking work.
std::expected<llm::ModelConnection, std::string> probe_connection(AppState& state,
                                                                  const ProbeRequest& request);

// What the person can do about a failed listing at `base_url`: nothing answering, no such host, no answer in
// time, a refused key; any other failure keeps its own text after "Could not list models: ".
std::string model_listing_failure(std::string_view base_url, std::string_view error);

// The answer of both commands: [{"id", "name"}, …] in the order given.
OrderedJson model_list_json(const std::vector<llm::ModelInfo>& models);

}  // namespace brelin
