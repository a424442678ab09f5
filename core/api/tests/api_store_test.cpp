// The library on a server against a loopback fake: every operation's request and the conversion of a sample
// answer, the failure texts and kinds, the logged operations' lines, stored files, export and merge.
#include "core/api/api_store.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/file.hpp"
#include "base/sealed.hpp"
#include "core/api/tests/fake_server.hpp"
#include "store/turn_record.hpp"

namespace brelin::api {
namespace {

using testing::FakeApiServer;
using testing::Recorded;
using testing::Reply;

// One app summary as a bare object. Tests put it in brackets, once or twice, to form the lists
// that list_apps, app_briefs and apps_by_ids answer.
constexpr std::string_view kSummary =
    R"({"id":7,"title":"Timer","prompt":"a timer","use_count":3,"created_at":100,"last_used_at":200})";
// The id 5 and the name a.png are what the file lookups and the upload test expect to read back.
constexpr std::string_view kVFile =
    R"({"id":5,"name":"a.png","folder_id":null,"mime":"image/png","kind":"image","size":12,"sha256":"abc",)"
    R"("description":"","tags":["x"],"source":"upload","source_path":null,"original_modified_at":null,)"
    R"("created_at":1,"updated_at":2,"last_opened_at":null,"open_count":0})";
constexpr std::string_view kVFolder =
    R"({"id":3,"parent_id":null,"name":"Docs","created_at":1,"updated_at":2})";

// Members are initialised in the order they are declared and destroyed in reverse. The server must
// therefore come first: the token is issued by it, and the client and store that talk to it are
// gone before it stops.
struct Fixture {
    FakeApiServer server;
    std::string token = server.issue_token();
    // Shared with the store, so a test can look here at the session state that a store call has
    // changed.
    std::shared_ptr<ApiClient> client;
    std::unique_ptr<ApiStore> store;

