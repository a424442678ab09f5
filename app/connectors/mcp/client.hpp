#pragma once
// The program's side of the Model Context Protocol over standard input and output: a server program started
// as a child, one compact JSON-RPC 2.0 message per line each way, answers matched to requests by id, a time
// limit on every answer, "ping" answered, and the end of the server's error output kept for messages.
//
// Thread-safe. A client is shared (shared_ptr) between its connector and the calls in flight; when the last
// holder lets go, the server's process group is killed. Its two reader tasks run on the executor it was
// started on and hold only the shared state, never the process.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace brelin {

class ChildProcess;

// What starts a server: the command as the manifest wrote it, the arguments and environment pairs with the
// settings filled in, and the folder it starts in.
struct LaunchSpec {
    std::string command;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    std::filesystem::path folder;

    // Two specs launch the same server when command, arguments and environment agree (the folder aside).
    bool same_launch(const LaunchSpec& other) const {
        return command == other.command && args == other.args && env == other.env;
    }
};

// The protocol version and client name sent in "initialize".
inline constexpr std::string_view kMcpProtocolVersion = "2025-03-26";

class McpClient {
  public:
    // Starts the program ("Could not start `<command>`: <system text>").
    static std::expected<std::shared_ptr<McpClient>, std::string> start(asio::any_io_executor executor,
                                                                        const LaunchSpec& spec);
    ~McpClient();
    McpClient(const McpClient&) = delete;
    McpClient& operator=(const McpClient&) = delete;

    // Sends a request and waits at most `limit` for its answer: the answer's "result", or the error text.
    asio::awaitable<std::expected<Json, std::string>> request(std::string method, Json params,
                                                              std::chrono::milliseconds limit);
    // Sends a notification (no id, no params).
    asio::awaitable<std::expected<void, std::string>> notify(std::string method);

    bool alive() const;
    // "The MCP server stopped." and the stderr tail.
    std::string stopped_text() const;
    // "" or "\nThe server said: <tail trimmed>".
    std::string stderr_tail() const;
    int pid() const;

    struct Shared;

  private:
    McpClient() = default;
    std::shared_ptr<Shared> shared_;
    std::unique_ptr<ChildProcess> process_;
};

// The start sequence: the client, "initialize", "notifications/initialized", then "tools/list" page by page
// (at most 20 requests). The client and the listed entries, or the first error text.
struct StartedServer {
    std::shared_ptr<McpClient> client;
    std::vector<Json> tools;
};
asio::awaitable<std::expected<StartedServer, std::string>> start_mcp_server(const LaunchSpec& spec,
                                                                            std::chrono::milliseconds limit);

}  // namespace brelin
