#pragma once
// A turn's context over a real library file, with the page's events recorded by a desktop shell, pages kept
// by a fake page store, and fakes of the agent's later services. Tool coroutines run to their end on a local
// event loop.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <exception>

#include "app/agent/tests/turn_fixture.hpp"
#include "app/agent/turn_context.hpp"
#include "app/agent/turn_record.hpp"
#include "app/state/agent_services.hpp"
#include "app/tests/fake_screen.hpp"
#include "app/tests/test_app.hpp"
#include "base/unicode.hpp"

namespace brelin::testing {

// Runs an awaitable to its end where it is called.
template <typename T>
T run_here(asio::awaitable<T> work) {
    asio::io_context here;
    std::optional<T> out;
    asio::co_spawn(here, std::move(work), [&](std::exception_ptr failure, T value) {
        if (failure) std::rethrow_exception(failure);
        out = std::move(value);
    });
    here.run();
    return std::move(*out);
}
inline void run_here(asio::awaitable<void> work) {
    asio::io_context here;
    asio::co_spawn(here, std::move(work), [](std::exception_ptr failure) {
        if (failure) std::rethrow_exception(failure);
    });
    here.run();
}

inline llm::ModelConnection test_model() {
    llm::ModelConnection model;
    model.provider = llm::ProviderKind::Anthropic;
    model.model = "claude-test";
    return model;
}

// The OpenUI rules as the prompt composition gives them, with a count of conversation replays.
class FakeOpenUiRules : public OpenUiRules {
  public:
    std::optional<std::string> on_screen(std::span<const llm::ChatMessage>) override {
        ++replays;
        return replayed;
    }
    std::expected<std::string, std::string> patch_check(std::string_view code, bool patch,
                                                        const std::optional<std::string>& program) override {
        std::string trimmed(trim_white(code));
        if (trimmed.empty()) return std::unexpected(std::string("Missing `code`."));
        if (!patch) return trimmed;
        if (!program)
            return std::unexpected(std::string(
                "There is no OpenUI app on screen to patch. Send the whole program with `patch: false`."));
        return *program + "\n" + trimmed;
    }
    std::optional<std::string> replayed;
    int replays = 0;
};

class FakeApps : public AppsConnector {
  public:
    bool usable(AppState&) override { return set_up; }
    bool set_up = true;
};

class AgentApp {
  public:
    explicit AgentApp(bool guest = false) : app(TestApp::Options{guest, local_model_config()}) {
        app.state->services.desktop = desktop;
        app.state->services.screen = pages;
        app.state->services.agent = agent;
        agent->openui = openui;
        agent->apps = apps;
    }

    AppState& state() { return *app.state; }
    Store& store() { return *app.store; }

    // A context of a turn of `task` on `conversation`.
    std::unique_ptr<TurnContext> context(Conversation& conversation, std::uint64_t task = 7) {
        records.push_back(std::make_unique<TurnRecorder>(*app.state, task, false));
        return std::unique_ptr<TurnContext>(
            new TurnContext{*app.state, task, conversation, *records.back(), test_model()});
    }

    // Runs one SQL statement on a second connection to the library file.
    void exec(const std::string& sql) {
        sqlite3* db = nullptr;
        const std::string file = (app.dir.path() / "home" / "library.sqlite").string();
        ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
        char* error = nullptr;
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
        sqlite3_free(error);
        sqlite3_close(db);
    }

    // The page's events of one name.
    std::vector<PageEvent> events(std::string_view name) { return desktop->named(name); }
    std::vector<std::string> event_names() {
        std::vector<std::string> names;
        for (const PageEvent& event : desktop->events()) names.push_back(event.name);
        return names;
    }

    TestApp app;
    std::shared_ptr<RecordingDesktop> desktop = std::make_shared<RecordingDesktop>();
    std::shared_ptr<FakeScreen> pages = std::make_shared<FakeScreen>();
    std::shared_ptr<AgentServices> agent = std::make_shared<AgentServices>();
    std::shared_ptr<FakeOpenUiRules> openui = std::make_shared<FakeOpenUiRules>();
    std::shared_ptr<FakeApps> apps = std::make_shared<FakeApps>();
    std::vector<std::unique_ptr<TurnRecorder>> records;
};

inline Json json_of(std::string_view text) {
    return parse_json(text).value();
}

}  // namespace brelin::testing
