// A turn with privacy on, end to end: the request and a tool's result are written to the privacy log as the
// model received them, and the log's commands list them with the request's first line; and on the loopback
// model at an address that counts as remote, the model receives the written values and known values masked
// while the page gets them back as the person wrote them.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/agent/tests/turn_fixture.hpp"
#include "app/agent/tests/wire_fixture.hpp"
#include "app/privacy/privacy_service.hpp"
#include "app/state/privacy_vault.hpp"
#include "app/vault/vault.hpp"
#include "core/privacy/connection_privacy.hpp"
#include "core/privacy/privacy_store.hpp"
#include "core/privacy/tests/written_values.hpp"

namespace brelin::testing {
namespace {

// Some database connection has privacy on.
class PrivacyOn final : public ConnectorPrivacy {
  public:
    bool connector_privacy_on(std::string_view) override { return true; }
};

// A model reached over the network, so that privacy applies to its calls.
Config remote_model_config() {
    Config config = local_model_config();
    config.providers["local"].base_url = "https://models.example/v1";
    return config;
}

TEST(PrivacyTurn, TheRequestAndAToolResultReachThePrivacyLog) {
    TurnApp turns(remote_model_config());
    turns.app.env.unset("MOXALT_VAULT_KEY");
    open_vault(*turns.app.state);
    install_privacy(*turns.app.state, std::make_shared<PrivacyOn>());

    turns.model->push(ScriptedCall::tools({{"call_1", "vfile_list", Json::object()}}));
    turns.model->push(ScriptedCall::answer("Here it is."));
    Answer sent = turns.call("send_message", send_args(1, "a chart of this month's sales\nwith bars"));
    ASSERT_TRUE(sent.ok()) << sent.error();
    ASSERT_TRUE(turns.wait_turn_end(1));

    Answer listed = turns.call("privacy_log");
    ASSERT_TRUE(listed.ok()) << listed.error();
    const Json log = Json::parse(*listed.answer);
    EXPECT_EQ(log["keep_days"], 30);
    ASSERT_EQ(log["entries"].size(), 2u) << log.dump();
    const Json& tool = log["entries"][0];
    const Json& request = log["entries"][1];
    EXPECT_EQ(tool["kind"], "tool");
    EXPECT_EQ(tool["source"], "vfile_list");
    EXPECT_EQ(tool["task"], 1);
    EXPECT_EQ(tool["prompt"], "a chart of this month's sales");
    EXPECT_EQ(request["kind"], "request");
    EXPECT_EQ(request["prompt"], "a chart of this month's sales");
    EXPECT_EQ(request["model"], "local/llama3");

    Answer shown = turns.call("privacy_log_entry", OrderedJson{{"id", request["id"]}, {"reveal", false}});
    ASSERT_TRUE(shown.ok()) << shown.error();
    EXPECT_NE(Json::parse(*shown.answer)["parts"][0]["text"].get<std::string>().find("with bars"),
              std::string::npos);
}

// The text of the last message of a Chat Completions request: a string, or the texts of its parts.
std::string last_message_text(const std::string& body) {
    const Json request = parse_json(body).value();
    const Json& content = request["messages"].back()["content"];
    if (content.is_string()) return content.get<std::string>();
    std::string text;
    for (const Json& part : content)
        if (part.contains("text")) text += part["text"].get<std::string>();
    return text;
}

TEST(PrivacyTurn, WrittenAndKnownValuesReachARemoteModelMaskedAndComeBackReal) {
    WireApp wire(TestApp::Options{}, std::chrono::seconds(30), "127.0.0.2");
    AppState& state = *wire.turns->app.state;
    wire.turns->app.env.unset("MOXALT_VAULT_KEY");
    open_vault(state);
    install_privacy(state, std::make_shared<PrivacyOn>());
    ASSERT_TRUE(state.services.privacy->model_privacy_applies(wire.server.base_url()));

    // Values a database result tokenised earlier.
    for (const KnownSpelling& row : known_spellings())
        ASSERT_TRUE(with_privacy_store(state.privacy, state.vault, [&](PlaceholderStore& store) {
                        return mint_placeholder(store, PrivacyCategory::name, Json(row.known));
                    }).has_value());

    // The model answers with exactly what it was sent.
    wire.server.on("POST", "/chat/completions", [](const llm::testing::Recorded& request) {
        return llm::testing::Reply::sse(answer_stream(last_message_text(request.body)));
    });
    std::string text;
    for (const WrittenValue& row : written_values()) text += row.text + "\n";
    for (const KnownSpelling& row : known_spellings()) text += "Dear " + row.written + ", hello\n";
    ASSERT_TRUE(wire.turns->call("send_message", send_args(1, text)).ok());
    ASSERT_TRUE(wire.turns->wait_turn_end(1));

    ASSERT_FALSE(wire.server.requests().empty());
    const std::string sent = last_message_text(wire.server.requests().back().body);
    for (const WrittenValue& row : written_values()) {
        for (const std::string& masked : row.masked)
            EXPECT_EQ(sent.find(masked), std::string::npos) << masked << " reached the model";
        for (const std::string& kept : row.kept) EXPECT_NE(sent.find(kept), std::string::npos) << kept;
    }
    for (const KnownSpelling& row : known_spellings())
        EXPECT_EQ(sent.find("Dear " + row.written + ","), std::string::npos)
            << row.written << " reached the model";

    const std::vector<PageEvent> done = wire.turns->desktop->named("agent://done");
    ASSERT_EQ(done.size(), 1u);
    const std::string shown = done[0].payload["text"];
    for (const WrittenValue& row : written_values())
        EXPECT_NE(shown.find(row.text), std::string::npos) << row.text << " did not come back real";
    // Each spelling comes back as this request wrote it, also where one request holds several of one value.
    for (const KnownSpelling& row : known_spellings())
        EXPECT_NE(shown.find("Dear " + row.written + ", hello"), std::string::npos) << row.written;
    // The whole answer reads as typed (the turn trims its last line break).
    EXPECT_EQ(shown + "\n", text);
}

}  // namespace
}  // namespace brelin::testing
