// The model-login commands on a temporary data folder and the memory credential store: what "config.toml"
// holds as written, what the credential store holds, and the refusals with their exact texts.
#include "app/commands/model_login.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/account/web_app_client.hpp"
#include "app/commands/status.hpp"
#include "app/tests/model_app.hpp"
#include "base/unicode.hpp"

namespace brelin {
namespace {

using testing::Answer;
using testing::kTestToken;
using testing::TestApp;

// The tests call the commands with the test token and then compare the answer with the places
// where state is kept: the settings in memory, the settings file read back from disk, and the
// credential store. Memory and file are looked at separately because a failed save leaves them
// different. Stored keys are read with `peek`, which does not count as a read by the app. A login
// given by the server is put straight into the app's state, and the last test builds its own
// dispatcher to control when a key is written.
CredentialEntry entry(std::string_view user) {
    return CredentialEntry{std::string(kCredentialService), std::string(user)};
}

// Gives the raw bytes, so a search for a key also covers text that parsing into a Config would
// pass over. A missing file reads as an empty string.
std::string file_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Adds the token to each login and reads the settings back from disk on every `written()` call, so
// a test sees what a restart would load and not what is in memory.
struct LoginApp : TestApp {
    Answer login(OrderedJson args) { return call_with_token("login", std::move(args)); }
    // The settings as the file holds them.
    Config written() const { return load_config_from(config_file()); }
};

TEST(CustomProviderId, SlugsTheNameAndCountsUpPastTakenIds) {
    ProviderTable table;
    // Letters are lowered, each run of other characters becomes one dash, and dashes at the ends
    // are dropped: "  My Server!  " turns into "my-server".
    EXPECT_EQ(custom_provider_id("  My Server!  ", table), "custom:my-server");
    EXPECT_EQ(custom_provider_id("Acme AI", table), "custom:acme-ai");
    // When no usable character is left, the id falls back to "provider".
    EXPECT_EQ(custom_provider_id("?!…", table), "custom:provider");
    // Only ASCII letters and digits survive. The leading "Ä" is dropped, the double dash shrinks
    // to one, and "ÄRGER--Lab 2" becomes "rger-lab-2".
    EXPECT_EQ(custom_provider_id("ÄRGER--Lab 2", table), "custom:rger-lab-2");
    table["custom:my-server"] = {};
    table["custom:my-server-2"] = {};
    // The plain id and "-2" are both taken, so the count goes on to 3.
    EXPECT_EQ(custom_provider_id("my server", table), "custom:my-server-3");
}

TEST(Login, CustomProvidersGetNewIdsFromTheirNames) {
    LoginApp app;
    auto first = app.login({{"provider", "custom:new"},
                            {"name", " Acme AI "},
                            {"baseUrl", "https://acme.example/v1/"},
                            {"apiKey", " sk-acme "}});
    ASSERT_TRUE(first.ok()) << first.error();
    EXPECT_EQ(first.json()["provider"], "custom:acme-ai");
    EXPECT_EQ(first.json()["provider_label"], "Acme AI");
    // The same name again must not overwrite the first provider, so it gets "custom:acme-ai-2". No
    // key is typed, which a custom provider allows.
    auto second =
        app.login({{"provider", "custom:new"}, {"name", "Acme AI"}, {"baseUrl", "https://two.example"}});
    ASSERT_TRUE(second.ok()) << second.error();
    auto third = app.login({{"provider", "custom:new"}, {"name", "?!"}, {"baseUrl", "http://10.0.0.9:8080"}});
    ASSERT_TRUE(third.ok()) << third.error();

    Config config = app.written();
    // The latest login is the one in use; the two before it stay in the table.
    EXPECT_EQ(config.provider, "custom:provider");
    EXPECT_TRUE(config.own_login);
    EXPECT_TRUE(config.own_login_any_role);
    ASSERT_EQ(config.providers.size(), 3u);
    EXPECT_EQ(config.providers["custom:acme-ai"].name, "Acme AI");
    EXPECT_EQ(config.providers["custom:acme-ai"].base_url, "https://acme.example/v1");
    EXPECT_EQ(config.providers["custom:acme-ai-2"].base_url, "https://two.example");
    EXPECT_EQ(config.providers["custom:provider"].name, "?!");
    EXPECT_EQ(app.credentials.store->peek(entry("custom:acme-ai")), "sk-acme");
    // The second login had no key and must not inherit that of its namesake.
    EXPECT_FALSE(app.credentials.store->peek(entry("custom:acme-ai-2")));

    EXPECT_EQ(app.login({{"provider", "custom:new"}, {"name", "   "}}).error(),
              "A custom provider needs a name.");
    EXPECT_EQ(app.login({{"provider", "gemini"}}).error(), "Unknown provider");
    // The "custom:" prefix is matched with its case, so a capital letter makes the provider
    // unknown.
    EXPECT_EQ(app.login({{"provider", "Custom:x"}}).error(), "Unknown provider");
}

TEST(Login, BuiltInBaseAddressesAreStoredOnlyWhenTheyDiffer) {
    struct Case {
        const char* typed;
        std::optional<std::string> stored;
    };
    for (const Case& c :
         {Case{"https://api.openai.com/v1", std::nullopt}, Case{"https://api.openai.com/v1/ ", std::nullopt},
          Case{"", std::nullopt}, Case{" https://proxy.example/v1// ", "https://proxy.example/v1"}}) {
        LoginApp app;
        // Starting from an old address shows that the login clears it; with an empty entry the
        // first three cases would pass without any work.
        app.state->config.with(
            [](Config& config) { config.providers["openai"].base_url = "https://old.example"; });
        auto answer = app.login({{"provider", "openai"}, {"apiKey", "sk-1"}, {"baseUrl", c.typed}});
        ASSERT_TRUE(answer.ok()) << answer.error();
        EXPECT_EQ(app.written().providers["openai"].base_url, c.stored) << c.typed;
    }
    // Without `baseUrl` the configured address stays.
    LoginApp app;
    app.state->config.with(
        [](Config& config) { config.providers["openai"].base_url = "https://old.example"; });
    ASSERT_TRUE(app.login({{"provider", "openai"}, {"apiKey", "sk-1"}}).ok());
    EXPECT_EQ(app.written().providers["openai"].base_url, "https://old.example");
}

TEST(Login, StepLimits) {
    using Steps = std::pair<std::uint64_t, std::optional<std::uint64_t>>;
    // 0 and 30 leave no limit in the file, 5000 is cut to 1000, and 12 and 1000 are stored as
    // given.
    for (auto [given, stored] :
         std::vector<Steps>{{0, std::nullopt}, {30, std::nullopt}, {5000, 1000}, {12, 12}, {1000, 1000}}) {
        LoginApp app;
        ASSERT_TRUE(app.login({{"provider", "local"}, {"maxSteps", given}}).ok());
        EXPECT_EQ(app.written().providers["local"].max_steps, stored) << given;
    }
    LoginApp app;
    ASSERT_TRUE(app.login({{"provider", "local"}}).ok());
    EXPECT_TRUE(app.written().providers.empty()) << "nothing written, no entry made";
    EXPECT_EQ(app.written().provider, "local");
}

TEST(Login, AKeyIsKeptBeforeTheCheckAndTheStatusShowsItAtOnce) {
    LoginApp app;
    // Without a typed, stored or environment key the login is refused, and the check for the file
    // below shows that a refusal saves nothing.
    EXPECT_EQ(app.login({{"provider", "openai"}}).error(), "OpenAI needs an API key.");
    EXPECT_EQ(app.login({{"provider", "anthropic"}, {"apiKey", "   "}}).error(),
              "Anthropic (Claude) needs an API key.");
    EXPECT_FALSE(std::filesystem::exists(app.config_file()));

    auto answer = app.login({{"provider", "openai"}, {"apiKey", "sk-open"}});
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(app.credentials.store->peek(entry("openai")), "sk-open");
    EXPECT_EQ(answer.json()["logged_in"], true);
    // Index 1 is OpenAI's place in the status list, so this breaks if the order of the providers
    // changes.
    EXPECT_EQ(answer.json()["providers"][1]["logged_in"], true);
    // The key belongs in the credential store alone: neither the answer to the page nor the
    // settings file may contain it.
    EXPECT_EQ(answer.answer->find("sk-open"), std::string::npos);
    EXPECT_EQ(file_text(app.config_file()).find("sk-open"), std::string::npos);

    // The key found later, without typing it again.
    EXPECT_TRUE(app.login({{"provider", "openai"}}).ok());
    // The environment's key serves as well.
    app.env.set("MISTRAL_API_KEY", "env-key");
    EXPECT_TRUE(app.login({{"provider", "mistral"}}).ok());
    // A key from the environment is used where it is and not copied into the store.
    EXPECT_FALSE(app.credentials.store->peek(entry("mistral")));
}

TEST(Login, WithoutTheKeychainATypedKeyIsRefusedAndNothingChanges) {
    LoginApp app;
    app.env.set("MOXALT_NO_KEYCHAIN", "1");
    EXPECT_EQ(app.login({{"provider", "openai"}, {"apiKey", "sk-1"}}).error(),
              "Could not store the key in the OS keychain: Brelin is running without the keychain "
              "(MOXALT_NO_KEYCHAIN). Keep this key in your secret manager and start Brelin with it in the "
              "environment variable OPENAI_API_KEY.");
    // The store itself works in this test, so a count of zero means it was not asked to keep the
    // key.
    EXPECT_EQ(app.credentials.store->writes, 0);
    EXPECT_FALSE(std::filesystem::exists(app.config_file()));
    // The settings in memory are checked too, since a provider set there would be used until the
    // next start even with no file.
    EXPECT_FALSE(app.state->config.get().provider);
    // Only the environment variable can supply the key then.
    EXPECT_EQ(app.login({{"provider", "openai"}}).error(), "OpenAI needs an API key.");
    app.env.set("OPENAI_API_KEY", "sk-env");
    EXPECT_TRUE(app.login({{"provider", "openai"}}).ok());
}

TEST(Login, AStoreThatFailsKeepsNothing) {
    LoginApp app;
    // Every write now returns an error, whose text follows the command's own prefix in the
    // refusal.
    app.credentials.store->failing = true;
    EXPECT_EQ(app.login({{"provider", "openai"}, {"apiKey", "sk-1"}}).error(),
              "Could not store the key in the OS keychain: the secret service is not running");
    // The key is stored before the settings are saved, so a failed write leaves no provider chosen
    // without its key.
    EXPECT_FALSE(std::filesystem::exists(app.config_file()));
}

TEST(Login, ACustomProviderWithoutAddressKeepsItsTypedKeyOnly) {
    LoginApp app;
    // "  / " is nothing but space and slash and is cleaned to an empty address. The typed key is
    // stored before that is checked, so it survives the refusal and need not be typed again.
    EXPECT_EQ(app.login({{"provider", "custom:lab"}, {"apiKey", "sk-lab"}, {"baseUrl", "  / "}}).error(),
              "A custom provider needs a base URL.");
    EXPECT_EQ(app.credentials.store->peek(entry("custom:lab")), "sk-lab");
    EXPECT_FALSE(std::filesystem::exists(app.config_file()));
    EXPECT_FALSE(app.state->config.get().provider);

    // With an address configured, an empty `baseUrl` keeps it.
    app.state->config.with(
        [](Config& config) { config.providers["custom:lab"].base_url = "https://lab.example"; });
    // The key stored by the refused login is still there, so this one goes through with only a
    // name and an empty address.
    ASSERT_TRUE(app.login({{"provider", "custom:lab"}, {"baseUrl", ""}, {"name", "Lab"}}).ok());
    EXPECT_EQ(app.written().providers["custom:lab"].base_url, "https://lab.example");
    EXPECT_EQ(app.written().providers["custom:lab"].name, "Lab");
}

TEST(Login, AnUnwritableSettingsFolderKeepsTheChangeInMemory) {
    LoginApp app;
    // From here on saving fails, while the settings in memory can still be changed.
    app.break_settings_folder();
    auto answer = app.login({{"provider", "local"}, {"maxSteps", 50}});
    ASSERT_FALSE(answer.ok());
    // Only the prefix is compared, as the rest is the system's own error text.
    EXPECT_TRUE(answer.error().starts_with("Could not save settings: ")) << answer.error();
    // This reads memory rather than `written()`, because the change never reached the file.
    Config config = app.state->config.get();
    EXPECT_EQ(config.provider, "local");
    EXPECT_EQ(config.providers["local"].max_steps, 50u);
}

TEST(Logout, ACustomProviderGoesWholeABuiltInOneLosesOnlyItsKeyAndTheChoice) {
    LoginApp app;
    ASSERT_TRUE(app.login({{"provider", "custom:new"},
                           {"name", "Lab"},
                           {"baseUrl", "https://lab.example"},
                           {"apiKey", "sk-lab"}})
                    .ok());
    auto out = app.call_with_token("logout");
    ASSERT_TRUE(out.ok()) << out.error();
    // The JSON value must be null, so the page sees that no provider is chosen.
    EXPECT_EQ(out.json()["provider"], nullptr);
    Config config = app.written();
    EXPECT_FALSE(config.provider);
    // Both flags go with the login. Left set, they would claim a login of the user's own when
    // there is none.
    EXPECT_FALSE(config.own_login);
    EXPECT_FALSE(config.own_login_any_role);
    // A custom provider exists only through its login, so its entry goes along with its key.
    EXPECT_FALSE(config.providers.contains("custom:lab"));
    EXPECT_FALSE(app.credentials.store->peek(entry("custom:lab")));

    ASSERT_TRUE(app.login({{"provider", "openai"}, {"apiKey", "sk-open"}}).ok());
    ASSERT_TRUE(app.call_with_token("set_model", {{"model", "gpt-5"}}).ok());
    // Going over to Anthropic and back leaves two keys in the store, so the logout has to pick the
    // one of the provider in use.
    ASSERT_TRUE(app.login({{"provider", "anthropic"}, {"apiKey", "sk-ant"}}).ok());
    // Coming back needs no key, since the first login stored it.
    ASSERT_TRUE(app.login({{"provider", "openai"}}).ok());
    out = app.call_with_token("logout");
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_EQ(out.json()["providers"][1]["logged_in"], false);
    config = app.written();
    EXPECT_FALSE(config.provider);
    // The chosen model outlasts the logout and is there again at the next login.
    EXPECT_EQ(config.providers["openai"].model, "gpt-5");
    EXPECT_FALSE(app.credentials.store->peek(entry("openai")));
    EXPECT_EQ(app.credentials.store->peek(entry("anthropic")), "sk-ant");
    // The app also remembers which providers have a stored key. That record has to change with the
    // store, or the status would go on showing OpenAI as logged in.
    EXPECT_FALSE(app.state->services.web_app->sign_in.stored_provider_keys.get().contains("openai"));

    // Nothing chosen: nothing to do.
    EXPECT_TRUE(app.call_with_token("logout").ok());
}

TEST(Logout, AKeyThatCannotBeDeletedChangesNothing) {
    LoginApp app;
    auto store = std::make_shared<testing::RefusingStore>();
    // The store is swapped before the login, so the key lands in the one that will later refuse to
    // delete it.
    app.state->services.credentials = store;
    ASSERT_TRUE(app.login({{"provider", "openai"}, {"apiKey", "sk-open"}}).ok());
    store->refuse_removes = true;
    // The store's message is passed on unchanged, without a prefix.
    EXPECT_EQ(app.call_with_token("logout").error(), "the keyring refused to delete it");
    // The provider is still in the file, so the key's deletion has to succeed before the settings
    // change. The other order would forget the provider and leave its key behind.
    EXPECT_EQ(app.written().provider, "openai");
    EXPECT_EQ(store->peek(entry("openai")), "sk-open");
}

TEST(Logout, UnderTheServersLoginNothingChanges) {
    LoginApp app;
    app.state->model_login.set(ModelLogin{"openai", "team", std::nullopt, "sk-team", "gpt-5", 0});
    // The provider is set directly because a login would also set `own_login`. Without that flag
    // the server's login is the one in force, and logout leaves the user's settings and key alone.
    app.state->config.with([](Config& config) { config.provider = "openai"; });
    app.credentials.store->write(entry("openai"), "sk-mine");
    ASSERT_TRUE(app.call_with_token("logout").ok());
    EXPECT_EQ(app.state->config.get().provider, "openai");
    EXPECT_EQ(app.credentials.store->peek(entry("openai")), "sk-mine");
}

TEST(UseOfficialLogin, GoesBackToTheServersLoginAndDropsACustomProvider) {
    LoginApp app;
    // With no login from the server there is nothing to go back to, so the command refuses instead
    // of dropping the user's own.
    EXPECT_EQ(app.call_with_token("use_official_login").error(), "The server gives you no model login.");
    ASSERT_TRUE(app.login({{"provider", "custom:new"},
                           {"name", "Lab"},
                           {"baseUrl", "https://lab.example"},
                           {"apiKey", "sk-lab"}})
                    .ok());
    // The server's login arrives after the user's own one, which stays in force until the command
    // gives it up.
    app.state->model_login.set(ModelLogin{"openai", "team", std::nullopt, "sk-team", "gpt-5", 0});
    auto answer = app.call_with_token("use_official_login");
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(answer.json()["provider"], "openai");
    EXPECT_EQ(answer.json()["model_from_server"], true);
    Config config = app.written();
    EXPECT_FALSE(config.provider);
    EXPECT_FALSE(config.own_login);
    // The custom provider was the only entry. It is removed as in a logout, and its key with it.
    EXPECT_TRUE(config.providers.empty());
    EXPECT_FALSE(app.credentials.store->peek(entry("custom:lab")));
}

TEST(SetModel, WindowsAreKeptWithinTheirBoundsAndAnEmptyModelClearsTheChoice) {
    LoginApp app;
    EXPECT_EQ(app.call_with_token("set_model", {{"model", "x"}}).error(), "Type /model-login first.");
    ASSERT_TRUE(app.login({{"provider", "local"}}).ok());
    struct Case {
        const char* model;
        std::uint64_t window;
        std::optional<std::uint64_t> stored;
    };
    // Windows are held between 8192 and 10,000,000: 4096 is raised, 20,000,000 is cut and 64,000
    // stays. The rows share one app and their order matters, since the last one uses 0 to take
    // away the window that "mid" got in the row before.
    for (const Case& c : {Case{" small ", 4096, 8192}, Case{"huge", 20'000'000, 10'000'000},
                          Case{"mid", 64'000, 64'000}, Case{"mid", 0, std::nullopt}}) {
        auto answer = app.call_with_token("set_model", {{"model", c.model}, {"contextWindow", c.window}});
        ASSERT_TRUE(answer.ok()) << answer.error();
        const auto& windows = app.written().providers["local"].context_windows;
        std::string key(trim_ascii_white(c.model));
        EXPECT_EQ(windows.contains(key) ? std::optional(windows.at(key)) : std::nullopt, c.stored) << c.model;
        // The model is saved under its trimmed name, so " small " becomes "small".
        EXPECT_EQ(app.written().providers["local"].model, key);
        EXPECT_EQ(answer.json()["model"], key);
    }
    // A blank model clears the choice, and the 9000 sent with it is dropped because there is no
    // model to store it for.
    ASSERT_TRUE(app.call_with_token("set_model", {{"model", "  "}, {"contextWindow", 9000}}).ok());
    Config config = app.written();
    EXPECT_FALSE(config.providers["local"].model);
    // The two that stay are those of "small" and "huge"; the one of "mid" was taken away by its 0.
    EXPECT_EQ(config.providers["local"].context_windows.size(), 2u) << "the windows stay";
}

TEST(SetModel, TheServerSetsTheModelForAUserUnderItsLogin) {
    TestApp app({.server_library = true});
    app.sign_in(Role::User);
    // This login names no model, yet a plain user may still not choose one.
    app.state->model_login.set(ModelLogin{"openai", "team", std::nullopt, "sk-team", std::nullopt, 0});
    EXPECT_EQ(app.call_with_token("set_model", {{"model", "gpt-5"}}).error(), "The server sets the model.");
    // An administrator chooses the model of the server's provider when the login names none.
    app.sign_in(Role::Administrator);
    ASSERT_TRUE(app.call_with_token("set_model", {{"model", "gpt-5"}}).ok());
    // The choice is stored under the server's provider, although nobody logged in to OpenAI on
    // this machine.
    EXPECT_EQ(app.state->config.get().providers["openai"].model, "gpt-5");
    // Once the login names a model, that one holds for administrators as well.
    app.state->model_login.set(ModelLogin{"openai", "team", std::nullopt, "sk-team", "gpt-4.1", 0});
    EXPECT_EQ(app.call_with_token("set_model", {{"model", "gpt-5"}}).error(), "The server sets the model.");
    // A guest is stopped before the command.
    app.sign_in(Role::Guest);
    EXPECT_EQ(app.call_with_token("set_model", {{"model", "gpt-5"}}).error(),
              "Your account has no access to the model.");
    EXPECT_EQ(app.call_with_token("login", {{"provider", "local"}}).error(),
              "Your account has no access to the model.");
}

TEST(SetEffort, OnlyTheFiveValuesAsWritten) {
    LoginApp app;
    // The values are compared with their case, so "High" is refused rather than lowered.
    EXPECT_EQ(app.call_with_token("set_effort", {{"effort", "High"}}).error(),
              "Effort must be one of: low, medium, high, xhigh, max");
    auto answer = app.call_with_token("set_effort", {{"effort", "xhigh"}});
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(answer.json()["effort"], "xhigh");
    EXPECT_EQ(app.written().effort, "xhigh");
}

TEST(ModelContextWindow, TheSetWindowAndTheUsualOne) {
    LoginApp app;
    EXPECT_EQ(app.call_with_token("model_context_window", {{"model", "x"}}).error(),
              "Type /model-login first.");
    app.state->config.with([](Config& config) {
        config.provider = "anthropic";
        config.providers["anthropic"].context_windows["claude-big"] = 900'000;
    });
    // A set window of 0 means that none was chosen for this model; the usual one is reported next
    // to it.
    EXPECT_EQ(app.call_with_token("model_context_window", {{"model", "claude-sonnet-4-5"}}).answer,
              R"({"set":0,"usual":200000})");
    // The name is trimmed before the lookup, so " claude-big " finds its 900,000. The usual window
    // is still given, so the page can show both.
    EXPECT_EQ(app.call_with_token("model_context_window", {{"model", " claude-big "}}).answer,
              R"({"set":900000,"usual":200000})");
}

// A credential store whose writes wait until the test lets them go.
class GatedStore : public testing::MemoryCredentialStore {
  public:
    // Reports its arrival, then blocks until `open` is called. The gate's lock is released before
    // the base class stores the secret; the base has a mutex of the same name, but it is a
    // separate one.
    std::expected<void, std::string> write(const CredentialEntry& e, std::string_view secret) override {
        std::unique_lock lock(mutex_);
        reached_ = true;
        cv_.notify_all();
        cv_.wait(lock, [&] { return open_; });
        lock.unlock();
        return MemoryCredentialStore::write(e, secret);
    }
    // Returns once a write has reached the gate, also when it got there before this call, since
    // the flag stays set.
    void wait_reached() {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return reached_; });
    }
    // The gate stays open afterwards, so later writes pass without waiting.
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        cv_.notify_all();
    }

  private:
    std::mutex mutex_;
    // One condition serves both waits, so each change wakes all waiters and the predicates sort
    // out who may go on.
    std::condition_variable cv_;
    bool reached_ = false;
    bool open_ = false;
};

