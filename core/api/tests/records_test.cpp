// The records that cross to and from a Brelin server: the Store's, an app's windows and the server's own,
// read by the shared rules with the exact error texts, and the writers' key order.
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "core/api/record_reader.hpp"
#include "core/api/server_records.hpp"
#include "core/api/store_records.hpp"
#include "core/api/window_records.hpp"
#include "store/turn_record.hpp"

namespace brelin::api {
namespace {

// The reader's error for a text, or "" when it reads.
using Check = std::function<std::string(std::string_view)>;

// Wraps a reader of any record type as a Check, so that one table can hold readers whose results
// differ. The record itself is thrown away and only the error text is kept.
template <typename Reader>
Check errors_of(Reader reader) {
    // The reader is captured by value because the returned function outlives this call. Success is
    // reported as an empty string, which is why an empty error in the table means that the text
    // must read.
    return [reader](std::string_view text) -> std::string {
        auto read = read_from_text(text, reader);
        return read ? std::string() : read.error();
    };
}

// The members are kept without braces so that tests can add more before closing the object. The id
// must stay first and take exactly seven characters with its comma, because the cases with another
// id cut it off with substr(7).
constexpr std::string_view kSummary =
    R"("id":7,"title":"Timer","prompt":"a timer","use_count":3,"created_at":100,"last_used_at":200)";

// Adds only the braces; the caller supplies the commas between members.
std::string object(std::string_view members) {
    return "{" + std::string(members) + "}";
}

// A VFile travels as an array, so position decides the meaning of a value. These are the first 15
// of its 16 values, with no brackets, and each test adds the last one, or too many, itself.
const std::string kVFileValues =
    R"(7,"a.png",null,"image/png","image",12,"abc","",[],"upload",null,null,1,2,null)";

// One row of the table: a reader, the text it is given and the outcome. The label is printed when
// the comparison fails, since the texts alone would be hard to tell apart.
struct Case {
    const char* what;
    Check reader;
    std::string text;
    std::string error;  // "" when the record reads
};

// Error texts are compared in full, so rewording one in the readers breaks a row here. The rows
// also fix which error wins when a text has several: an id of the wrong type is reported ahead of
// the missing title.
TEST(WireRecords, ReadOrFailWithTheirExactTexts) {
    // The same text reads as a summary and fails as a ranked app, which needs a score besides.
    const std::string summary = object(kSummary);
    // Null and absence are separate cases: language may be null, but public may not, although
    // leaving it out is fine. Unknown keys are skipped and repeated ones refused. Integers are
    // strict: 1.0 is no i64, and 9223372036854775808 is one past the largest. A tree is a whole
    // number from 0 up or a split; 2.0, -1 and an unknown direction share one general error. Leaf
    // 2 reads although extra is empty, so the reader does not check leaves against the windows.
    const Case cases[] = {
        // The Store's records.
        {"summary", errors_of(app_summary_from_json), summary, ""},
        {"public null", errors_of(app_summary_from_json), object(std::string(kSummary) + R"(,"public":null)"),
         "invalid type: null, expected a boolean"},
        {"language null", errors_of(app_summary_from_json),
         object(std::string(kSummary) + R"(,"language":null)"), ""},
        {"id twice", errors_of(app_summary_from_json), object(std::string(kSummary) + R"(,"id":8)"),
         "duplicate field `id`"},
        {"no title", errors_of(app_summary_from_json), R"({"id":7,"prompt":"x"})", "missing field `title`"},
        {"keys in any order, extra keys", errors_of(app_summary_from_json),
         R"({"last_used_at":200,"extra":{"deep":[1,{"x":null}]},"created_at":100,"use_count":3,"prompt":"p",)"
         R"("title":"T","id":7})",
         ""},
        {"id past i64", errors_of(app_summary_from_json),
         object(std::string(R"("id":9223372036854775808,)") + std::string(kSummary).substr(7)),
         "invalid value: integer `9223372036854775808`, expected i64"},
        {"id 1.0", errors_of(app_summary_from_json),
         object(std::string(R"("id":1.0,)") + std::string(kSummary).substr(7)),
         "invalid type: floating point `1.0`, expected i64"},
        {"a wrong type before a missing key", errors_of(app_summary_from_json), R"({"id":"7"})",
         "invalid type: string \"7\", expected i64"},
        {"version without current", errors_of(version_summary_from_json),
         R"({"id":1,"version":1,"kind":"created","request":"r","title":"t","html_bytes":1,"lines_added":0,)"
         R"("lines_removed":0,"provider":"","model":"","created_at":5})",
         "missing field `current`"},
        {"version without restored_from", errors_of(version_summary_from_json),
         R"({"id":1,"version":1,"kind":"created","request":"r","title":"t","html_bytes":1,"lines_added":0,)"
         R"("lines_removed":0,"provider":"","model":"","created_at":5,"current":true})",
         ""},
        {"page count -1", errors_of(apps_page_from_json), R"({"apps":[],"total":-1,"all":0})",
         "invalid value: integer `-1`, expected usize"},
        {"page count 1.0", errors_of(apps_page_from_json), R"({"apps":[],"total":1.0,"all":0})",
         "invalid type: floating point `1.0`, expected usize"},
        {"page with a bad app", errors_of(apps_page_from_json), R"({"apps":[{"id":1}],"total":1,"all":1})",
         "missing field `title`"},
        {"thread without costs", errors_of(prompt_thread_from_json), R"({"text":"t","follow_ups":[]})", ""},
        {"line tag ++", errors_of(line_from_json), R"({"tag":"++","text":"x"})",
         "invalid value: string \"++\", expected a character"},
        {"line tag +", errors_of(line_from_json), R"({"tag":"+","text":"x","new":3})", ""},
        {"setting of two", errors_of(connector_state_from_json), R"({"id":"mail","values":[["host","x"]]})",
         "invalid length 2, expected a tuple of size 3"},
        {"setting of four", errors_of(connector_state_from_json),
         R"({"id":"mail","values":[["host","x",false,1]]})",
         "invalid length 4, expected fewer elements in array"},
        {"ranked without score", errors_of(ranked_from_json), summary, "missing field `score`"},
        {"vfile of 16", errors_of(vfile_from_json), "[" + kVFileValues + ",0]", ""},
        {"vfile of 15", errors_of(vfile_from_json), "[" + kVFileValues + "]",
         "invalid length 15, expected struct VFile with 16 elements"},
        {"vfile of 17", errors_of(vfile_from_json), "[" + kVFileValues + ",0,0]",
         "invalid length 17, expected fewer elements in array"},
        {"folder as a string", errors_of(folder_from_json), R"("x")",
         "invalid type: string \"x\", expected struct Folder"},
        // An app's windows.
        {"windows without tree", errors_of(windows_from_json), R"({"extra":[],"columns":4})", ""},
        {"windows without columns", errors_of(windows_from_json), R"({"extra":[],"tree":0})",
         "missing field `columns`"},
        {"window without shell", errors_of(window_from_json), R"({"title":"t","html":"h"})",
         "missing field `shell`"},
        {"window shell null", errors_of(window_from_json), R"({"title":"t","html":"h","shell":null})",
         "invalid type: null, expected a boolean"},
        {"tree 2", errors_of(windows_from_json), R"({"extra":[],"columns":4,"tree":2})", ""},
        {"tree 2.0", errors_of(windows_from_json), R"({"extra":[],"columns":4,"tree":2.0})",
         "data did not match any variant of untagged enum Node"},
        {"tree -1", errors_of(windows_from_json), R"({"extra":[],"columns":4,"tree":-1})",
         "data did not match any variant of untagged enum Node"},
        {"split below", errors_of(node_from_json), R"({"split":"below","sizes":[50,50],"children":[0,1]})",
         "data did not match any variant of untagged enum Node"},
        {"split down", errors_of(node_from_json), R"({"split":"down","sizes":[50,50],"children":[0,1]})", ""},
        {"split sizes with fractions", errors_of(node_from_json),
         R"({"split":"down","sizes":[50.5,49.5],"children":[0,1]})",
         "data did not match any variant of untagged enum Node"},
        {"cached app with an owner", errors_of(cached_app_from_json),
         R"({"id":7,"title":"t","html":"<p>","windows":{"extra":[],"columns":4},"owner":"u2"})", ""},
        {"cached app id as text", errors_of(cached_app_from_json),
         R"({"id":"7","title":"t","html":"<p>","windows":{"extra":[],"columns":4}})",
         "invalid type: string \"7\", expected i64"},
        // The server's own records.
        {"poll pending with more", errors_of(sign_in_poll_from_json), R"({"status":"pending","token":5})",
         ""},
        {"poll ok without user", errors_of(sign_in_poll_from_json), R"({"status":"ok","token":"t"})",
         "missing field `user`"},
        {"poll of another status", errors_of(sign_in_poll_from_json), R"({"status":"done"})",
         "unknown variant `done`, expected one of `pending`, `ok`, `error`"},
        {"poll without status", errors_of(sign_in_poll_from_json), R"({"token":"t"})",
         "missing field `status`"},
        {"rpc error without message", errors_of(rpc_answer_from_json), R"({"error":{"kind":"no_rows"}})",
         "missing field `message`"},
        {"rpc ok and error", errors_of(rpc_answer_from_json),
         R"({"ok":1,"error":{"kind":"k","message":"m"}})",
         "invalid length 2, expected map containing 1 entry"},
        {"rpc of another name", errors_of(rpc_answer_from_json), R"({"fine":1})",
         "unknown variant `fine`, expected `ok` or `error`"},
        {"rpc as a bare string", errors_of(rpc_answer_from_json), R"("ok")",
         "invalid type: string \"ok\", expected enum RpcAnswer"},
        {"release without latest", errors_of(release_from_json), R"({"url":"u"})", "missing field `latest`"},
        {"login base_url null", errors_of(model_login_from_json),
         R"({"provider":"anthropic","name":"n","base_url":null})", "invalid type: null, expected a string"},
    };
    // EXPECT rather than ASSERT lets the remaining rows run after a failure, so one run shows each
    // row that is off.
    for (const auto& c : cases) EXPECT_EQ(c.reader(c.text), c.error) << c.what;
}

// The table above shows only that a text reads; this test looks at the values that absent members
// end up with.
TEST(WireRecords, DefaultsAndAbsentValues) {
    auto app = read_from_text(object(kSummary), app_summary_from_json);
    ASSERT_TRUE(app);
    // Flags missing from the text become false, while the members on the next line become empty
    // optionals, so no language given differs from an empty one.
    EXPECT_FALSE(app->public_ || app->downloaded || app->completed);
    EXPECT_FALSE(app->language || app->category || app->design_system);

    // The score sits beside the summary's members in one flat object, and the whole number 3 is
    // accepted for a float field. The title check shows that the summary part is filled from the
    // same object.
    auto ranked = read_from_text(object(std::string(kSummary) + R"(,"score":3)"), ranked_from_json);
    ASSERT_TRUE(ranked) << ranked.error();
    EXPECT_EQ(ranked->score, 3.0f);
    EXPECT_EQ(ranked->title, "Timer");

    auto thread = read_from_text(R"({"text":"t","follow_ups":["u"]})", prompt_thread_from_json);
    ASSERT_TRUE(thread);
    EXPECT_TRUE(thread->costs.empty());

    // The added 4 is the sixteenth value and lands in open_count, while the second value gives the
    // name. A null in the array leaves folder_id empty.
    auto file = read_from_text("[" + kVFileValues + ",4]", vfile_from_json);
    ASSERT_TRUE(file) << file.error();
    EXPECT_EQ(file->name, "a.png");
    EXPECT_FALSE(file->folder_id);
    EXPECT_EQ(file->open_count, 4);

    // Without a tree the layout falls back to a single leaf, number 0, instead of a split.
    auto windows = read_from_text(R"({"extra":[],"columns":4})", windows_from_json);
    ASSERT_TRUE(windows);
    EXPECT_FALSE(windows->tree.is_split);
    EXPECT_EQ(windows->tree.leaf, 0u);
}

// Reading is lenient and writing is complete: an empty object gives a usable query, and the writer
// then puts out each of the six keys, with null for the limit that was never set.
TEST(WireRecords, AppsQueryFromThePageIsWrittenBackWithEveryKey) {
    auto query = read_from_text("{}", apps_query_from_json);
    ASSERT_TRUE(query);
    EXPECT_FALSE(query->limit);
    EXPECT_EQ(query->offset, 0);
    // Joining the four strings checks them at once, as the result is empty only if each of them
    // is.
    EXPECT_EQ(query->q + query->category + query->kind + query->sort, "");
    EXPECT_EQ(to_json_text(apps_query_to_json(*query)),
              R"({"limit":null,"offset":0,"q":"","category":"","kind":"","sort":""})");
}

// The text has no spaces and its keys are in the writer's order, so plain string equality works as
// the check. The second child is itself a split, which takes both reader and writer through their
// nested case.
TEST(WireRecords, ASplitIsWrittenBackByteForByte) {
    const std::string text =
        R"({"split":"down","sizes":[60,40],"children":[0,{"split":"right","sizes":[50,50],"children":[1,2]}]})";
    auto node = read_from_text(text, node_from_json);
    ASSERT_TRUE(node) << node.error();
    EXPECT_EQ(to_json_text(node_to_json(*node)), text);

    Windows windows;
    windows.extra = {Window{"Notes", "<p>n</p>", false}, Window{"Chart", "<p>c</p>", true}};
    windows.columns = 3;
    // The node is moved out and must not be used afterwards; the expected output below is built
    // from the original text instead.
    windows.tree = std::move(*node);
    // The tree is written as the last key, so the expected text can be put together from the
    // windows, the columns and the split text already proven above.
    const std::string written = to_json_text(windows_to_json(windows));
    EXPECT_EQ(written, R"({"extra":[{"title":"Notes","html":"<p>n</p>","shell":false},)"
                       R"({"title":"Chart","html":"<p>c</p>","shell":true}],"columns":3,"tree":)" +
                           text + "}");
    // Reading the output back closes the circle: the result must count as the same screen as the
    // value that was written.
    auto again = read_from_text(written, windows_from_json);
    ASSERT_TRUE(again);
    EXPECT_TRUE(same_screen(*again, windows));
}

// Values that were never set are written as null, as prompt_id shows, so the number of keys does
// not depend on what a turn contains.
TEST(WireRecords, TurnRecordHasItsTwentySevenKeysInOrder) {
    TurnRecord turn;
    turn.provider = "anthropic";
    turn.tools_called = std::vector<std::string>{"show_app"};
    auto json = turn_record_json(turn);
    std::vector<std::string> keys;
    // The keys are collected before any lookup by name, because operator[] on a JSON object that
    // is not const adds a missing key and would spoil the count. Having tool_requests last shows
    // that insertion order is kept: sorted by name, tools_called would come after it.
    for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys.size(), 27u);
    EXPECT_EQ(keys.front(), "prompt_id");
    EXPECT_EQ(keys.back(), "tool_requests");
    EXPECT_TRUE(json["prompt_id"].is_null());
    EXPECT_EQ(to_json_text(json["usage"]), R"({"input":0,"output":0,"cache_read":0,"cache_write":0})");
    EXPECT_EQ(json["tools_called"][0], "show_app");
}

// A server that sends only its name, version and protocol must still be readable. Ratings and chat
// then count as on, mail and public pages as off.
TEST(ServerRecords, HealthDefaults) {
    auto health =
        read_from_text(R"({"name":"moxalt-server","version":"1.0","protocol":2})", health_from_json);
    ASSERT_TRUE(health);
    EXPECT_TRUE(health->auth.empty());
    EXPECT_TRUE(health->ratings && health->chat);
    EXPECT_FALSE(health->mail || health->public_pages);
    // The limit used when the server names none is 3 x 1024 x 1024 = 3145728.
    EXPECT_EQ(health->max_upload, 3145728u);
    EXPECT_FALSE(health->release || health->gun_relay || health->gun_arbiter);
    EXPECT_EQ(health->releases, Releases{});

    // Within releases a null counts as absent, so ios stays empty. The desktop entry has only
    // latest, and its other three strings are left empty.
    health = read_from_text(
        R"({"name":"n","version":"1","protocol":2,"releases":{"desktop":{"latest":"0.9.4"},"ios":null}})",
        health_from_json);
    ASSERT_TRUE(health);
    // This has to be an ASSERT, since the next line dereferences the optional.
    ASSERT_TRUE(health->releases.desktop);
    EXPECT_EQ(*health->releases.desktop, (Release{"0.9.4", "", "", ""}));
    EXPECT_FALSE(health->releases.ios);
}

// These records are read for their values, with attention to what a missing or unknown member
// turns into.
TEST(ServerRecords, RolesLoginsTermsAndAnswers) {
    struct RoleCase {
        std::string role_member;
        Role role;
    };
    // A missing role and an unknown one go opposite ways: no role member gives Administrator,
    // while the unknown "x" gives Guest. Neither makes the read fail, so a change to either
    // default silently changes what a user counts as.
    for (const auto& c :
         {RoleCase{R"(,"role":"Guest")", Role::Guest}, RoleCase{R"(,"role":"x")", Role::Guest},
          RoleCase{"", Role::Administrator}, RoleCase{R"(,"role":"power-user")", Role::PowerUser}}) {
        auto user =
            read_from_text(R"({"id":"u","email":"e","name":"n")" + c.role_member + "}", auth_user_from_json);
        ASSERT_TRUE(user) << c.role_member;
        EXPECT_EQ(user->role, c.role) << c.role_member;
    }

    // Only provider and name are given; three members stay unset and the last one becomes 0. An
    // absent base_url is therefore fine, although an explicit null is refused in the table above.
    auto login = read_from_text(R"({"provider":"openai","name":"Brelin"})", model_login_from_json);
    ASSERT_TRUE(login);
    EXPECT_EQ(*login, (ModelLogin{"openai", "Brelin", std::nullopt, std::nullopt, std::nullopt, 0}));

    // Without the other members the user counts as not having agreed, and accepted stays empty.
    auto terms = read_from_text(R"({"current":"3"})", terms_state_from_json);
    ASSERT_TRUE(terms);
    EXPECT_FALSE(terms->accepted);
    EXPECT_FALSE(terms->agreed);

    // An ok that holds null is still a success: the answer takes the first alternative, with a
    // JSON null as its value. Code that looked only for null could not tell this from having no
    // result.
    auto ok = read_from_text(R"({"ok":null})", rpc_answer_from_json);
    ASSERT_TRUE(ok);
    // The index is asserted first because std::get throws when the variant holds another
    // alternative.
    ASSERT_EQ(ok->index(), 0u);
    EXPECT_TRUE(std::get<0>(*ok).is_null());
    auto refused =
        read_from_text(R"({"error":{"kind":"no_rows","message":"no rows"}})", rpc_answer_from_json);
    ASSERT_TRUE(refused);
    EXPECT_EQ(std::get<WireError>(*refused), (WireError{"no_rows", "no rows"}));

    // The status decides which alternative the poll holds: ok gives a Session, error gives
    // SignInFailed. The user here has no role, which does not stop the session from being read.
    auto poll = read_from_text(R"({"status":"ok","token":"t","user":{"id":"u","email":"e","name":"n"}})",
                               sign_in_poll_from_json);
    ASSERT_TRUE(poll);
    EXPECT_EQ(std::get<Session>(*poll).token, "t");
    poll = read_from_text(R"({"status":"error","message":"The code expired."})", sign_in_poll_from_json);
    ASSERT_TRUE(poll);
    EXPECT_EQ(std::get<SignInFailed>(*poll).message, "The code expired.");
}

}  // namespace
}  // namespace brelin::api
