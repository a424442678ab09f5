// A turn with privacy on, end to end: the request and a tool's result are written to the privacy log as the
// model received them, and the log's commands list them with the request's first line.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/agent/tests/turn_fixture.hpp"
#include "app/privacy/privacy_service.hpp"
#include "app/vault/vault.hpp"
#include "core/privacy/connection_privacy.hpp"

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

}  // namespace
}  // namespace brelin::testing
