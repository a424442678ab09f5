// Real values in task events and app pages, over a real privacy store: a known token at any depth becomes
// its value while "id" keeps it, an event without placeholders never opens (or makes) the privacy file, a
// store that will not open leaves the event as it came, and the page's values script cannot end its element.
#include "core/privacy/page_reveal.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/privacy/placeholders.hpp"
#include "core/privacy/privacy_store.hpp"
#include "core/privacy/tests/fake_vault.hpp"
#include "core/tests/temp_env.hpp"

namespace brelin {
namespace {

class PageReveal : public ::testing::Test {
  protected:
    std::string mint(PrivacyCategory category, const Json& value) {
        auto held = privacy.lock();
        set_privacy_db_path(held, path());
        auto store = open_privacy_store(held, vault);
        EXPECT_TRUE(store) << store.error();
        std::string token = mint_placeholder(**store, category, value);
        save_after_use(**store);
        return token;
    }
    std::filesystem::path path() const { return dir.path() / "privacy.sqlite"; }

    testing::TempDir dir;
    testing::FakeVault vault;
    SharedPrivacy privacy;
};

TEST_F(PageReveal, EventsGetTheRealValuesButIdsKeepTheirTokens) {
    const std::string ana = mint(PrivacyCategory::name, Json("Ana Silva"));
    const std::string age = mint(PrivacyCategory::value, Json(42));
    OrderedJson payload = OrderedJson::parse(R"({"id":")" + ana + R"(","a":{"b":{"c":["Hi )" + ana +
                                             R"("]},"id":")" + ana + R"("},"n":1,"age":")" + age +
                                             R"(","other":"[name-ffffffff]"})");
    restore_event_placeholders(privacy, path(), vault, payload);
    EXPECT_EQ(payload["a"]["b"]["c"][0], "Hi Ana Silva");
    EXPECT_EQ(payload["id"], ana);
    EXPECT_EQ(payload["a"]["id"], ana);
    EXPECT_EQ(payload["age"], "42");
    EXPECT_EQ(payload["n"], 1);
    EXPECT_EQ(payload["other"], "[name-ffffffff]");
    // Keys keep their order.
    EXPECT_EQ(payload.begin().key(), "id");
}

TEST_F(PageReveal, NoPlaceholderNoPrivacyFile) {
    OrderedJson payload = {{"text", "[withheld] and [x]"}};
    restore_event_placeholders(privacy, path(), vault, payload);
    EXPECT_EQ(payload, (OrderedJson{{"text", "[withheld] and [x]"}}));
    // A token-shaped text does not make the file either: it is never created here.
    OrderedJson tokened = {{"text", "[name-0a1b2c3d]"}};
    restore_event_placeholders(privacy, path(), vault, tokened);
    EXPECT_EQ(tokened["text"], "[name-0a1b2c3d]");
    EXPECT_FALSE(std::filesystem::exists(path()));
}

TEST_F(PageReveal, AStoreThatWillNotOpenLeavesTheEvent) {
    const std::string ana = mint(PrivacyCategory::name, Json("Ana Silva"));
    privacy.lock()->store.reset();
    vault.locked = true;
    OrderedJson payload = {{"text", "Hi " + ana}};
    restore_event_placeholders(privacy, path(), vault, payload);
    EXPECT_EQ(payload["text"], "Hi " + ana);
}

TEST_F(PageReveal, ThePagesValuesScript) {
    EXPECT_EQ(reveal_values_script(privacy, path(), vault, "<p>[name-0a1b2c3d]</p>"), std::nullopt);
    const std::string b = mint(PrivacyCategory::name, Json("</script><!--<script>\u2028"));
    const std::string a = mint(PrivacyCategory::email, Json("ana@example.org"));
    EXPECT_EQ(reveal_values_script(privacy, path(), vault, "<p>nothing</p>"), std::nullopt);
    EXPECT_EQ(reveal_values_script(privacy, path(), vault, "<p>[name-ffffffff]</p>"), std::nullopt);
    const auto script =
        reveal_values_script(privacy, path(), vault, "<p>" + b + " " + a + " " + b + " [name-ffffffff]</p>");
    ASSERT_TRUE(script);
    // Keys in ascending order ("[email-" before "[name-"), one entry per token, nothing that closes the element.
    EXPECT_EQ(*script, R"(<script>window.__vqReveal={")" + a + R"(":"ana@example.org",")" + b +
                           R"(":"\u003c/script>\u003c!--\u003cscript>\u2028"};</script>)");
}

}  // namespace
}  // namespace brelin