TEST(Login, AKeyWaitingOnTheCredentialStoreHoldsUpNoOtherCommand) {
    TestApp app;
    auto gated = std::make_shared<GatedStore>();
    // The store has to be in place before the commands are registered with these services below.
    app.state->services.credentials = gated;
    // Tasks on a thread of their own, as the pool for blocking work runs them.
    std::vector<std::thread> pool;
    CommandRegistry registry;
    register_all_commands(registry, app.state->services);
    // With one thread per task a blocked login takes up no worker that another command needs.
    // Whatever still holds a command up must then be a lock or a queue in the app itself.
    auto dispatcher = Dispatcher::create(
        std::move(registry), [&pool](std::function<void()> work) { pool.emplace_back(std::move(work)); });
    ASSERT_TRUE(dispatcher.has_value());
    auto call = [&](std::string command, OrderedJson args) {
        args["token"] = std::string(kTestToken);
        // The promise is shared because std::function needs a callable that can be copied, and a
        // promise can only be moved. It also has to outlive this call, as the answer may come much
        // later.
        auto promise = std::make_shared<std::promise<IpcAnswer>>();
        auto answer = promise->get_future();
        ipc_entry(**dispatcher, app.state.get(),
                  IpcRequest{std::move(command), to_json_text(args), {}, "main", "app://localhost"},
                  [promise](IpcAnswer value) { promise->set_value(std::move(value)); });
        return answer;
    };
    auto login = call("login", {{"provider", "openai"}, {"apiKey", "sk-slow"}});
    // Without this wait the other commands could finish before the login reaches the store, and
    // the test would show nothing.
    gated->wait_reached();
    auto status = call("get_status", OrderedJson::object());
    // The time limit turns a command that hangs into a failed test instead of a run that never
    // ends.
    ASSERT_EQ(status.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_TRUE(status.get().has_value());
    auto effort = call("set_effort", {{"effort", "low"}});
    ASSERT_EQ(effort.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    // A wait of zero only looks: the login must still be unanswered after both other commands have
    // finished.
    EXPECT_EQ(login.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    gated->open();
    auto logged_in = login.get();
    ASSERT_TRUE(logged_in.has_value()) << logged_in.error();
    // The effort was changed while the login waited. If the login saved a copy of the settings
    // taken before the wait, "low" would be lost here.
    EXPECT_EQ(parse_json_ordered(*logged_in).value()["effort"], "low") << "applied to the settings in force";
    // Destroying a thread that is still joinable ends the program, so the workers are joined now
    // that the gate is open and they can finish.
    for (std::thread& thread : pool) thread.join();
}

}  // namespace
}  // namespace brelin
