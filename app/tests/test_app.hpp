#pragma once
// A running application state for command tests: a data folder and a library file in a temporary folder,
// the credential store switched to memory, the provider key variables cleared, and the real dispatcher with
// every registered command. Calls go through the IPC entry as the page sends them.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "app/commands/registrars.hpp"
#include "app/connectors/discovery.hpp"
#include "app/ipc/ipc_entry.hpp"
#include "app/state/state.hpp"
#include "app/tests/memory_credentials.hpp"
#include "core/paths.hpp"
#include "core/tests/temp_env.hpp"
#include "store/sqlite/sqlite_store.hpp"

namespace brelin::testing {

inline constexpr std::string_view kTestToken = "6f1c2b9e-3d4a-4e5f-8a7b-0c1d2e3f4a5b";

// A library server session whose sign-in and gallery answers the test sets.
class FakeServerSession : public ServerSession {
  public:
    using PublicInfo = std::expected<std::optional<api::PublicApp>, std::string>;

    bool is_signed_in() const override { return signed_in; }
    ServerServices services() const override { return announced; }
    // The scripted answer; without one, the answer of a session that cannot ask.
    PublicInfo public_app_info(const std::string& owner, std::int64_t number) override {
        ++public_info_calls;
        if (!public_info) return ServerSession::public_app_info(owner, number);
        return public_info(owner, number);
    }
    std::atomic<bool> signed_in = false;
    ServerServices announced;
    // Set before the test's calls.
    std::function<PublicInfo(const std::string& owner, std::int64_t number)> public_info;
    std::atomic<int> public_info_calls = 0;
};

struct Answer {
    bool taken = false;
    int replies = 0;
    IpcAnswer answer = std::unexpected(std::string("no answer"));

    bool ok() const { return answer.has_value(); }
    std::string error() const { return answer ? std::string("(answered ") + *answer + ")" : answer.error(); }
    // The answer value parsed, keeping its key order.
    OrderedJson json() const {
        if (!answer) return OrderedJson("error: " + answer.error());
        return parse_json_ordered(*answer).value();
    }
};

class TestApp {
  public:
    struct Options {
        bool server_library = false;
        Config config;
        // The library server's client in place of the fake session (a real client of a fake server).
        std::shared_ptr<ServerSession> library_server;
        // The library the state holds, made around the local one; none: the local one.
        std::function<std::shared_ptr<Store>(std::shared_ptr<Store> local)> library;
        // Puts a wrapper around the library file's Store (one that records calls, say); `store` stays the
        // file's own.
        std::function<std::shared_ptr<Store>(std::shared_ptr<Store>)> wrap_store;
    };

    TestApp() : TestApp(Options{}) {}
    explicit TestApp(Options options) {
        env.set("MOXALT_HOME", (dir.path() / "home").string());
        env.set("XDG_CONFIG_HOME", (dir.path() / "xdg").string());
        env.unset("MOXALT_NO_KEYCHAIN");
        for (const char* name : {"ANTHROPIC_API_KEY", "OPENAI_API_KEY", "OPENCODE_API_KEY", "MISTRAL_API_KEY",
                                 "OPENROUTER_API_KEY"})
            env.unset(name);
        auto opened = open_sqlite_store((dir.path() / "home" / "library.sqlite").string());
        EXPECT_TRUE(opened.has_value());
        store = *opened;
        if (options.server_library) server = std::make_shared<FakeServerSession>();
        std::shared_ptr<ServerSession> session = server;
        if (options.library_server) session = std::move(options.library_server);
        std::shared_ptr<Store> library = options.library ? options.library(store) : store;
        if (options.wrap_store) library = options.wrap_store(library);
        state =
            std::make_unique<AppState>(std::string(kTestToken), std::move(options.config), library, session);
        state->services.credentials = credentials.store;
        state->services.connectors = std::make_shared<ConnectorRegistry>(builtin_connectors(nullptr));
        state->services.connector_discovery =
            std::make_shared<ConnectorDiscovery>(state->services.connectors);
        CommandRegistry registry;
        register_all_commands(registry, state->services);
        auto made = Dispatcher::create(std::move(registry), [](std::function<void()> work) { work(); });
        EXPECT_TRUE(made.has_value()) << (made ? "" : made.error());
        dispatcher = std::move(*made);
    }

    // Calls a command with the given arguments (a JSON object text).
    Answer call(std::string command, std::string args = "{}") {
        Answer result;
        IpcReply reply = [&result](IpcAnswer answer) {
            ++result.replies;
            result.answer = std::move(answer);
        };
        result.taken = ipc_entry(
            *dispatcher, state.get(),
            IpcRequest{std::move(command), std::move(args), {}, "main", "app://localhost"}, std::move(reply));
        return result;
    }

    // Calls a command with the right token and the given further arguments.
    Answer call_with_token(std::string command, OrderedJson args = OrderedJson::object()) {
        args["token"] = std::string(kTestToken);
        return call(std::move(command), to_json_text(args));
    }

    // Calls a command whose answer may come later (from another thread); the future receives it.
    std::future<IpcAnswer> call_later(std::string command, OrderedJson args = OrderedJson::object()) {
        args["token"] = std::string(kTestToken);
        auto promise = std::make_shared<std::promise<IpcAnswer>>();
        std::future<IpcAnswer> answer = promise->get_future();
        IpcReply reply = [promise](IpcAnswer value) { promise->set_value(std::move(value)); };
        ipc_entry(*dispatcher, state.get(),
                  IpcRequest{std::move(command), to_json_text(args), {}, "main", "app://localhost"},
                  std::move(reply));
        return answer;
    }

    void sign_in(Role role) {
        if (server) server->signed_in = true;
        state->user.set(AuthUser{"u-1", "ada@example.com", "Ada", role});
    }

    // Makes the settings file unwritable: its folder's place is taken by a file.
    void break_settings_folder() {
        std::filesystem::remove_all(dir.path() / "home-broken");
        std::ofstream(dir.path() / "home-broken") << "a file, not a folder";
        env.set("MOXALT_HOME", (dir.path() / "home-broken" / "sub").string());
    }

    std::filesystem::path config_file() const { return config_path(); }

    TempDir dir;
    ScopedEnv env;
    ScopedCredentialStore credentials;
    std::shared_ptr<SqliteStore> store;
    std::shared_ptr<FakeServerSession> server;
    std::unique_ptr<AppState> state;
    std::unique_ptr<Dispatcher> dispatcher;
};

}  // namespace brelin::testing
