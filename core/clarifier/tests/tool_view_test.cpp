/*
 * Tests how the clarifier's scores narrow the list of offered tools. Section scores give the
 * sections that are not needed, these give the tools to drop, and each offered tool then gets a
 * word that explains its fate. The pure steps run on a small guide defined here. The last test
 * runs the whole path against a loopback fake with the real guide, and also checks the event
 * written for each call.
 */
#include "core/clarifier/tool_view.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/clarifier/clarify.hpp"
#include "core/clarifier/tests/fake_clarifier.hpp"
#include "core/llm/tests/model_test_support.hpp"

namespace brelin {
namespace {

using llm::testing::RecordingDebugSink;
using llm::testing::run_awaitable;
using nlohmann::json;
using std::chrono::milliseconds;
using testing::FakeClarifier;
using Names = std::vector<std::string>;
using Scores = std::map<std::string, double>;

// A small guide: mail and files share "open_file"; "db" names the sqlite tools.
const std::vector<prompts::ToolSection> kSections = {
    {"mail", "Mail", "", {"email_*", "open_file"}},
    {"files", "Files", "", {"file_*", "open_file"}},
    {"db-tools", "Databases", "", {"sqlite_*"}},
};

// Keeps the order of the decisions, so a comparison also checks that they follow the offered list.
std::vector<std::string> decision_words(const std::vector<ToolDecision>& decisions) {
    std::vector<std::string> words;
    for (const auto& d : decisions) words.push_back(d.name + ":" + d.decision);
    return words;
}

TEST(ToolView, UnneededSections) {
    // The threshold is 0.2 and a score equal to it counts as needed: 0.19 is out, 0.2 stays. The
    // result follows the guide's order, not the score map's, which would put "db-tools" first.
    EXPECT_EQ(unneeded_sections({{"mail", 0.19}, {"files", 0.2}, {"db-tools", 0.0}}, kSections),
              (Names{"mail", "db-tools"}));
    EXPECT_FALSE(section_is_unneeded({{"mail", 0.2}}, "mail"));
    // A section without a score is not ruled out.
    EXPECT_FALSE(section_is_unneeded({}, "mail"));
}

TEST(ToolView, DecisionsAndDroppedTools) {
    const Names offered{"email_send", "open_file", "file_read", "sqlite_query", "web_fetch", "email_read"};
    // A kept tool is never dropped here: email_read stays and reads as "used" even when "mail" is
    // ruled out.
    const Names kept{"email_read"};
    struct Case {
        std::optional<Scores> scores;
        Names dropped;
        Names words;
    };
    // "always" marks a tool that no section names, and "silent" one whose section got no score
    // although others did. In the last case both sections naming open_file are below 0.2, so it is
    // dropped, while "db-tools" at exactly 0.2 keeps sqlite_query.
    const Case cases[] = {
        // Nothing scored: every tool stays.
        {std::nullopt,
         {},
         {"email_send:unanswered", "open_file:unanswered", "file_read:unanswered", "sqlite_query:unanswered",
          "web_fetch:always", "email_read:used"}},
        // A tool named by a ruled-out and a needed section stays.
        {Scores{{"mail", 0.1}, {"files", 0.9}},
         {"email_send"},
         {"email_send:not_needed", "open_file:needed", "file_read:needed", "sqlite_query:silent",
          "web_fetch:always", "email_read:used"}},
        {Scores{{"mail", 0.1}, {"files", 0.1}, {"db-tools", 0.2}},
         {"email_send", "open_file", "file_read"},
         {"email_send:not_needed", "open_file:not_needed", "file_read:not_needed", "sqlite_query:needed",
          "web_fetch:always", "email_read:used"}},
    };
    for (const auto& c : cases) {
        // Without scores there is nothing to rule out, so both steps are skipped and nothing is
        // dropped.
        const Names unneeded = c.scores ? unneeded_sections(*c.scores, kSections) : Names{};
        const Names dropped = c.scores ? dropped_tools(offered, kept, unneeded, kSections) : Names{};
        EXPECT_EQ(dropped, c.dropped);
        EXPECT_EQ(decision_words(tool_decisions(offered, kept, c.scores, dropped, kSections)), c.words);
    }
    // A tool named by two sections takes the higher score, here 0.9 from "files" over 0.1 from
    // "mail".
    auto both = tool_decisions(Names{"open_file"}, {}, Scores{{"mail", 0.1}, {"files", 0.9}}, {}, kSections);
    EXPECT_TRUE(both[0].scored);
    EXPECT_EQ(both[0].score, 0.9);
}

TEST(ToolView, SectionEntries) {
    const Names offered{"email_send", "web_fetch"};
    // A section is listed when it names at least one offered tool, so web_fetch adds none. With no
    // answer at all the need is null, which keeps "not known" apart from false.
    EXPECT_EQ(section_entries(offered, std::nullopt, kSections),
              json::array({{{"id", "mail"}, {"title", "Mail"}, {"need", nullptr}}}));
    EXPECT_EQ(section_entries(offered, Names{"mail"}, kSections),
              json::array({{{"id", "mail"}, {"title", "Mail"}, {"need", false}}}));
    // One shared tool brings in both of its sections, each with its own need.
    EXPECT_EQ(section_entries(Names{"open_file"}, Names{"mail"}, kSections),
              json::array({{{"id", "mail"}, {"title", "Mail"}, {"need", false}},
                           {{"id", "files"}, {"title", "Files"}, {"need", true}}}));
}

TEST(ToolView, SmallHelpers) {
    EXPECT_TRUE(any_tool_matches(Names{"a", "sqlite_query"}, Names{"sqlite_*"}));
    // The star stands for what follows the prefix, and "sqlite" lacks the underscore that belongs
    // to it.
    EXPECT_FALSE(any_tool_matches(Names{"sqlite"}, Names{"sqlite_*"}));
    EXPECT_EQ(without_render_tools(Names{"render_ui", "a", "render_openui", "b"}), (Names{"a", "b"}));
    EXPECT_TRUE(not_in_list(Names{"a"}, "b"));
    EXPECT_FALSE(not_in_list(Names{"a"}, "a"));
}

// Reads the name from the real guide, so the test does not depend on which email tool comes first.
// The section needs at least one tool, since front() on an empty list is undefined.
std::string first_tool_of(std::string_view section_id) {
    for (const auto& section : prompts::tool_sections()) {
        if (section.id == section_id) return section.tools.front();
    }
    return {};
}

TEST(ClarifierToolView, AgainstTheClarifier) {
    auto debug = std::make_shared<RecordingDebugSink>();
    FakeClarifier fake;
    const std::string email_tool = first_tool_of("email");
    const Names offered{email_tool, "web_fetch"};
    auto view_with = [&](std::shared_ptr<ClarifierClient> client, const std::string& request) {
        return run_awaitable(clarifier_tool_view(testing::kPatientLimit, FakeClarifier::http(), debug,
                                                 offered, {}, request, "en", std::move(client)));
    };

    // A null client means nobody is asked: every tool stays, and an event is still written.
    auto none = view_with(nullptr, "send mail");
    EXPECT_TRUE(none.dropped.empty());
    EXPECT_EQ(decision_words(none.decisions), (Names{email_tool + ":unanswered", "web_fetch:always"}));

    auto client = fake.client();
    // The question's key is "needs_" plus the section id. 0.05 is below the threshold, so the
    // email tool is dropped.
    fake.answer(FakeClarifier::answer_json({{"needs_email", FakeClarifier::noul(0.05)}}));
    auto ruled_out = view_with(client, "a timer");
    EXPECT_EQ(ruled_out.dropped, Names{email_tool});

    // A failed call has to leave the tool list whole, so that an outage never takes tools away.
    fake.status(500, "down");
    auto failed = view_with(client, "a clock");
    EXPECT_TRUE(failed.dropped.empty());

    std::vector<json> sent;
    for (const auto& r : debug->of_kind("event:tools")) sent.push_back(json::parse(r.a));
    // One event for each of the three calls, in call order, which the indexes below rely on.
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0]["asked"], false);
    EXPECT_EQ(sent[0]["why"], "no prompt clarifier: every tool is offered");
    // Counts the tools left after dropping: 2 here, and 1 in the next event, where the email tool
    // is gone.
    EXPECT_EQ(sent[0]["offered"], 2);
    EXPECT_EQ(
        sent[1],
        (json{{"request", "a timer"},
              {"asked", true},
              {"why",
               "the prompt clarifier's view: the tools of the sections it rules out are not "
               "offered"},
              {"sections", json::array({{{"id", "email"}, {"title", "Email (email)"}, {"need", false}}})},
              {"dropped", json::array({email_tool})},
              {"kept_called", json::array()},
              {"offered", 1}}));
    EXPECT_EQ(sent[2]["why"],
              "the prompt clarifier gave no answer about the tools (see its clarifier event): every tool is "
              "offered");
}

}  // namespace
}  // namespace brelin