    // Uses EXPECT because a fatal assertion cannot stand in a constructor. Connecting makes a
    // health request, which calls() does not list.
    Fixture() {
        auto made = connect_api_server(server.base_url(), token);
        EXPECT_TRUE(made) << (made ? "" : made.error());
        if (made) client = *made;
        store = std::make_unique<ApiStore>(client);
    }
    // Every RPC of `op` answers `body` (status 200).
    void answer(const std::string& op, std::string body, int status = 200) {
        // Registering the same operation again replaces its earlier answer, which lets a test
        // change the server's behaviour between two calls.
        server.on_signed_in("POST", "/v1/rpc/" + op, Reply::json(status, std::move(body)));
    }
    // Wraps a value in the success envelope, so ok("count_apps", "42") makes the server send
    // {"ok":42}. The value is raw JSON, and a string must bring its own quotes.
    void ok(const std::string& op, std::string_view value) {
        answer(op, "{\"ok\":" + std::string(value) + "}");
    }
    // Needs at least one earlier store call, since back() on an empty list is undefined.
    Recorded last() const { return server.calls().back(); }
};

// Turns a result into text so that operations of different types fit one table. The error is
// handled first, and void comes before the other types because it has no value to dereference.
// With if constexpr, the branches that do not fit T are not compiled for it.
template <typename T>
std::string shown(const StoreResult<T>& r) {
    if (!r) return "error: " + r.error().text();
    if constexpr (std::is_same_v<T, void>) {
        return "done";
    } else if constexpr (std::is_same_v<T, bool>) {
        return *r ? "true" : "false";
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
        // The type must match exactly. A method that returned another integer type would fall
        // through to "ok" and its number would no longer be compared.
        return std::to_string(*r);
    } else if constexpr (std::is_same_v<T, std::optional<std::int64_t>>) {
        return *r ? std::to_string(**r) : "none";
    } else if constexpr (std::is_same_v<T, std::optional<bool>>) {
        // Keeps a missing flag apart from a false one: edit_app shows "none" for null and would
        // show "false" for false.
        return *r ? (**r ? "true" : "false") : "none";
    } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
        return *r ? **r : "none";
    } else {
        // Types without a branch of their own show only that the call succeeded, so rows that care
        // about the content read it in their own lambda.
        return "ok";
    }
}

std::string size_of(std::size_t n) {
    return "size " + std::to_string(n);
}

// One operation: what it posts to which wire name, a sample answer, and what the caller then sees.
struct OpCase {
    // The wire name can differ from the method name: app() posts to app_source and
    // meta_get_checked() to meta_get.
    std::string wire;
    // Calls the store and reduces the outcome to text, which is compared with `seen`.
    std::function<std::string(ApiStore&)> run;
    std::string body;  // the exact request body
    // Only the value inside the envelope; the loop passes it through Fixture::ok().
    std::string answer;
    std::string seen;
};

TEST(ApiStore, EveryOperationPostsItsArgumentsAndReadsItsAnswer) {
    const std::string s(kSummary), f(kVFile), d(kVFolder);
    // Built with the converter from the store's own code, so the set_windows row checks where the
    // value goes in the request and not how it is encoded.
    const std::string windows_text = to_json_text(windows_to_json(Windows{}));
    // Arguments travel as one JSON array in the order of the method's parameters, and an operation
    // without arguments posts null, not an empty array. Several operations have two rows, one for
    // a value and one for null or an empty list.
    const std::vector<OpCase> cases = {
        {"meta_get", [](ApiStore& st) { return st.meta_get("k").value_or("none"); }, R"(["k"])", R"("v")",
         "v"},
        {"meta_get", [](ApiStore& st) { return st.meta_get("k").value_or("none"); }, R"(["k"])", "null",
         "none"},
        {"meta_get",
         [](ApiStore& st) {
             // The checked read has two levels: the outer result tells whether the call worked,
             // the inner optional whether the key has a value. Null is therefore a success here.
             auto v = st.meta_get_checked("k");
             return v ? v->value_or("none") : v.error().text();
         },
         R"(["k"])", "null", "none"},
        {"meta_set",
         [](ApiStore& st) {
             // Methods that return nothing always show "done", so rows like this one rest on the
             // request checks in the loop.
             st.meta_set("k", "v");
             return std::string("done");
         },
         R"(["k","v"])", "null", "done"},
        {"meta_set", [](ApiStore& st) { return shown(st.meta_set_checked("k", "")); }, R"(["k",""])", "null",
         "done"},
        {"meta_delete",
         [](ApiStore& st) {
             st.meta_delete("k");
             return std::string("done");
         },
         R"(["k"])", "null", "done"},
        {"folders",
         [](ApiStore& st) {
             // The plain list methods return a vector and no error, and "?" marks any answer of
             // the wrong size.
             auto v = st.folders();
             return v.size() == 1 ? v[0].path : "?";
         },
         "null", R"([{"name":"Docs","path":"/home/d"}])", "/home/d"},
        {"add_folder", [](ApiStore& st) { return shown(st.add_folder("Docs", "/d")); }, R"(["Docs","/d"])",
         "null", "done"},
        {"remove_folder", [](ApiStore& st) { return shown(st.remove_folder("Docs")); }, R"(["Docs"])", "null",
         "done"},
        {"allowed_hosts", [](ApiStore& st) { return size_of(st.allowed_hosts().size()); }, "null",
         R"(["a","b"])", "size 2"},
        {"allow_host",
         [](ApiStore& st) {
             st.allow_host("a.org");
             return std::string("done");
         },
         R"(["a.org"])", "null", "done"},
        {"remove_host",
         [](ApiStore& st) {
             st.remove_host("a.org");
             return std::string("done");
         },
         R"(["a.org"])", "null", "done"},
        {"vfile_get",
         [](ApiStore& st) {
             auto v = st.vfile_get(5);
             return v ? v->name : "none";
         },
         "[5]", f, "a.png"},
        {"vfile_get",
         [](ApiStore& st) {
             auto v = st.vfile_get(5);
             return v ? v->name : "none";
         },
         "[5]", "null", "none"},
        {"vfile_list",
         [](ApiStore& st) {
             auto v = st.vfile_list("q", "image/", "t", 20);
             return v ? size_of(v->size()) : v.error().text();
         },
         R"(["q","image/","t",20])", "[" + f + "]", "size 1"},
        {"vfile_update",
         [](ApiStore& st) {
             return shown(st.vfile_update(5, "b.png", "d", {"x", "y"}));
         },
         R"([5,"b.png","d",["x","y"]])", "true", "true"},
        {"vfile_opened",
         [](ApiStore& st) {
             st.vfile_opened(5);
             return std::string("done");
         },
         "[5]", "null", "done"},
        {"vfile_delete", [](ApiStore& st) { return shown(st.vfile_delete(5)); }, "[5]", "false", "false"},
        {"vfile_folder",
         [](ApiStore& st) {
             // An absent folder is still an argument and goes out as [null], which differs from
             // the bare null of an operation without arguments.
             auto v = st.vfile_folder(std::nullopt);
             return v ? size_of(v->size()) : "?";
         },
         "[null]", "[]", "size 0"},
        {"vfile_move", [](ApiStore& st) { return shown(st.vfile_move(5, 3)); }, "[5,3]", "true", "true"},
        {"vfolders",
         [](ApiStore& st) {
             auto v = st.vfolders();
             return v && v->size() == 1 ? (*v)[0].name : "?";
         },
         "null", "[" + d + "]", "Docs"},
        {"vfolder_create",
         [](ApiStore& st) {
             // The answer is a pair of the folder record and a flag, and the flag becomes
             // `created`.
             auto v = st.vfolder_create(std::nullopt, "Docs");
             return v ? v->record.name + (v->created ? " new" : " old") : v.error().text();
         },
         R"([null,"Docs"])", "[" + d + ",true]", "Docs new"},
        {"vfolder_rename", [](ApiStore& st) { return shown(st.vfolder_rename(3, "D")); }, R"([3,"D"])",
         "true", "true"},
        {"vfolder_move", [](ApiStore& st) { return shown(st.vfolder_move(3, std::nullopt)); }, "[3,null]",
         "true", "true"},
        {"vfolder_delete", [](ApiStore& st) { return shown(st.vfolder_delete(3)); }, "[3]", "true", "true"},
        {"connector_values",
         [](ApiStore& st) {
             // Each value arrives as a triple of name, value and secret flag. The secret text
             // comes back exactly as the server sent it.
             auto v = st.connector_values("mail");
             return v.size() == 1 && v[0].secret ? v[0].value : "?";
         },
         R"(["mail"])", R"([["pass","sealed",true]])", "sealed"},
        {"set_connector_values",
         [](ApiStore& st) {
             return shown(st.set_connector_values("mail", {{"host", "h", false}}));
         },
         R"(["mail",[["host","h",false]]])", "null", "done"},
        {"connector_enabled",
         [](ApiStore& st) {
             // Null gives an empty optional and false, in the next row, gives one that holds
             // false. A caller that tests only the optional would take a switched-off connector
             // for a switched-on one.
             auto v = st.connector_enabled("mail");
             return v ? (*v ? "on" : "off") : "none";
         },
         R"(["mail"])", "null", "none"},
        {"connector_enabled",
         [](ApiStore& st) {
             auto v = st.connector_enabled("mail");
             return v ? (*v ? "on" : "off") : "none";
         },
         R"(["mail"])", "false", "off"},
        {"set_connector_enabled",
         [](ApiStore& st) {
             st.set_connector_enabled("mail", true);
             return std::string("done");
         },
         R"(["mail",true])", "null", "done"},
        {"delete_all_connectors",
         [](ApiStore& st) {
             st.delete_all_connectors();
             return std::string("done");
         },
         "null", "null", "done"},
        {"delete_connector",
         [](ApiStore& st) {
             st.delete_connector("mail");
             return std::string("done");
         },
         R"(["mail"])", "null", "done"},
        {"plugin_approval", [](ApiStore& st) { return st.plugin_approval("p").value_or("none"); }, R"(["p"])",
         R"("h1")", "h1"},
        {"set_plugin_approval",
         [](ApiStore& st) {
             st.set_plugin_approval("p", "h");
             return std::string("done");
         },
         R"(["p","h"])", "null", "done"},
        {"connector_states",
         [](ApiStore& st) {
             auto v = st.connector_states();
             return v && v->size() == 1 ? (*v)[0].id : "?";
         },
         "null", R"([{"id":"mail","enabled":true,"values":[["host","h",false]],"approval":null}])", "mail"},
        {"secret_rows",
         [](ApiStore& st) {
             auto v = st.secret_rows();
             return v && v->size() == 1 ? (*v)[0].value : "?";
         },
         "null", R"([["mail","pass","s1"]])", "s1"},
        {"apply_reseal",
         [](ApiStore& st) {
             // Two lists go out in one request: rows of four texts, with the old sealed value
             // before the new one, and then pairs of setting and value.
             return shown(st.apply_reseal({{"mail", "pass", "s1", "s2"}}, {{"vault", "v2"}}));
         },
         R"([[["mail","pass","s1","s2"]],[["vault","v2"]]])", "null", "done"},
        {"log_prompt", [](ApiStore& st) { return shown(st.log_prompt("make a timer")); },
         R"(["make a timer"])", "41", "41"},
        {"link_prompt", [](ApiStore& st) { return shown(st.link_prompt(41, 7, false)); }, "[41,7,false]",
         "null", "done"},
        {"insert_app",
         [](ApiStore& st) { return shown(st.insert_app("p", "T", "<p>", "anthropic", "m", "en")); },
         R"(["p","T","<p>","anthropic","m","en"])", "7", "7"},
        {"set_prompt", [](ApiStore& st) { return shown(st.set_prompt(7, "p", "T")); }, R"([7,"p","T"])",
         "null", "done"},
        {"set_app_title", [](ApiStore& st) { return shown(st.set_app_title(7, "T")); }, R"([7,"T"])", "true",
         "true"},
        {"set_app_completed", [](ApiStore& st) { return shown(st.set_app_completed(7, true)); }, "[7,true]",
         "true", "true"},
        {"app_completed", [](ApiStore& st) { return shown(st.app_completed(7)); }, "[7]", "false", "false"},
        {"update_app", [](ApiStore& st) { return shown(st.update_app(7, "r", "<p>", "pr", "m")); },
         R"([7,"r","<p>","pr","m"])", "null", "done"},
        {"edit_app", [](ApiStore& st) { return shown(st.edit_app(7, "r", "<p>", std::nullopt)); },
         R"([7,"r","<p>",null])", "null", "none"},
        {"edit_app", [](ApiStore& st) { return shown(st.edit_app(7, "r", "<p>", std::string("T"))); },
         R"([7,"r","<p>","T"])", "true", "true"},
        {"app_infos",
         [](ApiStore& st) {
             // Three outcomes are kept apart: one entry shows its number of versions, another
             // count shows "?", and a failed call shows its error text.
             auto v = st.app_infos("q", 5);
             return v && v->size() == 1 ? std::to_string((*v)[0].versions) : v ? "?" : v.error().text();
         },
         R"(["q",5])",
         R"([{"id":7,"title":"T","prompt":"p","html_bytes":3,"use_count":1,"created_at":1,"updated_at":2,"last_used_at":3,"versions":4}])",
         "4"},
        {"app_source",
         [](ApiStore& st) {
             // The answer is a tuple of four, title, prompt, page and version, read by position.
             // The absent version is posted as null.
             auto v = st.app(7, std::nullopt);
             return v ? v->html + "@" + std::to_string(v->version) : v.error().text();
         },
         "[7,null]", R"(["T","p","<p>",3])", "<p>@3"},
        {"app_source",
         [](ApiStore& st) {
             // For a single record, null means NoRows. The row uses debug() because that form
             // names the kind of error.
             auto v = st.app(7, 2);
             return v ? "found" : v.error().debug();
         },
         "[7,2]", "null", "NoRows"},
        {"version_row",
         [](ApiStore& st) {
             // Null would be an empty optional here and no error, unlike app() above.
             auto v = st.version_row(7, 2);
             return v ? std::to_string(*v) : "none";
         },
         "[7,2]", "19", "19"},
        {"versions",
         [](ApiStore& st) {
             auto v = st.versions(7);
             return v ? v->title : v.error().debug();
         },
         "[7]", R"({"app_id":7,"title":"T","prompt":"p","versions":[]})", "T"},
        {"versions",
         [](ApiStore& st) {
             auto v = st.versions(7);
             return v ? v->title : v.error().debug();
         },
         "[7]", "null", "NoRows"},
        {"version_diff",
         [](ApiStore& st) {
             // A null diff is a successful call without a diff, so the optional inside the result
             // is tested and NoRows does not appear.
             auto v = st.version_diff(7, 19);
             return v ? (*v ? "diff" : "none") : v.error().text();
         },
         "[7,19]", "null", "none"},
        {"restore_version", [](ApiStore& st) { return shown(st.restore_version(7, 19)); }, "[7,19]", "4",
         "4"},
        {"step_version", [](ApiStore& st) { return shown(st.step_version(7, -1)); }, "[7,-1]", "null",
         "none"},
        {"touch", [](ApiStore& st) { return shown(st.touch(7)); }, "[7]", "null", "done"},
        {"get",
         [](ApiStore& st) {
             auto v = st.get(7);
             return v ? v->html : v.error().debug();
         },
         "[7]", R"({"id":7,"title":"T","html":"<p>","windows":{"extra":[],"columns":4}})", "<p>"},
        {"get",
         [](ApiStore& st) {
             auto v = st.get(7);
             return v ? v->html : v.error().debug();
         },
         "[7]", "null", "NoRows"},
        {"rank",
         [](ApiStore& st) {
             // The threshold 0.25 and the score 0.5 are exact in binary, so no stray digits from
             // float conversion enter the text. std::to_string writes six decimals, hence
             // 0.500000.
             auto v = st.rank("timer", 0.25f, 3);
             return v && v->size() == 1 ? std::to_string((*v)[0].score) : "?";
         },
         R"(["timer",0.25,3])",
         R"([{"id":7,"title":"T","prompt":"p","use_count":1,"created_at":1,"last_used_at":2,"score":0.5}])",
         "0.500000"},
        {"rank",
         [](ApiStore& st) {
             // JSON has no form for NaN, so the threshold is posted as null, and the request still
             // goes out.
             auto v = st.rank("timer", std::numeric_limits<float>::quiet_NaN(), 3);
             return v ? size_of(v->size()) : "?";
         },
         R"(["timer",null,3])", "[]", "size 0"},
        {"recent_prompts",
         [](ApiStore& st) {
             auto v = st.recent_prompts(10);
             return v ? size_of(v->size()) : "?";
         },
         "[10]", R"(["a","b"])", "size 2"},
        {"prompt_threads",
         [](ApiStore& st) {
             auto v = st.prompt_threads(10);
             return v && v->size() == 1 ? (*v)[0].text : "?";
         },
         "[10]", R"([{"text":"t","follow_ups":["u"],"costs":{}}])", "t"},
        {"set_prompt_root", [](ApiStore& st) { return shown(st.set_prompt_root(41, std::nullopt)); },
         "[41,null]", "null", "done"},
        {"delete_prompt", [](ApiStore& st) { return shown(st.delete_prompt("t", true)); }, R"(["t",true])",
         "3", "3"},
        {"find_by_html", [](ApiStore& st) { return shown(st.find_by_html("<p>")); }, R"(["<p>"])", "7", "7"},
        {"meta",
         [](ApiStore& st) {
             // Title and prompt come as a pair without field names, so swapping them on either
             // side would show in the joined text.
             auto v = st.meta(7);
             return v ? v->title + "/" + v->prompt : v.error().debug();
         },
         "[7]", R"(["T","p"])", "T/p"},
        {"meta",
         [](ApiStore& st) {
             auto v = st.meta(7);
             return v ? v->title : v.error().debug();
         },
         "[7]", "null", "NoRows"},
        {"list_apps",
         [](ApiStore& st) {
             // The same summary appears twice and both entries are kept: the store does not merge
             // entries with equal ids.
             auto v = st.list_apps();
             return v ? size_of(v->size()) : v.error().text();
         },
         "null", "[" + s + "," + s + "]", "size 2"},
        {"list_apps",
         [](ApiStore& st) {
             auto v = st.list_apps();
             return v ? size_of(v->size()) : v.error().text();
         },
         "null", "[]", "size 0"},
        {"set_app_public", [](ApiStore& st) { return shown(st.set_app_public(7, true)); }, "[7,true]", "true",
         "true"},
        {"app_public", [](ApiStore& st) { return shown(st.app_public(7)); }, "[7]", "true", "true"},
        {"categories",
         [](ApiStore& st) {
             auto v = st.categories();
             return v ? size_of(v->size()) : "?";
         },
         "null", R"(["games"])", "size 1"},
        {"set_app_category", [](ApiStore& st) { return shown(st.set_app_category(7, "games")); },
         R"([7,"games"])", "true", "true"},
        {"set_app_design_system",
         [](ApiStore& st) { return shown(st.set_app_design_system(7, std::nullopt)); }, "[7,null]", "true",
         "true"},
        {"set_app_citations", [](ApiStore& st) { return shown(st.set_app_citations(7, "[]")); },
         R"([7,"[]"])", "true", "true"},
        {"app_citations", [](ApiStore& st) { return shown(st.app_citations(7)); }, "[7]", "null", "none"},
        {"set_app_anon_readable", [](ApiStore& st) { return shown(st.set_app_anon_readable(7, false)); },
         "[7,false]", "true", "true"},
        {"app_anon_readable", [](ApiStore& st) { return shown(st.app_anon_readable(7)); }, "[7]", "false",
         "false"},
        {"set_app_prompts_public", [](ApiStore& st) { return shown(st.set_app_prompts_public(7, true)); },
         "[7,true]", "true", "true"},
        {"app_prompts_public", [](ApiStore& st) { return shown(st.app_prompts_public(7)); }, "[7]", "true",
         "true"},
        {"set_app_description", [](ApiStore& st) { return shown(st.set_app_description(7, "d")); },
         R"([7,"d"])", "true", "true"},
        {"app_description", [](ApiStore& st) { return shown(st.app_description(7)); }, "[7]", R"("d")", "d"},
        {"set_app_thumb", [](ApiStore& st) { return shown(st.set_app_thumb(7, std::string("data:x"))); },
         R"([7,"data:x"])", "true", "true"},
        {"app_thumb", [](ApiStore& st) { return shown(st.app_thumb(7)); }, "[7]", R"("data:x")", "data:x"},
        {"app_thumbs",
         [](ApiStore& st) {
             auto v = st.app_thumbs();
             return v && v->size() == 1 ? (*v)[0].data : "?";
         },
         "null", R"([[7,"data:x"]])", "data:x"},
        {"app_thumb_revs",
         [](ApiStore& st) {
             auto v = st.app_thumb_revs();
             return v && v->size() == 1 ? (*v)[0].rev : "?";
         },
         "null", R"([[7,"r1"]])", "r1"},
        {"app_briefs",
         [](ApiStore& st) {
             auto v = st.app_briefs(4);
             return v ? size_of(v->size()) : "?";
         },
         "[4]", "[" + s + "]", "size 1"},
        {"apps_page",
         [](ApiStore& st) {
             // A default query still posts all its fields, with null for no limit. `total` is 0
             // and `all` is 9, so reading the wrong one of the two would be noticed.
             auto v = st.apps_page(AppsQuery{});
             return v ? std::to_string(v->all) : v.error().text();
         },
         R"([{"limit":null,"offset":0,"q":"","category":"","kind":"","sort":""}])",
         R"({"apps":[],"next":null,"total":0,"all":9})", "9"},
        {"app_revs",
         [](ApiStore& st) {
             auto v = st.app_revs();
             return v && v->size() == 1 ? (*v)[0].rev : "?";
         },
         "null", R"([[7,"x"]])", "x"},
        {"apps_by_ids",
         [](ApiStore& st) {
             // The outer brackets are the argument list and the inner ones the empty list of ids.
             // An empty list is still sent to the server.
             auto v = st.apps_by_ids({});
             return v ? size_of(v->size()) : "?";
         },
         "[[]]", "[]", "size 0"},
        {"apps_by_ids",
         [](ApiStore& st) {
             // Two ids are asked for and one app comes back. A shorter answer is no error, so
             // callers must match the apps by id and not by position.
             auto v = st.apps_by_ids({7, 8});
             return v ? size_of(v->size()) : "?";
         },
         "[[7,8]]", "[" + s + "]", "size 1"},
        {"vfile_page",
         [](ApiStore& st) {
             auto v = st.vfile_page(VFileQuery{});
             return v ? std::to_string(v->total) : v.error().text();
         },
         R"([{"folder":null,"q":"","sort":"","desc":false,"limit":null,"offset":0}])",
         R"({"files":[],"next":null,"total":0})", "0"},
        {"vfile_page",
         [](ApiStore& st) {
             // The braces fill the query in the order its fields are declared: folder, search
             // text, sort, descending, limit, offset. Every value differs from the default, so a
             // field left out of the request would show.
             return std::to_string(st.vfile_page(VFileQuery{3, "q", "size", true, 50, 100})->total);
         },
         R"([{"folder":3,"q":"q","sort":"size","desc":true,"limit":50,"offset":100}])",
         "{\"files\":[" + f + "],\"next\":null,\"total\":1}", "1"},
        {"set_windows", [](ApiStore& st) { return shown(st.set_windows(7, Windows{})); },
         "[7," + windows_text + "]", "null", "done"},
        {"delete_current",
         [](ApiStore& st) {
             // Two levels again: the call must succeed and the optional inside it must hold the
             // deleted entry before its title can be read.
             auto v = st.delete_current(7);
             return v && *v ? (*v)->title : "?";
         },
         "[7]", R"({"app_id":7,"version_id":19,"title":"T","promoted":null})", "T"},
        {"restore_deleted", [](ApiStore& st) { return shown(st.restore_deleted(7, std::nullopt)); },
         "[7,null]", R"("T")", "T"},
        {"deleted_items",
         [](ApiStore& st) {
             auto v = st.deleted_items();
             return v ? size_of(v->size()) : v.error().text();
         },
         "null",
         R"([{"app_id":7,"version_id":null,"version":null,"title":"T","prompt":"p","deleted_at":5,"versions":2}])",
         "size 1"},
        {"purge", [](ApiStore& st) { return shown(st.purge(7, std::nullopt)); }, "[7,null]", "true", "true"},
        {"purge_all", [](ApiStore& st) { return shown(st.purge_all()); }, "null", "12", "12"},
        {"delete_app", [](ApiStore& st) { return shown(st.delete_app(7)); }, "[7]", "true", "true"},
        {"count_apps", [](ApiStore& st) { return shown(st.count_apps()); }, "null", "42", "42"},
        {"clear_apps", [](ApiStore& st) { return shown(st.clear_apps()); }, "null", "null", "done"},
        {"stats",
         [](ApiStore& st) {
             // The statistics are passed through as JSON, so the text that comes out equals the
             // answer that went in.
             auto v = st.stats();
             return v ? to_json_text(*v) : "?";
         },
         "null", R"({"turns":3})", R"({"turns":3})"},
    };
    // One server and one client serve the whole table. That works because each row installs its
    // own answer right before it runs, even when the operation name repeats.
    Fixture fx;
    for (const OpCase& c : cases) {
        // Wire name and request body together tell most rows apart, since the name alone can occur
        // several times.
        SCOPED_TRACE(c.wire + " " + c.body);
        fx.ok(c.wire, c.answer);
        const std::size_t before = fx.server.calls().size();
        EXPECT_EQ(c.run(*fx.store), c.seen);
        // Exactly one request per operation is the rule. This check is fatal because last() would
        // otherwise describe the request of an earlier row.
        ASSERT_EQ(fx.server.calls().size(), before + 1);
        const Recorded sent = fx.last();
        EXPECT_EQ(sent.method, "POST");
        EXPECT_EQ(sent.target, "/v1/rpc/" + c.wire);
        // Compared as text, so the order of keys and the absence of blanks matter, not just the
        // meaning of the JSON.
        EXPECT_EQ(sent.body, c.body);
        EXPECT_EQ(sent.header("Content-Type"), "application/json");
        EXPECT_EQ(sent.header("Authorization"), "Bearer " + fx.token);
    }
}

TEST(ApiStore, InsertTurnSendsTheWholeRecord) {
    Fixture fx;
    fx.ok("insert_turn", "null");
    TurnRecord turn;
    EXPECT_TRUE(fx.store->insert_turn(turn));
    // The record is the only argument and still goes into an array. The ordered type keeps keys in
    // the order they were added, which the comparison as text depends on.
    OrderedJson expected = OrderedJson::array();
    expected.push_back(turn_record_json(turn));
    EXPECT_EQ(fx.last().body, to_json_text(expected));
}

TEST(ApiStore, KindAndLocationAskNothingAndReplaceRefuses) {
    Fixture fx;
    EXPECT_EQ(fx.store->kind(), "api");
    EXPECT_EQ(fx.store->location(), fx.server.base_url());
    // The path does not exist, yet the error speaks of the API server and not of the file: the
    // refusal comes without reading anything.
    auto replaced = fx.store->replace("/no/such/file");
    ASSERT_FALSE(replaced);
    EXPECT_EQ(
        replaced.error().text(),
        "replacing the whole library is not available with an API server; use /import-local-db to add a "
        "local library instead");
    EXPECT_TRUE(fx.server.calls().empty());
}

struct FailureCase {
    // Not just a label: the loop compares the name "not an envelope" to choose a looser check, so
    // renaming that row changes what is tested.
    std::string name;
    int status;
    // The complete response body, envelope included, unlike the `answer` of an OpCase.
    std::string body;
    // Decides which form of the error is compared. The first two rows use debug() to show the
    // kind, the others text().
    std::function<std::string(ApiStore&)> run;
    std::string seen;  // the StoreError's debug form
};

TEST(ApiStore, FailuresBecomeStoreErrors) {
    // A no_rows error keeps its own kind, while another kind keeps only its message. A value of
    // the wrong shape gives "unexpected answer to" with the wire name, so app() reports
    // app_source. A failed status gives the client's text without that prefix.
    const std::vector<FailureCase> cases = {
        {"no_rows", 200, R"({"error":{"kind":"no_rows","message":"nothing"}})",
         [](ApiStore& st) { return st.count_apps().error().debug(); }, "NoRows"},
        {"another kind", 200, R"({"error":{"kind":"conflict","message":"busy now"}})",
         [](ApiStore& st) { return st.count_apps().error().debug(); }, R"(Msg("busy now"))"},
        {"null to a flag", 200, R"({"ok":null})",
         [](ApiStore& st) { return st.app_public(7).error().text(); },
         "unexpected answer to app_public: invalid type: null, expected a boolean"},
        {"three-element source", 200, R"({"ok":["T","p","<p>"]})",
         [](ApiStore& st) { return st.app(7, std::nullopt).error().text(); },
         "unexpected answer to app_source: invalid length 3, expected a tuple of size 4"},
        {"something where nothing is expected", 200, R"({"ok":1})",
         [](ApiStore& st) { return st.touch(7).error().text(); },
         "unexpected answer to touch: invalid type: integer `1`, expected unit"},
        {"negative count", 200, R"({"ok":-1})", [](ApiStore& st) { return st.purge_all().error().text(); },
         "unexpected answer to purge_all: invalid value: integer `-1`, expected usize"},
        {"not an envelope", 200, R"({"fine":1})", [](ApiStore& st) { return st.count_apps().error().text(); },
         "unreadable answer from the API server: Failed to read JSON: unknown field `fine`, expected `ok` or "
         "`error`"},
        {"500", 500, "down for maintenance", [](ApiStore& st) { return st.count_apps().error().text(); },
         "the API server at BASE answered 500 down for maintenance"},
        {"403", 403, "no", [](ApiStore& st) { return st.count_apps().error().text(); },
         "signed_out: not signed in to the API server at BASE"},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new server and client for each row, so that no session state or route carries over
        // from the row before.
        Fixture fx;
        // Every operation used in the table gets the same answer, so a row can call whichever one
        // it needs.
        for (const std::string op : {"count_apps", "app_public", "app_source", "touch", "purge_all"})
            fx.answer(op, c.body, c.status);
        // BASE stands for the server's address, whose port is known only while the test runs. Rows
        // without the word are compared unchanged.
        std::string expected = c.seen;
        if (auto at = expected.find("BASE"); at != std::string::npos)
            expected.replace(at, 4, fx.server.base_url());
        const std::string seen = c.run(*fx.store);
        // The words after this prefix are the parser's own, so only the beginning is compared.
        if (c.name == "not an envelope")
            EXPECT_TRUE(seen.starts_with("unreadable answer from the API server: Failed to read JSON: "))
                << seen;
        else
            EXPECT_EQ(seen, expected);
        // This includes the 403 row, whose text begins with signed_out although the session stays
        // as it was.
        EXPECT_TRUE(fx.client->is_signed_in()) << "only a 401 expires the session";
    }
}

TEST(ApiStore, A401ExpiresTheSession) {
    Fixture fx;
    fx.answer("count_apps", "expired", 401);
    // The body "expired" does not appear in the error: for a 401 the store gives the fixed
    // signed_out text and marks the shared client.
    auto count = fx.store->count_apps();
    ASSERT_FALSE(count);
    EXPECT_EQ(count.error().text(), "signed_out: not signed in to the API server at " + fx.server.base_url());
    EXPECT_FALSE(fx.client->is_signed_in());
}

TEST(ApiStore, UnreadableBodyNamesTheParser) {
    Fixture fx;
    // The status is 200, so the failure arises while reading the body and not from the answer's
    // status.
    fx.answer("count_apps", "{not json");
    auto count = fx.store->count_apps();
    ASSERT_FALSE(count);
    EXPECT_TRUE(
        count.error().text().starts_with("unreadable answer from the API server: Failed to read JSON: "))
        << count.error().text();
}

// The 17 logged operations: one "moxalt: <op> failed: …" line each and their defaults.
TEST(ApiStore, LoggedOperationsWriteOneLineAndGiveTheirDefaults) {
    Fixture fx;  // no routes: every RPC answers 404
    struct Logged {
        std::string op;
        // Tells whether the caller got the default value. Methods that return nothing always give
        // true, so for them only the logged line is tested.
        std::function<bool(ApiStore&)> gives_default;
    };
    const std::vector<Logged> ops = {
        {"allowed_hosts", [](ApiStore& s) { return s.allowed_hosts().empty(); }},
        {"allow_host",
         [](ApiStore& s) {
             s.allow_host("h");
             return true;
         }},
        {"remove_host",
         [](ApiStore& s) {
             s.remove_host("h");
             return true;
         }},
        {"folders", [](ApiStore& s) { return s.folders().empty(); }},
        {"vfile_get", [](ApiStore& s) { return !s.vfile_get(1); }},
        {"vfile_opened",
         [](ApiStore& s) {
             s.vfile_opened(1);
             return true;
         }},
        {"meta_get", [](ApiStore& s) { return !s.meta_get("k"); }},
        {"meta_set",
         [](ApiStore& s) {
             s.meta_set("k", "v");
             return true;
         }},
        {"meta_delete",
         [](ApiStore& s) {
             s.meta_delete("k");
             return true;
         }},
        {"connector_values", [](ApiStore& s) { return s.connector_values("c").empty(); }},
        {"connector_enabled", [](ApiStore& s) { return !s.connector_enabled("c"); }},
        {"set_connector_enabled",
         [](ApiStore& s) {
             s.set_connector_enabled("c", true);
             return true;
         }},
        {"delete_all_connectors",
         [](ApiStore& s) {
             s.delete_all_connectors();
             return true;
         }},
        {"delete_connector",
         [](ApiStore& s) {
             s.delete_connector("c");
             return true;
         }},
        {"plugin_approval", [](ApiStore& s) { return !s.plugin_approval("p"); }},
        {"set_plugin_approval",
         [](ApiStore& s) {
             s.set_plugin_approval("p", "h");
             return true;
         }},
        {"version_row", [](ApiStore& s) { return !s.version_row(1, 1); }},
    };
    for (const Logged& l : ops) {
        SCOPED_TRACE(l.op);
        ::testing::internal::CaptureStderr();
        EXPECT_TRUE(l.gives_default(*fx.store));
        // Ends the capture, which must happen before the next round starts another one.
        const std::string err = ::testing::internal::GetCapturedStderr();
        // The text is compared up to the status only, as the body of the 404 is up to the fake
        // server.
        const std::string start =
            "moxalt: " + l.op + " failed: the API server at " + fx.server.base_url() + " answered 404";
        EXPECT_TRUE(err.starts_with(start)) << err;
        // Counting line ends shows that the failure is logged once and that the server's text does
        // not spread it over several lines.
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
    }
    // A shape failure is logged too, with the converter's text, rather than becoming the default silently.
    fx.ok("meta_get", "5");
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(fx.store->meta_get("k"));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "moxalt: meta_get failed: unexpected answer to meta_get: invalid type: integer `5`, expected a "
              "string\n");
    // The checked write reports what the plain one drops.
    fx.answer("meta_set", R"({"error":{"kind":"x","message":"read only"}})");
    // The error envelope comes with status 200, so the message is read from the body and returned
    // without the address.
    auto checked = fx.store->meta_set_checked("k", "v");
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().text(), "read only");
    // So does the checked read: a failure is no missing value.
    fx.answer("meta_get", R"({"error":{"kind":"x","message":"busy"}})");
    auto read = fx.store->meta_get_checked("k");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().text(), "busy");
}

