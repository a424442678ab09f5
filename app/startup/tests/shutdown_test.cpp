// The back end ends in its safe order while a task still waits on a slow server: the wait is cancelled,
// the runtime joins its threads at once, and nothing the task used is destroyed before it has ended.
#include "app/startup/shutdown.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

#include "app/account/web_app_client.hpp"
#include "app/commands/registrars.hpp"
#include "app/ipc/ipc_entry.hpp"
#include "app/state/state.hpp"
#include "core/api/tests/fake_server.hpp"
#include "core/async/runtime.hpp"
#include "store/sqlite/sqlite_store.hpp"

namespace brelin {
namespace {

using api::testing::FakeApiServer;
using llm::testing::Gate;
using llm::testing::Reply;
using namespace std::chrono_literals;

TEST(ShutDown, QuittingWhileATaskWaitsOnASlowServerCancelsTheWaitFirst) {
    FakeApiServer server;
    auto gate = std::make_shared<Gate>();
    // The server answers the model login only when the test lets it: the task waits on the network.
    server.on("GET", "/v1/model-login", Reply::json(200, "{}").hold_at(0, gate));

    std::unique_ptr<Runtime> runtime = Runtime::start();
    auto library = open_sqlite_store(":memory:");
    ASSERT_TRUE(library.has_value());
    auto state = std::make_unique<AppState>("the-token", Config{}, *library, nullptr);
    state->services.runtime = runtime.get();
    auto client = api::connect_api_server(server.base_url(), "web-session");
    ASSERT_TRUE(client.has_value());
    state->services.web_app->set(*client);
    auto made = make_dispatcher(*runtime, state->services);
    ASSERT_TRUE(made.has_value()) << made.error();
    std::unique_ptr<Dispatcher> dispatcher = std::move(*made);

    auto answered = std::make_shared<std::promise<IpcAnswer>>();
    auto answer = answered->get_future();
    IpcLane lane(runtime->ordered_strand(), *dispatcher);
    lane.deliver(state.get(),
                 IpcRequest{"check_confirmation", R"({"token":"the-token"})", {}, "main", "app://localhost"},
                 [answered](IpcAnswer a) { answered->set_value(std::move(a)); });
    gate->wait_reached();

    auto started = std::chrono::steady_clock::now();
    shut_down_back_end(runtime.get(), dispatcher, state);
    auto took = std::chrono::steady_clock::now() - started;
    gate->open();

    EXPECT_EQ(dispatcher, nullptr);
    EXPECT_EQ(state, nullptr);
    // Not a measure of speed: without the cancellation the join would wait for the server's answer, which
    // never comes until the gate opens.
    EXPECT_LT(took, 10s);
    ASSERT_EQ(answer.wait_for(0s), std::future_status::ready) << "the task ended before the state went";
    IpcAnswer got = answer.get();
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().ends_with("Brelin is quitting.")) << got.error();
}

}  // namespace
}  // namespace brelin
