// Privacy in the program: a turn on the loopback fake provider (real OpenAI-compatible wire format) with the
// decision forced on sends placeholders and shows the page the real values; the connectors' placeholder
// session turns a placeholder back into its value.
#include "app/privacy/privacy_service.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/agent/model_calls.hpp"
#include "app/agent/tests/turn_fixture.hpp"
#include "app/state/privacy_vault.hpp"
#include "app/vault/vault.hpp"
#include "core/connectors/sql_guard.hpp"
#include "core/http/client.hpp"
#include "core/llm/tests/fake_provider.hpp"
#include "core/privacy/privacy_log_reading.hpp"
#include "core/privacy/privacy_store.hpp"

namespace brelin::testing {
namespace {

using llm::testing::FakeProvider;
using llm::testing::Reply;

// The program's privacy, with the decision forced on: the fake provider is local, so it would not apply.
class ForcedPrivacy final : public PrivacyService {
  public:
    // Wraps the service given to it and keeps no state of its own: apart from the forced answer
    // each call goes straight to `real_`, so masking, revealing and logging are the real code
    // under test.
    explicit ForcedPrivacy(std::shared_ptr<PrivacyService> real) : real_(std::move(real)) {}
    bool model_privacy_applies(std::string_view) override { return true; }
    std::expected<std::string, std::string> scrub_text(std::string_view text) override {
        return real_->scrub_text(text);
    }
    std::expected<void, std::string> open_placeholders() override { return real_->open_placeholders(); }
    std::string reveal_in_text(std::string_view text) override { return real_->reveal_in_text(text); }
    std::expected<void, std::string> save_placeholders() override { return real_->save_placeholders(); }
    // `held` belongs to the caller and carries the start of an unfinished token from one piece to
    // the next, so it is handed on by reference, and `reveal_stream_end` gets the same string.
    std::string reveal_stream_piece(std::string& held, std::string_view piece) override {
        return real_->reveal_stream_piece(held, piece);
    }
    std::string reveal_stream_end(std::string& held) override { return real_->reveal_stream_end(held); }
    void log_model_call(std::uint64_t task, std::string_view kind, std::string_view source,
                        std::string_view model, std::string_view sent) override {
        real_->log_model_call(task, kind, source, model, sent);
    }