TEST(ApiStore, StoredFileData) {
    Fixture fx;
    // The length 6 is given because the data contains a zero byte, where a plain C string would
    // end. The answer is the raw file and not a JSON envelope.
    fx.server.on_signed_in("GET", "/v1/files/5/data",
                           Reply::text(200, "image/png", std::string("\x89PNG\0x", 6)));
    fx.server.on_signed_in("GET", "/v1/files/9/data", Reply::text(500, "text/plain", "broken"));
    auto bytes = fx.store->vfile_data(5);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, std::string("\x89PNG\0x", 6));

    ::testing::internal::CaptureStderr();
    // No route exists for file 6, so the server answers 404. A missing file is an ordinary outcome
    // here, unlike the 500 for file 9, which is logged.
    EXPECT_FALSE(fx.store->vfile_data(6));  // 404: silent
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(fx.store->vfile_data(9));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "moxalt: vfile_data failed: the API server at " +
                                                            fx.server.base_url() + " answered 500 broken\n");
}

TEST(ApiStore, FileUploadSendsItsDescriptionInAHeader) {
    Fixture fx;
    // The answer is a pair of the stored record and the `created` flag, here false, which is still
    // a successful upload.
    fx.server.on_signed_in("POST", "/v1/files",
                           Reply::json(200, "{\"ok\":[" + std::string(kVFile) + ",false]}"));
    NewVFile file;
    file.name = "a.png";
    file.folder_id = 3;
    file.mime = "image/png";
    file.tags = {"x"};
    file.source = "upload";
    // Eight bytes with a line break and a zero byte in them, which would show up any treatment of
    // the upload as text.
    const std::string bytes("\x89PNG\r\n\0\x01", 8);
    auto added = fx.store->vfile_add(file, bytes);
    ASSERT_TRUE(added) << added.error().text();
    EXPECT_EQ(added->record.id, 5);
    EXPECT_FALSE(added->created);
    const Recorded sent = fx.last();
    EXPECT_EQ(sent.body, bytes);
    EXPECT_EQ(sent.header("Content-Type"), "application/octet-stream");
    // The body holds nothing but the file, so the description travels as JSON in base64. That
    // keeps it plain ASCII on one header line, whatever the file name contains.
    auto meta = base64_decode(sent.header("X-MoxAlt-File"));
    ASSERT_TRUE(meta);
    // Fields the caller left unset are sent as well, as an empty string or null.
    EXPECT_EQ(*meta, R"({"name":"a.png","folder_id":3,"mime":"image/png","description":"","tags":["x"],)"
                     R"("source":"upload","source_path":null,"original_modified_at":null})");

    // The answer's faults carry the reader's text alone.
    fx.server.on_signed_in("POST", "/v1/files", Reply::json(200, R"({"ok":[1]})"));
    auto short_pair = fx.store->vfile_add(file, bytes);
    ASSERT_FALSE(short_pair);
    // The text lacks the "unexpected answer to" prefix that the RPC operations add.
    EXPECT_EQ(short_pair.error().text(), "invalid length 1, expected a tuple of size 2");
    fx.server.on_signed_in("POST", "/v1/files",
                           Reply::json(200, R"({"error":{"kind":"no_rows","message":"m"}})"));
    // A no_rows error keeps its kind on this route, whereas merge() turns the same kind into a
    // plain message.
    EXPECT_TRUE(fx.store->vfile_add(file, bytes).error().is_no_rows());
}

