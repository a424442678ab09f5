// `list_models` and `probe_models` against the loopback fake provider in the providers' real wire formats.
#include "app/commands/model_listing.hpp"

#include <gtest/gtest.h>

#include "app/account/model_resolution.hpp"
#include "app/tests/model_app.hpp"
#include "core/tests/loopback_port.hpp"

namespace brelin {
namespace {

using llm::testing::Reply;
using testing::ModelApp;

// Each test starts a ModelApp of its own, registers replies at the fake server, calls a command
// and then reads the recorded requests to see which key went to which address. Settings, stored
// keys, environment and requests therefore start fresh in each app. The listing tests go through
// the command dispatch, while the failure table and the last test call `model_listing_failure` and
// `probe_connection` directly, where the wording or the resolved connection matters and no reply
// is needed.
constexpr std::string_view kOpenAiList =
    R"({"object":"list","data":[{"id":"qwen3-coder","object":"model","owned_by":"me"},)"
    R"({"id":"llama3","object":"model","name":"Llama 3"},{"object":"model"},)"
    R"({"id":"embedder","capabilities":{"completion_chat":false}}]})";
// Two of the four entries drop out: the one without an id and the embedder, whose
// `completion_chat` is false. A model without a name shows its id instead, and llama3 comes before
// qwen3-coder although the reply has them the other way round.
constexpr std::string_view kExpectedList =
    R"([{"id":"llama3","name":"Llama 3"},{"id":"qwen3-coder","name":"qwen3-coder"}])";

// The key of a provider's secret is the shared service name plus the provider id as the user, so
// tests write to the same slot the commands read.
CredentialEntry entry(std::string_view user) {
    return CredentialEntry{std::string(kCredentialService), std::string(user)};
}

TEST(ListModels, ACustomLoginAtTheFakesAddressListsItsModels) {
    ModelApp m;
    // The reply sits at "/v1/models", so the address typed below as "/v1/" has to lose its last
    // slash before the path is joined.
    m.server.on("GET", "/v1/models", Reply::json(200, std::string(kOpenAiList)));
    // Asked before any login, this fails without a request, which the count of one further down
    // relies on.
    EXPECT_EQ(m.call("list_models").error(), "No provider configured. Type /model-login to choose one.");
    auto login = m.call("login", {{"provider", "custom:new"},
                                  {"name", "Fake"},
                                  {"baseUrl", m.server.base_url() + "/v1/"},
                                  {"apiKey", "sk-fake"}});
    ASSERT_TRUE(login.has_value()) << login.error();
    auto listed = m.call("list_models");
    ASSERT_TRUE(listed.has_value()) << listed.error();
    EXPECT_EQ(*listed, kExpectedList);
    auto requests = m.server.requests();
    // One request in all: the login keeps the address and key without listing the models itself.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer sk-fake");
}

TEST(ListModels, AnEmptyListAndARefusal) {
    ModelApp m;
    // The settings are changed directly rather than by a login, so only the listing is under test.
    // The local provider needs no key here.
    m.app.state->config.with([&](Config& config) {
        config.provider = "local";
        config.providers["local"].base_url = m.server.base_url() + "/v1";
    });
    m.server.on("GET", "/v1/models", Reply::json(200, R"({"object":"list","data":[]})"));
    // A provider with no models is a success with an empty array, not an error.
    EXPECT_EQ(m.call("list_models").value(), "[]");

    // The same fake now plays OpenAI, a provider that does need a key.
    m.app.state->config.with([&](Config& config) {
        config.provider = "openai";
        config.providers["openai"].base_url = m.server.base_url() + "/v1";
    });
    m.app.credentials.store->write(entry("openai"), "sk-secret-123");
    // Registered again for the same path, this reply takes the place of the empty list. Its
    // message repeats the key, as a provider's refusal may do.
    m.server.on("GET", "/v1/models",
                Reply::json(401, R"({"error":{"message":"Incorrect API key provided: sk-secret-123"}})"));
    auto refused = m.call("list_models");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "The key was refused (401): check the API key.");
    // The equality above already rules the key out; this check states the rule by itself, so it
    // still holds if the wording is changed one day.
    EXPECT_EQ(refused.error().find("sk-secret-123"), std::string::npos) << refused.error();
    // Raw argument text lets this call carry a wrong token, and it is turned away before the
    // command can reach the provider.
    EXPECT_EQ(m.app.call("list_models", R"({"token":"wrong"})").error(), "unauthorized");
}

TEST(ProbeModels, ANewCustomProviderIsListedAndNothingIsWritten) {
    ModelApp m;
    m.server.on("GET", "/v1/models", Reply::json(200, std::string(kOpenAiList)));
    // Saving the effort first puts a real settings file in place, so the comparison below is
    // between actual contents rather than two empty strings.
    ASSERT_TRUE(m.call("set_effort", {{"effort", "low"}}).has_value());
    const std::string before = m.config_text();
    auto listed = m.call("probe_models", {{"provider", "custom:new"},
                                          {"apiKey", nullptr},
                                          {"baseUrl", " " + m.server.base_url() + "/v1/// "}});
    ASSERT_TRUE(listed.has_value()) << listed.error();
    EXPECT_EQ(*listed, kExpectedList);
    EXPECT_EQ(m.config_text(), before);
    EXPECT_EQ(m.app.credentials.store->writes, 0);
    // Without a key the header is left out altogether, not sent with an empty value.
    EXPECT_FALSE(m.server.requests()[0].has_header("Authorization"));

    EXPECT_EQ(m.call("probe_models", {{"provider", "custom:new"}}).error(), "Enter the base URL first.");
    EXPECT_EQ(m.call("probe_models", {{"provider", "nope"}}).error(), "Unknown provider");
    // A key of blanks only is trimmed to nothing and counts as missing.
    EXPECT_EQ(m.call("probe_models", {{"provider", "anthropic"}, {"apiKey", "   "}}).error(),
              "Anthropic (Claude) needs an API key.");
}

TEST(ProbeModels, AStoredKeyGoesOnlyToTheAddressItWasSavedFor) {
    ModelApp m;
    // No address is configured for OpenAI yet, so this key belongs to the provider's built-in
    // address.
    m.app.credentials.store->write(entry("openai"), "sk-stored");
    m.server.on("GET", "/v1/models", Reply::json(200, std::string(kOpenAiList)));
    // Another address: the stored key stays home.
    EXPECT_EQ(
        m.call("probe_models", {{"provider", "openai"}, {"baseUrl", m.server.base_url() + "/v1"}}).error(),
        "OpenAI needs an API key.");
    // The refusal comes before any connection is made. Sending first would hand the stored key to
    // whatever address had been typed.
    EXPECT_TRUE(m.server.requests().empty());
    // A typed key goes anywhere.
    ASSERT_TRUE(
        m.call("probe_models",
               {{"provider", "openai"}, {"apiKey", " sk-typed "}, {"baseUrl", m.server.base_url() + "/v1"}})
            .has_value());
    // The typed key is trimmed and goes ahead of the stored one.
    EXPECT_EQ(m.server.requests().back().header("Authorization"), "Bearer sk-typed");
    // The configured address, typed again with a trailing "/", takes the stored key.
    m.app.state->config.with(
        [&](Config& config) { config.providers["openai"].base_url = m.server.base_url() + "/v1"; });
    // The addresses are compared after clean-up, so "/v1/" equals the configured "/v1" and the
    // stored key may go along.
    ASSERT_TRUE(m.call("probe_models", {{"provider", "openai"}, {"baseUrl", m.server.base_url() + "/v1/"}})
                    .has_value());
    EXPECT_EQ(m.server.requests().back().header("Authorization"), "Bearer sk-stored");
}

// The providers the connect card offers, from the status the page reads, with a custom one set up.
std::vector<std::string> offered_providers() {
    ModelApp m;
    m.app.state->config.with([](Config& config) {
        config.providers["custom:lab"].name = "Lab";
        config.providers["custom:lab"].base_url = "http://127.0.0.1:9/v1";
    });
    auto status = m.call("get_status");
    std::vector<std::string> ids;
    // The ASSERT macros return without a value and cannot be used in a function with a result. A
    // failed status gives an empty list instead, which the caller's size check then reports.
    EXPECT_TRUE(status.has_value()) << status.error();
    if (!status) return ids;
    const Json record = Json::parse(*status);
    for (const auto& provider : record.at("providers")) ids.push_back(provider.at("id").get<std::string>());
    return ids;
}

// Without the keychain the environment holds every provider's key: it goes along on every road to a typed
// address (the models' list before Connect, the list of the provider in use, the connection a chat request
// takes), the card says where it comes from, a typed key equal to it is taken without keeping a copy, and
// every refusal names the variable.
TEST(ProbeModels, WithoutTheKeychainEachProvidersEnvironmentKeyConnectsAtATypedAddress) {
    // The ids come from the status rather than a list written here, so the loop follows what the
    // card really offers.
    const std::vector<std::string> ids = offered_providers();
    // The fixed count keeps an empty list from passing as a loop with no rounds, and makes a
    // change in the offered providers show up here.
    ASSERT_EQ(ids.size(), 7u) << ::testing::PrintToString(ids);
    for (const std::string& id : ids) {
        SCOPED_TRACE(id);
        ModelApp m;
        const auto kind = *llm::parse_provider(id);
        const std::string variable = provider_key_variable(kind).value_or("");
        ASSERT_FALSE(variable.empty());
        // The key contains its variable's name, so a key taken from another provider's variable
        // would not match.
        const std::string key = "sk-env-" + variable;
        m.app.env.set("MOXALT_NO_KEYCHAIN", "1");
        m.app.env.set(variable, key);
        // A custom provider has an address of its own already; the typed one replaces it.
        m.app.state->config.with([](Config& config) {
            // Every round sets up this entry, but only the round for "custom:lab" uses it. Its
            // address must lose to the typed one, or the probe would miss the fake.
            config.providers["custom:lab"].name = "Lab";
            config.providers["custom:lab"].base_url = "http://127.0.0.1:9/v1";
        });
        // One body serves all the wire formats, since it carries both `display_name` and `name`.
        const std::string list = R"({"data":[{"id":"m1","display_name":"M1","name":"M1"}]})";
        // The providers add different queries to the same path; registering all three spares the
        // test from knowing which one asks how.
        for (std::string target :
             {"/v1/models", "/v1/models?limit=100", "/v1/models?supported_parameters=tools"})
            m.server.on("GET", target, Reply::json(200, list));
        // Anthropic's base address stands without "/v1" because its request path brings that part
        // along; the others carry it in the address.
        const std::string typed_address =
            m.server.base_url() + (kind == llm::ProviderKind::Anthropic ? "" : "/v1");
        auto sent_key = [&m] {
            const auto requests = m.server.requests();  // a copy: the reference below must outlive the line
            if (requests.empty()) return std::string();
            const auto& request = requests.back();
            // Anthropic's API takes the key in `x-api-key`, the others in `Authorization` behind
            // "Bearer ". That prefix is why the checks search for the key instead of comparing.
            return request.has_header("x-api-key") ? request.header("x-api-key")
                                                   : request.header("Authorization");
        };

        // The card names the variable the key comes from.
        auto status = m.call("get_status");
        ASSERT_TRUE(status.has_value()) << status.error();
        const Json record = Json::parse(*status);
        for (const auto& provider : record.at("providers")) {
            if (provider.at("id") == id) {
                EXPECT_EQ(provider.at("key_variable"), variable);
            }
        }

        // No key is typed, yet the environment's key goes to the typed address, where a key from
        // the credential store would be held back.
        auto probed = m.call("probe_models", {{"provider", id}, {"baseUrl", typed_address}});
        ASSERT_TRUE(probed.has_value()) << probed.error();
        EXPECT_NE(sent_key().find(key), std::string::npos) << sent_key();

        // A different typed key is refused rather than ignored, because the environment's key
        // would be used in its place without the user knowing.
        EXPECT_EQ(
            m.call("login", {{"provider", id}, {"apiKey", "sk-other"}, {"baseUrl", typed_address}}).error(),
            variable +
                " in the environment holds another key, and that one is used: start Brelin "
                "without it to use the key typed here.");
        // The spaces are trimmed before the comparison, so this counts as the same key and the
        // login goes through with nothing to store.
        auto login =
            m.call("login", {{"provider", id}, {"apiKey", " " + key + " "}, {"baseUrl", typed_address}});
        ASSERT_TRUE(login.has_value()) << login.error();
        EXPECT_EQ(m.app.credentials.store->writes, 0);
        auto listed = m.call("list_models");
        ASSERT_TRUE(listed.has_value()) << listed.error();
        // This time the address comes from the settings the login saved, not from the call.
        EXPECT_NE(sent_key().find(key), std::string::npos) << sent_key();
        // A chat request takes this connection: the typed address with the environment's key.
        auto chat = resolve_model(*m.app.state, false);
        ASSERT_TRUE(chat.has_value()) << chat.error();
        EXPECT_EQ(chat->base_url, typed_address);
        EXPECT_EQ(chat->api_key, key);

        // Without the variable a typed key has nowhere to go, and the refusal says where to put it.
        m.app.env.unset(variable);
        EXPECT_EQ(
            m.call("login", {{"provider", id}, {"apiKey", key}}).error(),
            "Could not store the key in the OS keychain: Brelin is running without the keychain "
            "(MOXALT_NO_KEYCHAIN). Keep this key in your secret manager and start Brelin with it in the "
            "environment variable " +
                variable + ".");
    }
}

// Connect tries the address before anything is kept; a failure says what to do about it.
TEST(ProbeModels, AnAddressWhereNothingAnswersSaysWhatToDo) {
    ModelApp m;
    // The port is picked at run time as one with no listener, so the expected text has to be built
    // from it as well.
    const std::string port = std::to_string(testing::closed_loopback_port());
    auto refused =
        m.call("probe_models", {{"provider", "local"}, {"baseUrl", "http://127.0.0.1:" + port + "/v1"}});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "Nothing answers at 127.0.0.1:" + port + ": is LM Studio or Ollama running?");
}

