// What the host page's ended web process leaves for the page loaded after it: the app page that hung it,
// read from the address its frame reported, and its tasks' conversations.
#include "app/state/ended_host_page.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

#include "app/state/state.hpp"

namespace brelin {
namespace {

// The address names its page only on the widget scheme and the page's own host.
TEST(EndedHostPage, TheAddressOfAnAppFrameAloneNamesItsPage) {
    const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
    const std::pair<std::string, std::optional<std::string>> rows[] = {
        {"widget://" + id + ".localhost/" + id, id},
        {"widget://" + id + ".localhost/" + id + "?v=2#top", id},
        {"WIDGET://" + id + ".LOCALHOST/x", id},
        {"widget://" + id + ".localhost", id},
        {"widget://localhost/" + id, std::nullopt},
        {"widget://.localhost/", std::nullopt},
        {"widget://a.b.localhost/", std::nullopt},
        {"widget://" + id + ".localhost.example/", std::nullopt},
        {"widget://" + id + ".example/", std::nullopt},
        {"widget://hang/", std::nullopt},
        {"http://" + id + ".localhost/", std::nullopt},
        {"app://localhost/index.html", std::nullopt},
        {"about:srcdoc", std::nullopt},
        {"widget:", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [address, page] : rows) EXPECT_EQ(app_page_of_address(address), page) << address;
}

// Kept per state, given once, and an empty page clears what an earlier end left.
TEST(EndedHostPage, TheHungPageIsGivenOnceToTheStateItWasKeptFor) {
    AppState one("token", Config{}, nullptr, nullptr), two("token", Config{}, nullptr, nullptr);
    set_hung_app_page(one, "a");
    set_hung_app_page(two, "b");
    EXPECT_EQ(take_hung_app_page(two), "b");
    EXPECT_EQ(take_hung_app_page(two), "");
    set_hung_app_page(one, "");
    EXPECT_EQ(take_hung_app_page(one), "");
}

// Each conversation is given once, by the ended page's task number; what was kept is for the page loaded
// after that end only: once the session token changes (a later end, or a state made anew) it is gone.
TEST(EndedHostPage, ConversationsAreGivenOnceToThePageLoadedAfterTheEnd) {
    AppState state("token", Config{}, nullptr, nullptr);
    Conversation first, second;
    first.requests = {"a board"};
    second.requests = {"a clock", "make it red"};
    keep_conversations(state, {{1, first}, {4, second}});
    set_hung_app_page(state, "p");
    EXPECT_FALSE(take_kept_conversation(state, 2).has_value());
    auto taken = take_kept_conversation(state, 4);
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->requests, second.requests);
    EXPECT_FALSE(take_kept_conversation(state, 4).has_value());

    state.ipc_token.renew("another");
    EXPECT_FALSE(take_kept_conversation(state, 1).has_value());
    EXPECT_EQ(take_hung_app_page(state), "");
}

}  // namespace
}  // namespace brelin