TEST(ApiStore, ResealRunsTheCallerBetweenReadingAndWriting) {
    Fixture fx;
    // Two rows show that the callback runs once for each stored secret and in the order of the
    // answer.
    fx.ok("secret_rows", R"([["mail","pass","old1"],["db","key","old2"]])");
    fx.ok("apply_reseal", "null");
    std::vector<std::string> labels;
    auto done = fx.store->reseal(
        [&](const std::string& label, const std::string& sealed) -> std::expected<std::string, std::string> {
            // The label is the first two columns joined with a slash, so ["mail","pass","old1"]
            // gives "mail/pass", and `sealed` is the third column, "old1".
            labels.push_back(label);
            return "new-" + sealed;
        },
        {{"vault_check", "c2"}});
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(labels, (std::vector<std::string>{"mail/pass", "db/key"}));
    // Each row goes back with its old value beside the new one: "old1" returns as "new-old1". Rows
    // and settings share a single request.
    EXPECT_EQ(
        fx.last().body,
        R"([[["mail","pass","old1","new-old1"],["db","key","old2","new-old2"]],[["vault_check","c2"]]])");

    // Nothing stored still writes the caller's settings.
    Fixture empty;
    empty.ok("secret_rows", "[]");
    empty.ok("apply_reseal", "null");
    ASSERT_TRUE(empty.store->reseal(
        [](const std::string&, const std::string& s) { return std::expected<std::string, std::string>(s); },
        {{"k", "v"}}));
    // The last request being apply_reseal shows that an empty list of secrets does not end the
    // work early.
    EXPECT_EQ(empty.last().target, "/v1/rpc/apply_reseal");
    EXPECT_EQ(empty.last().body, R"([[],[["k","v"]]])");

    // The caller's failure ends it before anything is written.
    Fixture failing;
    failing.ok("secret_rows", R"([["mail","pass","old1"]])");
    // The callback's text becomes the error of reseal() unchanged.
    auto refused = failing.store->reseal(
        [](const std::string&, const std::string&) -> std::expected<std::string, std::string> {
            return std::unexpected(std::string("wrong key"));
        },
        {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "wrong key");
    // The one request is the reading of secret_rows. Nothing was written, so the stored secrets
    // keep their old values.
    EXPECT_EQ(failing.server.calls().size(), 1u);
}

// Gives each test an empty folder of its own, so that counting its entries reveals temporary files
// left behind.
class ApiStoreFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id and the test name keep tests that run at the same time in separate
        // folders.
        dir = std::filesystem::temp_directory_path() /
              ("api-store-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an interrupted earlier run with the same process id may have left, which
        // would upset entries().
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    // The limit is 1 GiB, far above any file written here. The result is dereferenced directly, so
    // the file has to exist.
    std::string read(const std::filesystem::path& p) { return *read_regular_file(p, 1u << 30); }
    // Counts by walking from the first entry to the default-made iterator, which marks the end.
    std::size_t entries() {
        return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
    }
    std::filesystem::path dir;
};

TEST_F(ApiStoreFiles, ExportReplacesTheFileOnlyOnceTheWholeBodyArrived) {
    Fixture fx;
    const auto target = dir / "library.sqlite";
    ASSERT_TRUE(write_file_atomic(target, "old library"));
    // The size is 3 MiB plus 7 bytes, which in pieces of 64 KiB makes 48 full ones and a rest of 7
    // bytes, so a lost tail would be noticed.
    const std::string body(3 * 1024 * 1024 + 7, 'L');
    fx.server.on_signed_in("GET", "/v1/export",
                           Reply::text(200, "application/octet-stream", body).pieces(64 * 1024));
    ASSERT_TRUE(fx.store->export_to(target.string()));
    EXPECT_EQ(read(target), body);
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    // The library may be read and written by its owner only. The mask removes the file type bits
    // that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // One entry means that no temporary file stays beside the finished library.
    EXPECT_EQ(entries(), 1u);

    // A refused export leaves the old file and nothing else.
    ASSERT_TRUE(write_file_atomic(target, "old library"));
    fx.server.on_signed_in("GET", "/v1/export", Reply::text(500, "text/plain", "no"));
    // The 500 has a body too, and its text must not end up in the library file.
    EXPECT_FALSE(fx.store->export_to(target.string()));
    EXPECT_EQ(read(target), "old library");
    EXPECT_EQ(entries(), 1u);
}

TEST_F(ApiStoreFiles, ACutExportKeepsTheOldFile) {
    // A server that promises 100 MB and breaks off after 50 MB.
    httplib::Server cutting;
    // Connecting asks for the health answer first, so this hand-made server needs that route as
    // well.
    cutting.Get("/v1/health", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(std::string(testing::kBaselineHealth), "application/json");
    });
    cutting.Get("/v1/export", [](const httplib::Request&, httplib::Response& res) {
        // The length of 100,000,000 bytes is announced at once, and httplib then asks for data
        // with a growing offset. Blocks of 1,000,000 bytes are sent until the offset reaches
        // 50,000,000, where returning false breaks off the answer.
        res.set_content_provider(100u * 1000 * 1000, "application/octet-stream",
                                 [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                     if (offset >= 50u * 1000 * 1000) return false;
                                     static const std::string block(1000 * 1000, 'x');
                                     return sink.write(block.data(), block.size());
                                 });
    });
    cutting.set_tcp_nodelay(true);  // an answer is not held back for the client's delayed ACK
    // Binding before the thread starts makes the port known here. The listening call itself blocks
    // until stop(), which is why it has a thread of its own.
    const int port = cutting.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { cutting.listen_after_bind(); });
    while (!cutting.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    auto client = connect_api_server("http://127.0.0.1:" + std::to_string(port), "tok");
    ASSERT_TRUE(client) << client.error();
    ApiStore store(*client);
    const auto target = dir / "library.sqlite";
    ASSERT_TRUE(write_file_atomic(target, "old library"));
    auto exported = store.export_to(target.string());
    // The server is stopped and its thread joined before the result is checked, because a fatal
    // assertion leaves the function and destroying a thread that was not joined ends the whole
    // process.
    cutting.stop();
    serving.join();
    ASSERT_FALSE(exported);
    // The status was 200, yet a body shorter than announced counts as a failed connection and not
    // as a short library.
    EXPECT_TRUE(exported.error().text().starts_with("could not reach the API server at "))
        << exported.error().text();
    EXPECT_EQ(read(target), "old library");
    // The half-received data must be removed too, not just kept out of the target.
    EXPECT_EQ(entries(), 1u);
}