  private:
    std::shared_ptr<PrivacyService> real_;
};

// One server-sent event of a streamed answer: the JSON after "data: ", closed by the blank line
// that ends an event. `finish` defaults to JSON null, as in the chunks before the last; the
// closing chunk passes "stop".
std::string chat_chunk(Json delta, Json finish = nullptr) {
    Json choice = {{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", std::move(finish)}};
    Json chunk = {{"id", "chatcmpl-brelin"},
                  {"object", "chat.completion.chunk"},
                  {"created", 1741569952},
                  {"model", "llama3"},
                  {"choices", Json::array({std::move(choice)})}};
    return "data: " + chunk.dump() + "\n\n";
}

// An app whose model provider is the fake server, with a vault and privacy in place. `server` is
// declared before `turns`, so it exists when the constructor body asks for its address and is
// still there while the app shuts down.
struct PrivateTurnApp {
    PrivateTurnApp() {
        Config config = local_model_config();
        config.providers["local"].base_url = server.base_url();
        turns = std::make_unique<TurnApp>(config);
        AppState& state = *turns->app.state;
        state.services.model_calls = provider_model_calls();
        state.http = *http::Client::open(http::shared_client_options(&turns->runtime->io()));
        // Unset before `open_vault`, so that the result does not depend on a key in the
        // environment the tests run in.
        turns->app.env.unset("MOXALT_VAULT_KEY");
        open_vault(state);
        install_privacy(state, nullptr);
        // Must follow `install_privacy`, which fills the same slot. The hooks it installed for the
        // connectors stay; only the service for model calls is replaced, by a wrapper around a
        // second one over the same state.
        state.services.privacy = std::make_shared<ForcedPrivacy>(make_privacy_service(state, nullptr));
    }
    ~PrivateTurnApp() { turns.reset(); }

    // Makes a placeholder straight in the state's privacy store, so a test knows the token before
    // the turn uses it. `.value()` throws when the store gives no result, which fails the test at
    // once.
    std::string mint(PrivacyCategory category, const std::string& value) {
        AppState& state = *turns->app.state;
        return with_privacy_store(
                   state.privacy, state.vault,
                   [&](PlaceholderStore& store) { return mint_placeholder(store, category, Json(value)); })
            .value();
    }

    FakeProvider server;
    std::unique_ptr<TurnApp> turns;
};

TEST(PrivacyService, ATurnSendsPlaceholdersAndThePageSeesTheRealValues) {
    PrivateTurnApp app;
    const std::string ana = app.mint(PrivacyCategory::name, "Ana Silva");
    // The answer names her by her token, cut inside it.
    const std::string answer = "I wrote to " + ana + ", see you.";
    // Three characters into the token: '[' is at index 11, so the cut is at 14 and the first piece
    // ends in "[na". The rest of the token comes with the next chunk.
    const std::size_t cut = answer.find('[') + 3;
    app.server.on("POST", "/chat/completions",
                  Reply::sse(chat_chunk({{"role", "assistant"}, {"content", ""}}) +
                             chat_chunk({{"content", answer.substr(0, cut)}}) +
                             chat_chunk({{"content", answer.substr(cut)}}) +
                             chat_chunk(Json::object(), "stop") + "data: [DONE]\n\n"));
    // The name is written in capitals although "Ana Silva" was minted, so the token has to be
    // found without regard to letter case. The address was never minted and gets its placeholder
    // during the turn.
    ASSERT_TRUE(
        app.turns->call("send_message", send_args(1, "Please write to ANA SILVA at ana@example.org")).ok());
    ASSERT_TRUE(app.turns->wait_turn_end(1));

    // Stops here when the count is wrong, since the next line reads the first request.
    ASSERT_EQ(app.server.requests().size(), 1u);
    const std::string body = app.server.requests().at(0).body;
    EXPECT_EQ(body.find("ANA SILVA"), std::string::npos);
    EXPECT_EQ(body.find("ana@example.org"), std::string::npos);
    // The name's token is known in full from `mint`; of the address's token only the category
    // prefix can be foretold.
    EXPECT_NE(body.find("Please write to " + ana + " at [email-"), std::string::npos);

    std::string streamed;
    for (const PageEvent& delta : app.turns->desktop->named("agent://delta")) {
        const std::string text = delta.payload["text"];
        // Checked on each delta, not just on the joined text: the first chunk's "[na" has to be
        // held back until the token is complete, or the page would show half a placeholder for a
        // moment.
        EXPECT_EQ(text.find('['), std::string::npos) << text;
        streamed += text;
    }
    // Her name comes back as the request wrote it, in her stored value's token.
    EXPECT_EQ(streamed, "I wrote to ANA SILVA, see you.");
    auto done = app.turns->desktop->named("agent://done");
    ASSERT_EQ(done.size(), 1u);
    // The closing event carries the whole answer again, and it must be revealed just as the pieces
    // were.
    EXPECT_EQ(done[0].payload["text"], "I wrote to ANA SILVA, see you.");

    // The request went into the privacy log as the model received it.
    AppState& state = *app.turns->app.state;
    auto listing = with_privacy_store(state.privacy, state.vault,
                                      [](PlaceholderStore& store) { return list_privacy_log(store); });
    // Two results are nested: the outer one tells whether the store could be used, the inner one
    // whether the log could be read.
    ASSERT_TRUE(listing && *listing);
    ASSERT_EQ((*listing)->entries.size(), 1u);
    const PrivacyLogEntry& entry = (*listing)->entries[0];
    EXPECT_EQ(entry.kind, "request");
    EXPECT_EQ(entry.task, 1);
    EXPECT_TRUE(entry.model.starts_with("local/")) << entry.model;
    // Counted per category: one name and one address were replaced in this request.
    EXPECT_EQ(entry.counts.at("name"), 1);
    EXPECT_EQ(entry.counts.at("email"), 1);
    // Rebuilds the expected text by cutting the address's token out of the request body, from
    // "[email-" through its closing bracket, which the + 1 includes. The logged prompt is the
    // user's message alone, not the JSON around it.
    EXPECT_EQ(entry.prompt, "Please write to " + ana + " at " +
                                body.substr(body.find("[email-"),
                                            body.find(']', body.find("[email-")) - body.find("[email-") + 1));
}

TEST(PrivacyService, TheConnectorsSessionGivesAPlaceholdersValue) {
    PrivateTurnApp app;
    const std::string token = app.mint(PrivacyCategory::email, "ana@example.org");
    std::shared_ptr<ConnectorPrivacyHooks> hooks = app.turns->app.state->services.connector_privacy;
    ASSERT_TRUE(hooks);
    // The setting is trimmed but compared with letter case: " private " turns privacy on,
    // "Private" does not.
    EXPECT_TRUE(hooks->connection_privacy_on({{"privacy", " private "}}));
    EXPECT_FALSE(hooks->connection_privacy_on({{"privacy", "Private"}}));
    EXPECT_TRUE(hooks->connection_prompt_note({{"privacy", "pseudonymize"}}).has_value());

    auto session = hooks->begin_placeholders(privacy_db_path());
    // The parameters are a whole token, a token inside longer text, and a well-formed token that
    // was never minted. The last one alone makes the guard refuse all the arguments, and the
    // message names it.
    auto guarded = guard_sql_arguments(*session, Json{{"sql", "SELECT * FROM t WHERE e = ?"},
                                                      {"params", {token, "to " + token, "[name-0123abcd]"}}});
    ASSERT_FALSE(guarded.has_value());
    EXPECT_EQ(guarded.error(),
              "`[name-0123abcd]` is not a placeholder this device made; use one from a query result.");
    guarded = guard_sql_arguments(*session, Json{{"sql", "SELECT 1"}, {"params", {token, "to " + token}}});
    ASSERT_TRUE(guarded.has_value()) << guarded.error();
    // The first star takes the successful result, the second the rewritten arguments inside it.
    // The token within "to ..." is replaced in place and the words around it stay.
    EXPECT_EQ((**guarded)["params"], (Json{"ana@example.org", "to ana@example.org"}));
}

TEST(PrivacyService, MasksADatabaseResultAndAsksForTheSchemaOncePerConnection) {
    PrivateTurnApp app;
    // The unforced service serves here, because the settings are passed to each call and no
    // decision about a model is involved.
    std::shared_ptr<PrivacyService> privacy = make_privacy_service(*app.turns->app.state, nullptr);
    PrivacySettings settings;
    settings.mode = PrivacyMode::pseudonymize;
    const Json query = {{"sql", "SELECT name FROM customers"}};
    // A query needs the schema before its result can be masked; the schema tool's own call does
    // not ask for one.
    EXPECT_TRUE(privacy->needs_schema("sqlite", "sqlite_query", query, settings));
    EXPECT_FALSE(privacy->needs_schema("sqlite", "sqlite_schema", query, settings));
    const Json schema = Json::parse(R"({"tables": [{"name": "customers", "columns": [{"name": "name"}]}]})");
    auto masked = privacy->mask_query_result("sqlite", "sqlite_query", query, settings, schema,
                                             Json::parse(R"({"columns": ["name"], "rows": [{"name": "Ana"}],
                                                             "origins": [null]})"));
    ASSERT_TRUE(masked.has_value()) << masked.error();
    const std::string token = (*masked)["rows"][0]["name"];
    EXPECT_TRUE(token.starts_with("[name-")) << token;
    EXPECT_FALSE(masked->contains("origins"));
    // The schema handed to `mask_query_result` was remembered, so the same question now gets the
    // opposite answer.
    EXPECT_FALSE(privacy->needs_schema("sqlite", "sqlite_query", query, settings));
    // The token made while masking a database result is known to the text side too, so an answer
    // quoting it can be shown with the real name.
    EXPECT_EQ(privacy->reveal_in_text("Hi " + token), "Hi Ana");
    // Off: only "origins" goes.
    settings.mode = PrivacyMode::off;
    EXPECT_FALSE(privacy->needs_schema("sqlite", "sqlite_query", query, settings));
    // Comparing with a plain Json is true only for a result that holds a value, so an error fails
    // this check as well.
    EXPECT_EQ(privacy->mask_query_result("sqlite", "sqlite_query", query, settings, std::nullopt,
                                         Json{{"rows", Json::array()}, {"origins", Json::array()}}),
              (Json{{"rows", Json::array()}}));
}

}  // namespace
}  // namespace brelin::testing
