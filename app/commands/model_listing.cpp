// `list_models` (the models of the provider that applies, for the /model picker) and `probe_models` (the
// models of a provider the page describes, before `login` keeps anything). Both are tasks: the settings and
// the credential store are read on the pool for blocking work, then a coroutine on the runtime waits for the
// provider's list without holding a thread. Neither writes anything.
#include "app/commands/model_listing.hpp"

#include "app/account/model_resolution.hpp"
#include "app/commands/command_task.hpp"
#include "app/commands/guarded_args.hpp"
#include "app/commands/model_login.hpp"
#include "app/commands/registrars.hpp"
#include "app/state/state.hpp"
#include "base/unicode.hpp"
#include "core/llm/models.hpp"

namespace brelin {
namespace {

constexpr std::string_view kCouldNotList = "Could not list models: ";

// The connection is taken by value so that it lives in the coroutine's frame across the wait; its
// base URL is still needed afterwards to word a failure.
asio::awaitable<CommandResult> answer_models(llm::ModelConnection connection) {
    auto models = co_await llm::list_provider_models(connection);
    if (!models) co_return std::unexpected(model_listing_failure(connection.base_url, models.error()));
    co_return model_list_json(*models);
}

// Runs the listing on the runtime once `connection` is known; a refusal is answered at once.
void list_with(AppServices& services, const CommandCall& call,
               std::expected<llm::ModelConnection, std::string> connection, CommandReply reply) {
    if (!connection) return reply(std::unexpected(std::move(connection.error())));
    run_command_task(services, call.name, answer_models(std::move(*connection)), std::move(reply));
}

void list_models(AppServices& services, CommandCall call, CommandReply reply) {
    auto args = read_authorized(call);
    if (!args) return reply(std::unexpected(std::move(args.error())));
    list_with(services, call, resolve_model(call.app(), false), std::move(reply));
}

// The connection is built here, before any task is started, so the key lookup runs on the calling
// thread and only the provider's answer is awaited in the coroutine.
void probe_models(AppServices& services, CommandCall call, CommandReply reply) {
    auto args = read_authorized(call, call.text("provider"), call.optional_text("apiKey"),
                                call.optional_text("baseUrl"));
    if (!args) return reply(std::unexpected(std::move(args.error())));
    // These names are references into the tuple, in the order the arguments were read above; the
    // moves below empty it.
    auto& [provider, api_key, base_url] = *args;
    ProbeRequest request{std::move(provider), std::move(api_key), std::move(base_url)};
    list_with(services, call, probe_connection(call.app(), request), std::move(reply));
}

}  // namespace

std::expected<llm::ModelConnection, std::string> probe_connection(AppState& state,
                                                                  const ProbeRequest& request) {
    // An entry still being created has no id of its own, so it is looked up as plain "custom".
    auto kind = llm::parse_provider(request.provider == "custom:new" ? "custom" : request.provider);
    if (!kind) return std::unexpected(std::string("Unknown provider"));
    // Both values are copied out in one call, so they belong to the same state of the settings,
    // and the lock is free again before any key is looked up.
    auto [table, effort] =
        state.config.with([](const Config& config) { return std::pair(config.providers, config.effort); });

    const std::string kept_address = provider_base_url(table, *kind);
    const std::string typed_address = request.base_url ? trimmed_address(*request.base_url) : std::string();
    std::optional<std::string> key;
    // A key of nothing but white space counts as not given and falls through to the kept keys.
    if (request.api_key && !trim_white(*request.api_key).empty()) {
        key = std::string(trim_white(*request.api_key));
    } else if (typed_address.empty() || typed_address == kept_address) {
        // A stored key goes only where it was saved for.
        key = provider_api_key(state.services.credentials.get(), *kind);
    } else {
        // The environment's key is the person's choice for the provider wherever it is reached, as the
        // connection after `login` uses it at the typed address too.
        key = provider_env_key(*kind);
    }
    // Providers that can work without a key go on with none. This check comes before the one for
    // the address, so when both are missing the key is asked for first.
    if (!key && provider_needs_key(*kind))
        return std::unexpected(std::string(provider_label(*kind)) + " needs an API key.");

    llm::ModelConnection connection;
    connection.provider = *kind;
    connection.base_url = typed_address.empty() ? kept_address : typed_address;
    // Reached with an empty address only when nothing was typed and the provider has neither a
    // configured nor a built-in one.
    if (connection.base_url.empty()) return std::unexpected(std::string("Enter the base URL first."));
    connection.api_key = std::move(key);
    connection.effort = std::move(effort);
    connection.client = state.http;
    connection.debug = state.services.debug_sink;
    return connection;
}

namespace {

// "host:port" of an address, with the scheme's port when none is written.
std::string host_and_port(std::string_view url) {
    // An address without "://" is taken as http, which gives it port 80 below.
    std::string_view scheme = "http";
    if (auto colon = url.find("://"); colon != std::string_view::npos) {
        scheme = url.substr(0, colon);
        url.remove_prefix(colon + 3);
    }
    // The path, query and fragment go first, so that an "@" or ":" inside them is not mistaken for
    // part of the host. Then anything up to the last "@" is dropped, which keeps a user name or
    // password out of the message.
    url = url.substr(0, url.find_first_of("/?#"));
    if (auto at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
    const bool bracketed = url.starts_with('[');
    const auto port_colon = url.rfind(':');
    const bool has_port = port_colon != std::string_view::npos && (!bracketed || port_colon > url.find(']'));
    if (has_port) return std::string(url);
    return std::string(url) + (scheme == "https" ? ":443" : ":80");
}

// Expects the result of host_and_port, which has a port after the host: the colon in "localhost:"
// then keeps out longer names such as "localhost.example:80".
bool on_this_computer(std::string_view host_port) {
    return host_port.starts_with("127.") || host_port.starts_with("localhost:") ||
           host_port.starts_with("[::1]");
}

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

}  // namespace

// Works by matching the error's text, so it depends on the wording of the listing call: a changed
// prefix or phrase there sends the failure to the general message at the end.
std::string model_listing_failure(std::string_view base_url, std::string_view error) {
    const std::string where = host_and_port(base_url);
    // A request that got no answer is sorted by its cause; one that matches none of the phrases
    // falls through and keeps its own text.
    if (error.starts_with("error sending request")) {
        if (contains(error, "Could not resolve") || contains(error, "resolve host"))
            return "No server is known by the name in " + where + ": check the address.";
        if (contains(error, "Couldn't connect") || contains(error, "Connection refused") ||
            contains(error, "Failed to connect")) {
            if (on_this_computer(where))
                return "Nothing answers at " + where + ": is LM Studio or Ollama running?";
            return "Nothing answers at " + where + ": check the address and your connection.";
        }
        if (contains(error, "timed out") || contains(error, "Timeout"))
            return where + " did not answer in time: check the address and your connection.";
    }
    // An answer with a failing status is recognized by its code and the space after it: "401
    // Unauthorized" gives "The key was refused (401): check the API key."
    if (error.starts_with("401 ") || error.starts_with("403 "))
        return "The key was refused (" + std::string(error.substr(0, 3)) + "): check the API key.";
    // Shows the whole base URL rather than host and port, since the path is the part to check
    // here.
    if (error.starts_with("404 "))
        return "No model list at " + std::string(base_url) +
               " (404): check the base URL (it often ends in /v1).";
    return std::string(kCouldNotList) + std::string(error);
}

// Starts from an explicit array so that no models give [] and not null.
OrderedJson model_list_json(const std::vector<llm::ModelInfo>& models) {
    OrderedJson list = OrderedJson::array();
    for (const llm::ModelInfo& model : models) {
        OrderedJson item = OrderedJson::object();
        item["id"] = model.id;
        item["name"] = model.name;
        list.push_back(std::move(item));
    }
    return list;
}

// The handlers keep a reference to the services, which must therefore outlive the registry's use
// of them.
void register_model_listing_commands(CommandRegistry& registry, AppServices& services) {
    registry.add_deferred("list_models", [&services](CommandCall call, CommandReply reply) {
        list_models(services, std::move(call), std::move(reply));
    });
    registry.add_deferred("probe_models", [&services](CommandCall call, CommandReply reply) {
        probe_models(services, std::move(call), std::move(reply));
    });
}

}  // namespace brelin
