#pragma once
// An application state over a library file in a temporary folder, seen through a counting Store, with a
// vault key in memory and a registry of its own holding the built-in connectors.

#include <gtest/gtest.h>

#include <asio.hpp>
#include <future>
#include <memory>

#include "app/connectors/registry.hpp"
#include "app/state/state.hpp"
#include "app/tests/counting_store.hpp"
#include "app/tests/test_app.hpp"
#include "app/vault/vault.hpp"
#include "core/connectors/sql_guard.hpp"
#include "core/tests/temp_env.hpp"
#include "store/sqlite/sqlite_store.hpp"

namespace brelin::testing {

class ConnectorsFixture : public ::testing::Test {
  protected:
    explicit ConnectorsFixture(bool guest = false) {
        env.set("MOXALT_HOME", (dir.path() / "home").string());
        library = open_sqlite_store((dir.path() / "library.sqlite").string()).value();
        store = std::make_shared<CountingStore>(library);
        if (guest) server = std::make_shared<FakeServerSession>();
        state = std::make_unique<AppState>(std::string(kTestToken), Config{}, store, server);
        state->services.connectors = connectors;
        cache_vault_password_mode(state->vault, false);
        set_vault_key(state->vault, SecretKey::random());
    }

    // Runs a coroutine to its end on a private io_context.
    template <typename T>
    T await_now(asio::awaitable<T> work) {
        asio::io_context io;
        std::future<T> result = asio::co_spawn(io, std::move(work), asio::use_future);
        io.run();
        return result.get();
    }

    // Writes a record straight into the library, as another program would.
    void store_values(const std::string& id, std::vector<ConnectorValue> values, bool enabled = true) {
        ASSERT_TRUE(library->set_connector_values(id, values));
        library->set_connector_enabled(id, enabled);
        invalidate_connector_settings_cache(*state);
    }

    TempDir dir;
    ScopedEnv env;
    std::shared_ptr<SqliteStore> library;
    std::shared_ptr<CountingStore> store;
    std::shared_ptr<FakeServerSession> server;
    std::unique_ptr<AppState> state;
    std::shared_ptr<ConnectorRegistry> connectors =
        std::make_shared<ConnectorRegistry>(builtin_connectors(nullptr));
};

}  // namespace brelin::testing