TEST(ModelListingFailure, EachFailureSaysWhatToDo) {
    struct Case {
        std::string_view base_url, error, text;
    };
    // Host and port are taken from the base address, with 443 filled in for https. Loopback hosts
    // get the hint about a local server, other hosts the one about address and connection. The
    // last row is the fallback, which passes the error on as it is.
    const Case cases[] = {
        {"http://127.0.0.1:1234/v1",
         "error sending request: Failed to connect to 127.0.0.1 port 1234: Couldn't connect to server",
         "Nothing answers at 127.0.0.1:1234: is LM Studio or Ollama running?"},
        {"http://localhost:11434/v1", "error sending request: Couldn't connect to server",
         "Nothing answers at localhost:11434: is LM Studio or Ollama running?"},
        {"https://lab.example/v1", "error sending request: Failed to connect to lab.example port 443",
         "Nothing answers at lab.example:443: check the address and your connection."},
        {"https://nowhere.invalid/v1", "error sending request: Could not resolve host: nowhere.invalid",
         "No server is known by the name in nowhere.invalid:443: check the address."},
        {"http://10.0.0.5:8080", "error sending request: Connection timed out after 10001 milliseconds",
         "10.0.0.5:8080 did not answer in time: check the address and your connection."},
        {"https://api.openai.com/v1", "401 Incorrect API key provided",
         "The key was refused (401): check the API key."},
        {"https://api.openai.com/v1", "403 Forbidden", "The key was refused (403): check the API key."},
        {"http://127.0.0.1:8080", "404 Not Found",
         "No model list at http://127.0.0.1:8080 (404): check the base URL (it often ends in /v1)."},
        {"https://api.openai.com/v1", "500 boom", "Could not list models: 500 boom"},
    };
    for (const Case& c : cases) EXPECT_EQ(model_listing_failure(c.base_url, c.error), c.text) << c.error;
}

TEST(ProbeConnection, LocalWithoutAnAddressAsksTheUsualLocalServer) {
    ModelApp m;
    // The fields are provider, key and address, in that order.
    auto connection = probe_connection(*m.app.state, {"local", std::nullopt, std::nullopt});
    ASSERT_TRUE(connection.has_value()) << connection.error();
    EXPECT_EQ(connection->base_url, "http://127.0.0.1:1234/v1");
    EXPECT_FALSE(connection->api_key);
    EXPECT_TRUE(connection->model.empty());
    // The connection borrows the app's shared client instead of opening one of its own.
    EXPECT_EQ(connection->client, m.app.state->http);
    // The connection is only worked out, not tried, so an example host will do. Key and address
    // are cleaned as in the command: " k " becomes "k" and both slashes go.
    auto custom = probe_connection(*m.app.state, {"custom:new", " k ", "https://lab.example//"});
    ASSERT_TRUE(custom.has_value());
    EXPECT_EQ(custom->base_url, "https://lab.example");
    EXPECT_EQ(custom->api_key, "k");
}

}  // namespace
}  // namespace brelin
