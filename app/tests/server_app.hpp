#pragma once
// The program's state on a library file with a signed-in server session at a loopback fake, and calls
// through the real IPC entry: for the commands that need a Brelin server.

#include <memory>
#include <string>

#include "app/tests/test_app.hpp"
#include "core/api/api_client.hpp"
#include "core/api/tests/fake_server.hpp"
#include "store/sqlite/sqlite_store.hpp"

namespace brelin::testing {

// A call from the main window's page with the test's token, through the real IPC entry.
inline Answer call_with_test_token(Dispatcher& dispatcher, AppState* state, const std::string& name,
                                   OrderedJson args) {
    args["token"] = std::string(kTestToken);
    Answer result;
    IpcReply reply = [&result](IpcAnswer answer) {
        ++result.replies;
        result.answer = std::move(answer);
    };
    ipc_entry(dispatcher, state, IpcRequest{name, to_json_text(args), {}, "main", "app://localhost"},
              std::move(reply));
    return result;
}

class ServerApp {
  public:
    explicit ServerApp(Role role = Role::User) {
        client = api::connect_api_server(server.base_url(), server.issue_token()).value();
        store = open_sqlite_store((dir.path() / "library.sqlite").string()).value();
        state = std::make_unique<AppState>(std::string(kTestToken), Config{}, store, client);
        state->user.set(AuthUser{"u-1", "ada@example.com", "Ada", role});
        CommandRegistry registry;
        register_all_commands(registry, state->services);
        dispatcher =
            Dispatcher::create(std::move(registry), [](std::function<void()> work) { work(); }).value();
    }

    Answer call(const std::string& name, OrderedJson args) {
        return call_with_test_token(*dispatcher, state.get(), name, std::move(args));
    }

    api::testing::FakeApiServer server;
    TempDir dir;
    std::shared_ptr<api::ApiClient> client;
    std::shared_ptr<SqliteStore> store;
    std::unique_ptr<AppState> state;
    std::unique_ptr<Dispatcher> dispatcher;
};

inline std::string error_of(const Answer& a) {
    return a.ok() ? "(ok) " + *a.answer : a.answer.error();
}

}  // namespace brelin::testing
