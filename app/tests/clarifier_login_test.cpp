// `clarifier_login` and `clarifier_logout` against the loopback fake's "/v1/systemone": what is sent, what is
// kept in the settings, the credential store and the state's slot, and what a failure leaves untouched.
#include "app/commands/clarifier_login.hpp"

#include <gtest/gtest.h>

#include "app/secrets/secrets.hpp"
#include "app/startup/clarifier_handles.hpp"
#include "app/state/state.hpp"
#include "app/tests/model_app.hpp"
#include "core/clarifier/client.hpp"

namespace brelin {
namespace {

using llm::testing::Gate;
using llm::testing::Reply;
using testing::ModelApp;

// The fake service's standard good reply. The login accepts it because "noul" holds a number; the
// first case of FailuresKeepNothing puts a text in the same place and is refused.
constexpr std::string_view kAnswer = R"({"model":"small","answers":{"check":{"type":"noul","noul":0.93}}})";

// Built from the same constants the command uses, so a key written or read here is the very entry
// that login and logout work on.
CredentialEntry clarifier_entry() {
    return CredentialEntry{std::string(kCredentialService), std::string(kClarifierEntry)};
}

// Every test gets its own fake server, state and credential store. The store is a member with an
// initializer, so it already exists when the constructor body hands it to the services; state and
// test then share one store, and the test can count writes or refuse removals on it.
struct ClarifierApp : ModelApp {
    ClarifierApp() {
        // FailuresKeepNothing registers the same path again after construction and relies on its
        // later reply being the one served.
        server.on("POST", "/v1/systemone", Reply::json(200, std::string(kAnswer)));
        app.state->services.credentials = store;
        // The command falls back to this variable when no key is typed, so a value set here would
        // turn the expected "Enter the API key." into a login.
        app.env.unset("MOXALT_CLARIFIER_KEY");
    }

    // The name is padded on purpose, so each successful login also exercises the trimming to
    // "Mine". An empty endpoint stands for the fake's address plus "/v1/", so a test that wants an
    // address without content must pass something like " /v1/". A missing key is sent as an
    // explicit null, not left out of the arguments.
    IpcAnswer log_in(std::optional<std::string> key, std::string endpoint = "", std::string model = "small") {
        if (endpoint.empty()) endpoint = server.base_url() + "/v1/";
        OrderedJson args = {{"name", " Mine "}, {"endpoint", endpoint}, {"model", model}};
        args["apiKey"] = key ? OrderedJson(*key) : OrderedJson(nullptr);
        return call("clarifier_login", std::move(args));
    }
    std::optional<std::string> stored_key() { return store->peek(clarifier_entry()); }
    std::shared_ptr<ClarifierClient> slot() { return app.state->clarifier.get(); }