TEST_F(ApiStoreFiles, MergeSendsTheFileAndReadsTheSummary) {
    Fixture fx;
    const auto source = dir / "other.sqlite";
    // "SQLite format 3" has 15 characters; with the zero byte and "rest" that makes 20, the length
    // expected in the header below.
    ASSERT_TRUE(write_file_atomic(source, std::string("SQLite format 3\0rest", 20)));
    fx.server.on_signed_in(
        "POST", "/v1/merge",
        Reply::json(200, R"({"ok":{"apps":2,"versions":3,"prompts":4,"turns":5,"files":6,"connectors":1,)"
                         R"("connectors_skipped":false,"connectors_need_secrets":["mail"]}})"));
    auto merged = fx.store->merge(source.string());
    ASSERT_TRUE(merged) << merged.error().text();
    EXPECT_EQ(merged->apps, 2);
    EXPECT_EQ(merged->connectors_need_secrets, std::vector<std::string>{"mail"});
    EXPECT_EQ(fx.last().body, std::string("SQLite format 3\0rest", 20));
    EXPECT_EQ(fx.last().header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(fx.last().header("Content-Length"), "20");

    // A library of some megabytes goes out whole and in order, its length announced, read as it is sent.
    std::string large(6 * 1024 * 1024 + 3, '\0');
    // The first term repeats every 256 bytes and the second shifts the pattern every 4093 bytes,
    // so neighbouring blocks differ and a swapped or doubled block would be found.
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 31 + i / 4093) & 0xff);
    ASSERT_TRUE(write_file_atomic(source, large));
    ASSERT_TRUE(fx.store->merge(source.string()));
    // Compared inside EXPECT_TRUE so that a failure prints the received size and not two strings
    // of 6 MiB.
    EXPECT_TRUE(fx.last().body == large) << fx.last().body.size();
    EXPECT_EQ(fx.last().header("Content-Length"), std::to_string(large.size()));
    // A chunked body would carry this header, so an empty value fits a request sent with a fixed
    // length.
    EXPECT_EQ(fx.last().header("Transfer-Encoding"), "");

    // A server error keeps its message whatever its kind.
    fx.server.on_signed_in("POST", "/v1/merge",
                           Reply::json(200, R"({"error":{"kind":"no_rows","message":"empty"}})"));
    auto refused = fx.store->merge(source.string());
    ASSERT_FALSE(refused);
    // The debug form shows a plain message where the same answer to an upload would be NoRows.
    EXPECT_EQ(refused.error().debug(), R"(Msg("empty"))");

    // A missing file sends nothing.
    const std::size_t before = fx.server.calls().size();
    auto missing = fx.store->merge((dir / "none.sqlite").string());
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().text().starts_with("could not read the file: ")) << missing.error().text();
    // Nor does a folder, which is no library file (and a FIFO is never opened for a read that waits).
    auto folder = fx.store->merge(dir.string());
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().text(), "could not read the file: not a regular file");
    // The count was taken before both refused merges, so it covers the missing file and the folder
    // together.
    EXPECT_EQ(fx.server.calls().size(), before);
}

}  // namespace
}  // namespace brelin::api
