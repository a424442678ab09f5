/*
 * Turns a manifest into a live tool server and routes calls to it. `prepare`, `test` and `call`
 * all pass through `ensure_server`, which reuses the running client or starts a new one while
 * holding `start_lock_`. A successful start replaces `listed_tools_`, clears the recorded failure
 * and then publishes the client in `running_`; a failed one leaves the old tool list and records
 * the error for `skip_prepare` and `unavailable_note`. The small mutexes guard one piece of state
 * apiece and are released before any `co_await`; only the start lock is held across one.
 */
#include "app/connectors/mcp/connector.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/connectors/plugin/request.hpp"
#include "core/prompts/environment.hpp"

namespace brelin {

std::string substitute_field_values(std::string_view text, const ConnectorValues& values) {
    std::string out;
    std::size_t at = 0;
    while (at < text.size()) {
        // At the last character `compare` sees a single character, so a lone "{" at the end is
        // copied as text.
        if (text.compare(at, 2, "{{") == 0) {
            const std::string_view rest = text.substr(at + 2);
            bool replaced = false;
            for (const auto& [key, value] : values) {
                // The size test counts the closing braces: for "{{token}}", `rest` is "token}}"
                // with 7 characters, which is 5 + 2, and `at` then moves on by 9. Requiring "}}"
                // right after the key keeps a key "tok" from matching inside "{{token}}".
                if (rest.size() >= key.size() + 2 && rest.starts_with(key) &&
                    rest.substr(key.size()).starts_with("}}")) {
                    out += value;
                    at += 2 + key.size() + 2;
                    replaced = true;
                    break;
                }
            }
            if (replaced) continue;
        }
        // Only one character is copied when nothing matched, so the scan retries from the next
        // brace: "{{{key}}" yields "{" followed by the value. References to unknown keys stay in
        // the text as written.
        out += text[at++];
    }
    return out;
}

McpConnector::McpConnector(McpManifest manifest, McpTimings timings)
    : manifest_(std::move(manifest)), timings_(std::move(timings)) {}

McpConnector::~McpConnector() = default;

void McpConnector::set_name_owner(ToolNameOwner owner) const {
    std::lock_guard lock(owner_mutex_);
    name_owner_ = std::move(owner);
}

// Works on a snapshot: the list and the owner function are copied under their own locks, so a
// start or a new owner arriving meanwhile shows up only in the next call.
std::vector<std::pair<McpTool, std::optional<std::string>>> McpConnector::listed_with_owners() const {
    std::vector<McpTool> listed;
    {
        std::shared_lock lock(tools_mutex_);
        listed = listed_tools_;
    }
    ToolNameOwner owner;
    {
        std::lock_guard lock(owner_mutex_);
        owner = name_owner_;
    }
    // Asked with no lock of ours held: the owner may ask other connectors for their tools.
    std::vector<std::pair<McpTool, std::optional<std::string>>> out;
    out.reserve(listed.size());
    for (McpTool& tool : listed) {
        // An empty `ToolNameOwner` must not be invoked, since calling an empty `std::function`
        // throws; without an owner the name counts as free.
        std::optional<std::string> taken = owner ? owner(tool.name) : std::nullopt;
        out.emplace_back(std::move(tool), std::move(taken));
    }
    return out;
}

// Ownership is asked again on each call instead of being stored with the list, so a name that
// becomes free is offered without restarting the server.
std::vector<ConnectorTool> McpConnector::tools() const {
    std::vector<ConnectorTool> out;
    for (const auto& [tool, taken] : listed_with_owners())
        if (!taken)
            out.push_back(ConnectorTool{std::string(tool.name), std::string(tool.title),
                                        std::string(tool.description), tool.input_schema,
                                        tool.read_only ? ToolAccess::Read : ToolAccess::Change});
    return out;
}

std::vector<std::string> McpConnector::tool_problems() const {
    std::vector<std::string> out;
    for (const auto& [tool, taken] : listed_with_owners())
        if (taken) out.push_back(tool_name_taken_text(tool.name, *taken));
    return out;
}

LaunchSpec McpConnector::launch_spec(const ConnectorValues& values) const {
    LaunchSpec spec;
    spec.command = manifest_.command;
    for (const std::string& arg : manifest_.args) spec.args.push_back(substitute_field_values(arg, values));
    for (const auto& [key, value] : manifest_.env)
        spec.env.emplace_back(key, substitute_field_values(value, values));
    // `same_launch` compares the pairs in order, so sorting keeps a mere difference in order from
    // looking like a changed launch and restarting the server.
    std::ranges::sort(spec.env);
    spec.folder = prompts::profile_dir_or_dot();
    return spec;
}

// The returned copy shares ownership, so the client outlives a replacement of `running_` for as
// long as the caller holds it. Null means no client is recorded; a recorded one may already have
// ended, which is why `ensure_server` also asks `alive`.
std::shared_ptr<McpClient> McpConnector::running_client() const {
    std::lock_guard lock(running_mutex_);
    return running_ ? running_->client : nullptr;
}

int McpConnector::server_pid() const {
    auto client = running_client();
    return client ? client->pid() : -1;
}

asio::awaitable<std::expected<void, std::string>> McpConnector::ensure_server(
    const ConnectorValues& values) const {
    LaunchSpec spec = launch_spec(values);
    // Held until the coroutine ends. A second caller waits here, then finds the client the first
    // one recorded and returns without starting another process.
    auto held = co_await start_lock_.lock();
    std::shared_ptr<McpClient> old;
    {
        std::lock_guard lock(running_mutex_);
        if (running_ && running_->client->alive() && running_->launch.same_launch(spec))
            co_return std::expected<void, std::string>{};
        // Moved out so that the last reference is dropped after `running_mutex_` is released;
        // ending a process group under that mutex would hold up `running_client`.
        if (running_) old = std::move(running_->client);
        running_.reset();
    }
    // The old server ends as soon as no call holds its client.
    old.reset();

    // Cancelled here (a dropped turn), the new client goes with the frame and nothing is recorded.
    auto started = co_await start_mcp_server(spec, timings_.answer_limit);
    if (!started) {
        // What the server printed as it ended may hold the token it was given.
        std::string text = mask_secret_values(std::move(started.error()), manifest_.fields, values);
        std::lock_guard lock(state_mutex_);
        // Stored after masking, because `unavailable_note` later hands out this same text.
        last_failure_ = Failure{timings_.now(), text};
        co_return std::unexpected(std::move(text));
    }
    std::vector<McpTool> parsed;
    std::vector<std::string> taken;
    // An entry that `parse_mcp_tool` gives nothing for is left out and does not fail the start.
    for (const Json& entry : started->tools)
        if (auto tool = parse_mcp_tool(manifest_.id, entry, taken)) parsed.push_back(std::move(*tool));
    {
        // Replaced before the client is published below, so a caller that gets its client from
        // this start looks tools up in this start's list.
        std::unique_lock lock(tools_mutex_);
        listed_tools_ = std::move(parsed);
    }
    {
        std::lock_guard lock(state_mutex_);
        started_ = true;
        last_failure_.reset();
    }
    {
        std::lock_guard lock(running_mutex_);
        running_ = Running{std::move(spec), std::move(started->client)};
    }
    co_return std::expected<void, std::string>{};
}

TextTask McpConnector::test(ConnectorValues values) const {
    auto ready = co_await ensure_server(values);
    if (!ready) co_return std::unexpected(std::move(ready.error()));
    // What the model is offered: a tool whose name is taken is not.
    const std::size_t count = tools().size();
    co_return manifest_.name + " started and offers " + std::to_string(count) + " tools.";
}

TextTask McpConnector::test_connection(ConnectorValues values, std::string connection) const {
    (void)connection;
    return test(std::move(values));
}

// A call brings the server up itself, so it also works after the process died or a setting
// changed. The steps are: ensure the server, translate the offered name to the server's own, take
// a client handle, send "tools/call".
JsonTask McpConnector::call(std::string tool, ConnectorValues values, Json arguments) const {
    auto ready = co_await ensure_server(values);
    if (!ready) co_return std::unexpected(std::move(ready.error()));
    std::string server_name;
    {
        std::shared_lock lock(tools_mutex_);
        auto found = std::ranges::find(listed_tools_, std::string_view(tool), &McpTool::name);
        if (found == listed_tools_.end()) co_return std::unexpected("Unknown tool `" + tool + "`.");
        // Copied because the entry may be replaced once the lock is gone, and the lock must not be
        // held across the request below.
        server_name = found->server_name;
    }
    std::shared_ptr<McpClient> client = running_client();
    // `stop_if_idle` can clear `running_` between `ensure_server` and this point, so success above
    // does not guarantee a client here.
    if (!client) co_return std::unexpected(std::string("The MCP server is not running."));
    Json params = Json::object();
    // Arguments that are not an object, such as null for a tool without parameters, are sent as an
    // empty object.
    params["arguments"] = arguments.is_object() ? std::move(arguments) : Json::object();
    params["name"] = std::move(server_name);
    auto answer = co_await client->request("tools/call", std::move(params), timings_.answer_limit);
    if (!answer)
        co_return std::unexpected(mask_secret_values(std::move(answer.error()), manifest_.fields, values));
    co_return mcp_tool_result(*answer);
}

std::optional<std::string> McpConnector::describe_call(std::string_view tool, const Json& arguments) const {
    std::string title(tool);
    {
        std::shared_lock lock(tools_mutex_);
        auto found = std::ranges::find(listed_tools_, tool, &McpTool::name);
        // A tool missing from the list, for instance before the first start, is described by the
        // name it was called with.
        if (found != listed_tools_.end()) title = found->title;
    }
    std::string text = title + "\nvia the " + manifest_.name + " program: " + manifest_.info.command + "\n\n";
    if (arguments.is_object() && !arguments.empty()) text += to_json_pretty(arguments);
    return text;
}

bool McpConnector::skip_prepare() const {
    std::lock_guard lock(state_mutex_);
    if (started_) return true;
    if (!last_failure_) return false;
    // With the default pause of 60 seconds, a failure is skipped at 59 seconds and prepared again
    // at 60. After any successful start the check above answers first, and later restarts are left
    // to `call`.
    return timings_.now() - last_failure_->at < timings_.retry_pause;
}

ReadyTask McpConnector::prepare(ConnectorValues values) const {
    return ensure_server(std::move(values));
}

std::optional<std::string> McpConnector::unavailable_note() const {
    std::lock_guard lock(state_mutex_);
    if (!last_failure_) return std::nullopt;
    const std::string& text = last_failure_->text;
    // Keeps the first line only, since the error may carry the server's output on further lines.
    // Without a line break `find` gives `npos` and the whole text is used.
    return "it could not be started (" + text.substr(0, text.find('\n')) +
           "). Tell the user to check it with /connectors.";
}

void McpConnector::stop_if_idle() const {
    auto held = start_lock_.try_lock();
    if (!held) return;
    // Declared outside the inner block so the client is released after `running_mutex_`, and after
    // `held` so it goes while the start lock is still held.
    std::shared_ptr<McpClient> old;
    {
        std::lock_guard lock(running_mutex_);
        if (running_) old = std::move(running_->client);
        running_.reset();
    }
}

}  // namespace brelin