    std::shared_ptr<testing::RefusingStore> store = std::make_shared<testing::RefusingStore>();
};

TEST(ClarifierEndpoint, KeptWithoutSlashesAndAFinalV1) {
    EXPECT_EQ(clarifier_endpoint(" https://c.example/v1/ "), "https://c.example");
    EXPECT_EQ(clarifier_endpoint("https://c.example/api/v1//"), "https://c.example/api");
    EXPECT_EQ(clarifier_endpoint("https://c.example/v2"), "https://c.example/v2");
    EXPECT_EQ(clarifier_endpoint("https://c.example//v1"), "https://c.example");
    EXPECT_EQ(clarifier_endpoint(" / "), "");
}

TEST(ClarifierLogin, TriesTheServiceThenKeepsKeySettingsAndClient) {
    ClarifierApp c;
    auto answer = c.log_in(" sk-clar ");
    ASSERT_TRUE(answer.has_value()) << answer.error();
    auto requests = c.server.requests();
    // A login makes exactly one trial call, and that call already carries the trimmed key.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer sk-clar");
    // Both sides are parsed, so spacing in the sent text does not matter, but an extra or missing
    // field fails.
    EXPECT_EQ(
        Json::parse(requests[0].body),
        Json::parse(
            R"({"model":"small","state":{"request":"a timer","language":"en"},)"
            R"("questions":{"check":{"type":"noul","instructions":"Is this a request for an app?"}}})"));
    // Read back from disk, not from the state, to prove the settings were really written. The
    // endpoint is kept in its reduced form, without the "/v1/" that was typed.
    Config written = load_config_from(c.app.config_file());
    ASSERT_TRUE(written.clarifier);
    EXPECT_EQ(*written.clarifier, (ClarifierSettings{"Mine", c.server.base_url(), "small"}));
    EXPECT_EQ(c.stored_key(), "sk-clar");
    ASSERT_TRUE(c.slot());
    EXPECT_EQ(c.slot()->endpoint, c.server.base_url());
    EXPECT_EQ(c.slot()->key, "sk-clar");
    OrderedJson status = parse_json_ordered(*answer).value();
    EXPECT_EQ(status["clarifier_model"], "small");
    EXPECT_EQ(status["own_clarifier"]["endpoint"], c.server.base_url());
    // Searches the whole answer text, so the key may not reach the page under any field name.
    EXPECT_EQ(answer->find("sk-clar"), std::string::npos);
}

TEST(ClarifierLogin, FailuresKeepNothing) {
    struct Case {
        const char* what;
        Reply reply;
        std::string error;
    };
    // Every case has its own server and so its own base address. An error starting with " did not"
    // is therefore only a tail: the check puts "Could not connect: ", the base address and this
    // path in front of it. The other errors are compared whole.
    const std::string address = "/v1/systemone";
    std::vector<Case> cases = {
        {"noul as a text", Reply::json(200, R"({"answers":{"check":{"type":"noul","noul":"high"}}})"),
         " did not answer as the API expects"},
        {"no answers", Reply::json(200, R"({"model":"small"})"), " did not answer as the API expects"},
        {"refused key", Reply::json(401, R"({"detail":"bad key"})"), "Could not connect: bad key"},
        {"too slow", Reply::json(200, std::string(kAnswer)).with_delay(std::chrono::milliseconds(1500)),
         "Could not connect: no answer in time"},
    };
    // The slow case answers after 1500 ms, well past this 300 ms limit, while the other replies
    // come without delay. The limit is not tied to one app, which is why it is set again after the
    // loop.
    set_clarifier_test_limit(std::chrono::milliseconds(300));
    for (Case& c : cases) {
        // A fresh app for each case, so nothing kept by one failure can hide behind or leak into
        // the next.
        ClarifierApp app;
        app.server.on("POST", "/v1/systemone", c.reply);
        auto answer = app.log_in("sk-typed");
        ASSERT_FALSE(answer.has_value()) << c.what;
        if (c.error.starts_with(" did not"))
            EXPECT_EQ(answer.error(), "Could not connect: " + app.server.base_url() + address + c.error)
                << c.what;
        else
            EXPECT_EQ(answer.error(), c.error) << c.what;
        EXPECT_FALSE(app.stored_key()) << c.what;
        EXPECT_FALSE(app.slot()) << c.what;
        EXPECT_FALSE(app.app.state->config.get().clarifier) << c.what;
        // A failed login may not even write an unchanged settings file.
        EXPECT_FALSE(std::filesystem::exists(app.app.config_file())) << c.what;
    }
    set_clarifier_test_limit(std::chrono::seconds(10));
}

TEST(ClarifierLogin, TheFormIsCheckedFirst) {
    ClarifierApp c;
    EXPECT_EQ(c.log_in("k", c.server.base_url(), "  ").error(), "Fill in the name, address and model.");
    // This address is not blank as typed, but reduces to nothing once its slashes and "/v1" are
    // gone, so it counts as missing.
    EXPECT_EQ(c.log_in("k", " /v1/ ").error(), "Fill in the name, address and model.");
    EXPECT_EQ(c.log_in("k", "ftp://c.example").error(),
              "Enter the address as a web address, e.g. https://clarifier.example.com/v1");
    EXPECT_EQ(c.log_in("k", "https://").error(),
              "Enter the address as a web address, e.g. https://clarifier.example.com/v1");
    EXPECT_EQ(c.log_in(std::nullopt).error(), "Enter the API key.");
    // Each refusal above came before the trial call; a wrong form never sends the typed key
    // anywhere.
    EXPECT_TRUE(c.server.requests().empty());
}

TEST(ClarifierLogin, TheSavedKeyServesTheSameAddressOnly) {
    ClarifierApp c;
    ASSERT_TRUE(c.log_in("sk-first").has_value());
    // The first login used "/v1/" and this one "/v1". Both reduce to the same endpoint, so the
    // saved key is reused although the model changes.
    auto again = c.log_in(std::nullopt, c.server.base_url() + "/v1", "bigger");
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_EQ(c.server.requests().back().header("Authorization"), "Bearer sk-first");
    EXPECT_EQ(c.slot()->model, "bigger");
    // A saved key belongs to the address it was entered for. Sending it to a new one would hand it
    // to a different service, so it must be typed again.
    EXPECT_EQ(c.log_in(std::nullopt, "https://elsewhere.example").error(),
              "The address changed: enter the API key again.");
    EXPECT_EQ(c.slot()->model, "bigger");
}

TEST(ClarifierLogin, TheEnvironmentsKeyIsUsedAndNotStored) {
    ClarifierApp c;
    // A key an earlier login left behind is not taken without saved settings.
    c.store->write(clarifier_entry(), "sk-leftover");
    EXPECT_EQ(c.log_in(std::nullopt).error(), "Enter the API key.");
    c.app.env.set("MOXALT_CLARIFIER_KEY", "sk-env");
    ASSERT_TRUE(c.log_in(std::nullopt).has_value());
    EXPECT_EQ(c.server.requests().back().header("Authorization"), "Bearer sk-env");
    // The environment's key served the request, yet the old entry is neither replaced nor removed.
    EXPECT_EQ(c.stored_key(), "sk-leftover");
    EXPECT_EQ(c.store->writes, 1) << "only the test's own write";
}

TEST(ClarifierLogin, ATypedKeyThatCannotBeKeptKeepsNothing) {
    ClarifierApp c;
    c.app.env.set("MOXALT_NO_KEYCHAIN", "1");
    // The fake would accept this key, so the failure comes from storing it alone. Settings and
    // client must then stay unset too, or there would be a login without a kept key.
    EXPECT_EQ(c.log_in("sk-typed").error(),
              "Could not store the key in the OS keychain: Brelin is running without the keychain "
              "(MOXALT_NO_KEYCHAIN). Keep this key in your secret manager and start Brelin with it in the "
              "environment variable MOXALT_CLARIFIER_KEY.");
    EXPECT_FALSE(c.slot());
    EXPECT_FALSE(c.app.state->config.get().clarifier);
}

TEST(ClarifierLogin, AnUnwritableSettingsFileKeepsTheKeyAndTheSettingsInMemory) {
    ClarifierApp c;
    c.app.break_settings_folder();
    // Unlike the other failures, this error does not mean that nothing changed: key, settings in
    // memory and client are all in place, and only the file is missing the change.
    auto answer = c.log_in("sk-typed");
    ASSERT_FALSE(answer.has_value());
    EXPECT_TRUE(answer.error().starts_with("Could not save settings: ")) << answer.error();
    EXPECT_EQ(c.stored_key(), "sk-typed");
    EXPECT_TRUE(c.app.state->config.get().clarifier);
    ASSERT_TRUE(c.slot());
    EXPECT_EQ(c.slot()->key, "sk-typed");
}

TEST(ClarifierLogin, OnlyAnAdministrator) {
    ModelApp server_app({.server_library = true});
    // A signed-in user is told that the change needs an administrator, while a guest gets the
    // broader refusal of the model as a whole.
    server_app.app.sign_in(Role::User);
    for (const char* command : {"clarifier_login", "clarifier_logout"}) {
        auto answer = server_app.call(
            command, {{"name", "x"}, {"apiKey", "k"}, {"endpoint", "https://c"}, {"model", "m"}});
        EXPECT_EQ(answer.error(), "Only an administrator can change the model.") << command;
    }
    server_app.app.sign_in(Role::Guest);
    EXPECT_EQ(server_app.call("clarifier_logout").error(), "Your account has no access to the model.");
}

TEST(ClarifierLogout, EmptiesEntrySettingsAndSlotAndTheServersClarifierApplies) {
    ClarifierApp c;
    ASSERT_TRUE(c.log_in("sk-clar").has_value());
    auto server_clarifier =
        std::make_shared<ClarifierClient>("https://server.example", "sk-server", "theirs");
    c.app.state->server_clarifier.set(server_clarifier);
    // With both clarifiers set, the user's own one wins over the server's.
    EXPECT_EQ(clarifier_login_in_force(*c.app.state), c.slot());

    // If the store will not delete the key, the logout must stop before touching the settings or
    // the slot. Otherwise the key would remain with nothing in the app pointing to it.
    c.store->refuse_removes = true;
    EXPECT_EQ(c.call("clarifier_logout").error(), "the keyring refused to delete it");
    EXPECT_TRUE(c.slot());
    EXPECT_TRUE(load_config_from(c.app.config_file()).clarifier);
    c.store->refuse_removes = false;

    auto out = c.call("clarifier_logout");
    ASSERT_TRUE(out.has_value()) << out.error();
    EXPECT_FALSE(c.stored_key());
    EXPECT_FALSE(load_config_from(c.app.config_file()).clarifier);
    EXPECT_FALSE(c.slot());
    // Compared as pointers: the very client set for the server takes over once the own slot is
    // empty.
    EXPECT_EQ(clarifier_login_in_force(*c.app.state), server_clarifier);
    OrderedJson status = parse_json_ordered(*out).value();
    EXPECT_EQ(status["own_clarifier"], nullptr);
    EXPECT_EQ(status["clarifier_model"], "theirs");
}

TEST(InstallOwnClarifier, TheSetUpFillsTheSlotFromTheSettings) {
    ModelApp m;
    // Without saved settings the slot stays empty and nothing fails.
    install_own_clarifier(*m.app.state);
    EXPECT_FALSE(m.app.state->clarifier.get());
    m.app.credentials.store->write(clarifier_entry(), "sk-kept");
    m.app.state->config.with([](Config& config) {
        config.clarifier = ClarifierSettings{"Mine", "https://c.example", "small"};
    });
    // The client is put together from two places, endpoint and model from the settings and the key
    // from the credential store, without asking the service.
    install_own_clarifier(*m.app.state);
    auto slot = m.app.state->clarifier.get();
    ASSERT_TRUE(slot);
    EXPECT_EQ(slot->endpoint, "https://c.example");
    EXPECT_EQ(slot->key, "sk-kept");
    EXPECT_EQ(slot->model, "small");
}

}  // namespace
}  // namespace brelin
