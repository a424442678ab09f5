// The consent gate: cards, decisions, session grants per task and holder, always-allowed hosts kept in the
// library file, withdrawing cards, and resolve_approval through the real IPC entry.
#include "app/approval/approvals.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "app/state/state.hpp"
#include "app/tests/test_app.hpp"
#include "app/tools/tests/fake_connectors.hpp"
#include "core/async/runtime.hpp"
#include "core/web/url.hpp"
#include "store/files.hpp"

namespace brelin {
namespace {
using namespace std::chrono_literals;
using testing::TestApp;

// Bound on a wait for an event or a finished request. A normal run is woken earlier, so the time
// is spent only when a test fails.
constexpr auto kPatience = 10s;

struct Event {
    std::string name;
    OrderedJson payload;
};

// Records what the gate sends to the page; lets a test wait for the n-th event.
class RecordingEmitter {
  public:
    // The function keeps a bare pointer to this recorder, so requests that may still emit must end
    // before the recorder does. It locks because events arrive on the runtime's threads while the
    // test thread reads.
    EmitEvent emitter() {
        return [this](std::string_view name, const OrderedJson& payload) {
            std::lock_guard lock(mutex_);
            events_.push_back({std::string(name), payload});
            changed_.notify_all();
        };
    }
    // Indexes count from 0 over everything emitted since the test began. Events are kept, so
    // waiting for one that already came returns at once. On a timeout the test is marked failed
    // and an empty Event comes back, which avoids reading past the end of the list.
    Event wait_for(std::size_t index) {
        std::unique_lock lock(mutex_);
        EXPECT_TRUE(changed_.wait_for(lock, kPatience, [&] { return events_.size() > index; }))
            << "no event " << index;
        return events_.size() > index ? events_[index] : Event{};
    }
    std::size_t count() {
        std::lock_guard lock(mutex_);
        return events_.size();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Event> events_;
};

web::Url url(std::string_view text) {
    return web::parse_url(text).value();
}

SysOp command(std::string text) {
    return sysop::RunCommand{std::move(text), std::nullopt};
}
SysOp web_request(std::string_view address) {
    return sysop::HttpRequest{url(address), "GET", {}, {}, false};
}
SysOp open_page(std::string_view address) {
    return sysop::OpenUrl{url(address)};
}

ApprovalAsker model(std::uint64_t task) {
    return {"agent", task, std::string(kModelHolder)};
}
// The page id is the holder, so a grant given to this page covers neither the model nor another
// page of the same task.
ApprovalAsker app_page(std::uint64_t task, std::string page) {
    return {"widget", task, std::move(page)};
}

// One request_approval running on the runtime.
struct Request {
    TaskHandle handle;
    // Shared with the coroutine, which writes it as its last step. It stays nullopt when the
    // request is cancelled before an answer arrives.
    std::shared_ptr<std::optional<bool>> answer;

    // Waits for the coroutine to finish before reading the answer. An empty optional equals
    // neither true nor false, so a request that ended without an answer fails a comparison with
    // either one.
    std::optional<bool> result() const {
        EXPECT_TRUE(handle.wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(kPatience)));
        return *answer;
    }
};

TEST(ApprovalRule, TitlesKeysAndLabelsOfEveryKind) {
    testing::FakeConnectorTools connectors{{{"mail", "Mail", {}}}};
    // Each row fixes the exact strings, because keys decide which later requests a grant covers. A
    // command's key keeps its blanks: " ls  -l" gives "run: ls  -l". A web request's key has the
    // host alone, "http:api.example.com", while its label also names port 444. A connector's label
    // uses its display name, "Mail", where the key uses the id "mail".
    struct Case {
        SysOp op;
        std::string title;  // empty: never asked
        std::string key;
        std::string label;
    } cases[] = {
        {sysop::ReadFile{"/a", true}, "Read a file", "read", "Allow all reads this session"},
        {sysop::WriteFile{"/a/b.txt", "x"}, "Write a file", "write:/a/b.txt",
         "Allow writes to this file this session"},
        {sysop::ListDir{"/a"}, "List a folder", "read", "Allow all reads this session"},
        {web_request("https://api.example.com:444/x"), "Make a web request", "http:api.example.com",
         "Always allow web requests to api.example.com:444 (any method)"},
        {command(" ls  -l"), "Run a command", "run: ls  -l", "Allow this exact command this session"},
        {open_page("https://example.org/"), "Open a web page", "browse",
         "Always allow opening pages on example.org"},
        {open_page("http://example.org:8080/"), "Open a web page", "browse",
         "Always allow opening pages on example.org:8080"},
        {sysop::ListFolders{}, "", "", ""},
        {sysop::FolderList{}, "", "", ""},
        {sysop::FolderSearch{}, "", "", ""},
        {sysop::FolderRead{}, "", "", ""},
        {sysop::FolderWrite{}, "", "", ""},
        {sysop::FolderDelete{{"P", "/p", "/p/a.jpg"}}, "Delete a file", "delete:/p/a.jpg",
         "Allow deleting this file this session"},
        {sysop::ToolRequest{"run_command", "why"}, "Give the model a tool", "grant:run_command", ""},
        {sysop::DatabaseExists{}, "", "", ""},
        {sysop::ConvertDatafileToDb{7, std::nullopt, false}, "Create a database", "db:create:7", ""},
        {sysop::VfileSave{"a", "x", std::nullopt}, "", "", ""},
        {sysop::VfileSave{"a", "", "/h/a"}, "Import a file into the database", "vfile:import",
         "Allow imports this session"},
        {sysop::CreatePresentation{}, "", "", ""},
        {sysop::VfileList{}, "", "", ""},
        {sysop::VfileInfo{1}, "", "", ""},
        {sysop::VfileRead{1}, "", "", ""},
        {sysop::VfileOpen{4}, "Open a stored file", "vfile:open:4", "Allow opening this file this session"},
        {sysop::VfileExport{6, "/h/o.csv"}, "Export a stored file", "vfile:export:6:/h/o.csv", ""},
        {sysop::VfileDelete{-5}, "Delete a stored file", "vfile:delete:-5", ""},
        {sysop::MediaAccess{true, true}, "Use the camera and microphone", "media:true:true",
         "Allow this app to use it this session"},
        {sysop::MediaAccess{false, true}, "Use the camera", "media:false:true",
         "Allow this app to use it this session"},
        {sysop::MediaAccess{true, false}, "Use the microphone", "media:true:false",
         "Allow this app to use it this session"},
        {sysop::SpeechModelDownload{"base.en", 1}, "Download a speech model", "speech-model:base.en", ""},
        {sysop::MidiAccess{false}, "Use MIDI devices", "midi:false", "Allow this app to use it this session"},
        {sysop::ListConnectors{}, "", "", ""},
        {sysop::InvitesList{}, "", "", ""},
        {sysop::InvitesShow{1}, "", "", ""},
        {sysop::InvitesCreate{"n", "", 1, 1, "1"}, "Make invite codes", "invites:create", ""},
        {sysop::InvitesRevoke{12}, "Withdraw an invite batch", "invites:revoke:12", ""},
        {sysop::InvitesRevokeCode{"ab-12"}, "Withdraw an invite code", "invites:revoke-code:ab-12", ""},
        {ConnectorToolCall{"mail", "mail_send", {}, "Send a message", ToolAccess::Send}, "Send a message",
         "connector:mail:Send", ""},
        {ConnectorToolCall{"mail", "mail_move", {}, "Move messages", ToolAccess::Change}, "Move messages",
         "connector:mail:Change", "Allow changes to Mail this session"},
    };
    for (const auto& c : cases) {
        ApprovalRule rule = approval_rule(c.op, &connectors);
        // The expected asks flag comes from the title, so a row cannot contradict itself. The
        // printed index is the operation's position in the SysOp variant, which tells the rows
        // apart when one fails.
        EXPECT_EQ(rule.asks, !c.title.empty()) << c.op.index();
        EXPECT_EQ(rule.title, c.title) << c.op.index();
        EXPECT_EQ(rule.key, c.key) << c.op.index();
        EXPECT_EQ(rule.session_label, c.label) << c.op.index();
    }
}

// Runs requests as coroutines on a real runtime while the test thread plays the page. The usual
// order is ask, wait for the card, resolve by its id, then read the result; reading the result
// before resolving would wait until the patience runs out.
class Approvals : public ::testing::Test {
  protected:
    Request ask(ApprovalAsker asker, SysOp op) {
        auto answer = std::make_shared<std::optional<bool>>();
        // request_approval takes the operation by reference and may be suspended for long, so the
        // operation lives in a shared pointer that the coroutine holds as a parameter.
        auto operation = std::make_shared<SysOp>(std::move(op));
        // Has no captures on purpose: the lambda object is gone when ask returns, and a suspended
        // coroutine would then read captures that no longer exist. Parameters are kept in the
        // coroutine's own frame.
        auto work = [](ApprovalAsker who, AppState& state, EmitEvent emit, std::shared_ptr<SysOp> held,
                       std::shared_ptr<std::optional<bool>> out) -> asio::awaitable<void> {
            *out = co_await request_approval(std::move(who), state, std::move(emit), *held);
        };
        // The AppState goes in by reference, so a test may replace app->state only after its
        // earlier requests have finished.
        TaskHandle handle =
            runtime->spawn(work(std::move(asker), *app->state, events.emitter(), operation, answer));
        return {handle, answer};
    }
    // Asks and expects an answer without a card.
    bool passes(ApprovalAsker asker, SysOp op) {
        // Compares the event count around the request, so no other request may emit in the
        // meantime. If a card does appear nobody answers it, and result() fails after the full
        // patience.
        const std::size_t before = events.count();
        auto answer = ask(std::move(asker), std::move(op)).result();
        EXPECT_EQ(events.count(), before) << "a card was shown";
        return answer.value_or(false);
    }
    // Sends the decision as text through the IPC entry, so its parsing is tested too and a test
    // can pass a word that is no decision.
    testing::Answer resolve(const std::string& id, std::string decision) {
        return app->call_with_token("resolve_approval", {{"id", id}, {"decision", std::move(decision)}});
    }
    // The index must be that of a request event; a clear event carries a list under "ids" and has
    // no "id".
    std::string card_id(std::size_t index) { return events.wait_for(index).payload["id"].get<std::string>(); }

    std::unique_ptr<TestApp> app = std::make_unique<TestApp>();
    // Declared after app, so it is destroyed first, while the state its coroutines refer to still
    // exists. One test blocks a look-up and needs another request to go on meanwhile, hence more
    // than one thread.
    std::unique_ptr<Runtime> runtime = Runtime::start({.io_threads = 2, .blocking_threads = 2});
    RecordingEmitter events;
};

TEST_F(Approvals, CardCarriesTheRequestAndOnceAllowsOneRun) {
    Request first = ask(model(3), command("echo hi"));
    Event card = events.wait_for(0);
    EXPECT_EQ(card.name, "approval://request");
    const std::string id = card.payload["id"];
    // The groups of 8-4-4-4-12 digits and four hyphens make 36 characters. The version digit opens
    // the third group, at 8 + 1 + 4 + 1 = 14.
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '4');  // a version-4 UUID
    OrderedJson expected = {{"id", id},
                            {"task", 3},
                            {"origin", "agent"},
                            {"title", "Run a command"},
                            {"detail", "echo hi"},
                            {"session_label", "Allow this exact command this session"}};
    EXPECT_EQ(card.payload.dump(), expected.dump());  // fields in this order
    auto answered = resolve(id, "once");
    ASSERT_TRUE(answered.ok()) << answered.error();
    EXPECT_EQ(*answered.answer, "null");
    EXPECT_EQ(first.result(), true);

    // "once" allowed one run: the same command asks again.
    Request again = ask(model(3), command("echo hi"));
    // Finding the new card at index 1 also shows that "once" emitted nothing, since a clear event
    // would have taken that place.
    EXPECT_EQ(events.wait_for(1).name, "approval://request");
    resolve(card_id(1), "deny");
    EXPECT_EQ(again.result(), false);
    // A second resolve of a settled id changes nothing and still answers null.
    EXPECT_EQ(*resolve(id, "session").answer, "null");
    // The late "session" on the settled id must not leave a grant behind, or the next "echo hi" of
    // this task would run unasked.
    EXPECT_TRUE(app->state->session_grants.get().empty());
}

TEST_F(Approvals, SessionReleasesTheWaitingTwinAndLetsAThirdPass) {
    Request first = ask(model(1), command("ls"));
    const std::string first_id = card_id(0);
    // Asked only after the first card has arrived, which fixes the order of the two cards. Both
    // requests have the same task, holder and key, so one session decision can settle both.
    Request twin = ask(model(1), command("ls"));
    const std::string twin_id = card_id(1);
    resolve(first_id, "session");
    EXPECT_EQ(first.result(), true);
    EXPECT_EQ(twin.result(), true);
    Event clear = events.wait_for(2);
    EXPECT_EQ(clear.name, "approval://clear");
    // The clear names the twin alone: the request that was answered directly is not listed.
    EXPECT_EQ(clear.payload.dump(), OrderedJson({{"ids", {twin_id}}}).dump());
    EXPECT_TRUE(passes(model(1), command("ls")));
    EXPECT_TRUE(app->state->approvals.get().empty());

    // Another task, another command, and an app page of the same task each still ask.
    const std::pair<ApprovalAsker, SysOp> others[] = {
        {model(2), command("ls")}, {model(1), command("ls -a")}, {app_page(1, "page-1"), command("ls")}};
    // Events 0 and 1 were the two cards and 2 the clear; the passing request emitted none. A
    // denial adds no event either, so the three cards below are 3, 4 and 5, the microphone card is
    // 6 and the model's is 7.
    std::size_t next = 3;
    for (const auto& [asker, op] : others) {
        Request other = ask(asker, op);
        Event card = events.wait_for(next++);
        EXPECT_EQ(card.name, "approval://request");
        EXPECT_EQ(card.payload["origin"], asker.origin);
        resolve(card.payload["id"], "deny");
        EXPECT_EQ(other.result(), false);
    }
    // The app's own session grant does not reach the model either.
    Request page = ask(app_page(5, "page-9"), sysop::MediaAccess{true, false});
    Event card = events.wait_for(next++);
    EXPECT_EQ(card.payload["title"], "Use the microphone");
    EXPECT_EQ(card.payload["session_label"], "Allow this app to use it this session");
    resolve(card.payload["id"], "session");
    EXPECT_EQ(page.result(), true);
    EXPECT_TRUE(passes(app_page(5, "page-9"), sysop::MediaAccess{true, false}));
    // Same task and same operation as the grant just given to page-9; only the holder differs, and
    // that is enough to ask again.
    Request from_model = ask(model(5), sysop::MediaAccess{true, false});
    EXPECT_EQ(events.wait_for(next).name, "approval://request");
    resolve(card_id(next), "deny");
    EXPECT_EQ(from_model.result(), false);

    forget_task_approval(*app->state, 1);
    // Looks for task 1 instead of an empty set, because the grant given to the app page in task 5
    // is not part of what was forgotten.
    for (const auto& grant : app->state->session_grants.get()) EXPECT_NE(grant.task, 1u);
}

TEST_F(Approvals, SessionWebHostIsKeptInTheLibrary) {
    Request request = ask(model(1), web_request("https://api.example.com/v1"));
    Event card = events.wait_for(0);
    EXPECT_EQ(card.payload["title"], "Make a web request");
    EXPECT_EQ(card.payload["detail"], "GET https://api.example.com/v1");
    EXPECT_EQ(card.payload["session_label"], "Always allow web requests to api.example.com:443 (any method)");
    resolve(card.payload["id"], "session");
    EXPECT_EQ(request.result(), true);
    // The stored text is the label without "Always allow " and " (any method)". It names the kind
    // of access as well as host and port, and 443 is filled in from https.
    EXPECT_EQ(app->store->allowed_hosts(), std::vector<std::string>{"web requests to api.example.com:443"});

    // A new program on the same library file: requests to that host and port pass at once, for any task.
    auto reopened = open_sqlite_store((app->dir.path() / "home" / "library.sqlite").string());
    ASSERT_TRUE(reopened);
    app->state = std::make_unique<AppState>(std::string(testing::kTestToken), Config{}, *reopened, nullptr);
    EXPECT_TRUE(passes(model(9), web_request("https://api.example.com/other")));

    // The grant covers what the card said: another port asks, and so does opening a page on the host.
    Request other_port = ask(model(9), web_request("http://api.example.com:8080/other"));
    EXPECT_EQ(events.wait_for(1).payload["title"], "Make a web request");
    resolve(card_id(1), "deny");
    EXPECT_EQ(other_port.result(), false);
    // Opening pages is allowed separately from web requests, even for the same host. The label
    // leaves out the port here because the address has none of its own.
    Request page = ask(app_page(2, "p"), open_page("https://api.example.com/"));
    Event page_card = events.wait_for(2);
    EXPECT_EQ(page_card.payload["title"], "Open a web page");
    EXPECT_EQ(page_card.payload["session_label"], "Always allow opening pages on api.example.com");
    resolve(page_card.payload["id"], "session");
    EXPECT_EQ(page.result(), true);
    EXPECT_TRUE(passes(model(4), open_page("https://api.example.com/docs")));

    // After revoke_host the requests ask again; the pages stay allowed.
    app->state = std::make_unique<AppState>(std::string(testing::kTestToken), Config{}, app->store, nullptr);
    EXPECT_TRUE(passes(model(9), web_request("https://api.example.com/")));  // loads the allowed hosts
    // The argument is the whole stored text, not the bare host name, so only the web requests are
    // revoked. The hosts were loaded just before, so the call has to drop the loaded entry as well
    // as the stored one; otherwise the last request here would still pass.
    auto revoked = app->call_with_token("revoke_host", {{"host", "web requests to api.example.com:443"}});
    ASSERT_TRUE(revoked.ok()) << revoked.error();
    EXPECT_TRUE(passes(model(9), open_page("https://api.example.com/")));
    Request asks_again = ask(model(9), web_request("https://api.example.com/"));
    Event again_card = events.wait_for(3);
    EXPECT_EQ(again_card.payload["title"], "Make a web request");
    resolve(again_card.payload["id"], "once");
    EXPECT_EQ(asks_again.result(), true);
}

TEST_F(Approvals, OnceForAWebHostAsksAgainAndUserInfoShowsTheRealHost) {
    // In a web address the part before "@" is user information, so the host here is evil.example
    // although the address starts with another name. Detail and session label must both show the
    // real destination, as the person decides by them.
    Request first = ask(model(1), web_request("https://bank.example@evil.example/"));
    Event card = events.wait_for(0);
    EXPECT_EQ(card.payload["detail"],
              "GET https://bank.example@evil.example/\nThis address goes to evil.example; the part before "
              "\"@\" is a user name, not the site.");
    EXPECT_EQ(card.payload["session_label"], "Always allow web requests to evil.example:443 (any method)");
    resolve(card.payload["id"], "once");
    EXPECT_EQ(first.result(), true);
    // The plain address of the same host asks again, because "once" kept neither a session grant
    // nor an allowed host.
    Request second = ask(model(1), web_request("https://evil.example/"));
    EXPECT_EQ(events.wait_for(1).name, "approval://request");
    resolve(card_id(1), "deny");
    EXPECT_EQ(second.result(), false);
    EXPECT_TRUE(app->store->allowed_hosts().empty());
}

TEST_F(Approvals, EdgeCases) {
    // Kinds that never ask pass without a card.
    EXPECT_TRUE(passes(model(1), sysop::ListFolders{}));
    // Saving given text does not ask. The same operation with a source path, as in the import
    // below, reads a file of the person's and does.
    EXPECT_TRUE(passes(model(1), sysop::VfileSave{"a.txt", "x", std::nullopt}));
    EXPECT_TRUE(passes(model(1), sysop::InvitesList{}));

    // An import asks; a session decision covers every later import of the task.
    Request import = ask(model(1), sysop::VfileSave{"a.pdf", "", "/home/a/a.pdf"});
    Event card = events.wait_for(0);
    EXPECT_EQ(card.payload["title"], "Import a file into the database");
    EXPECT_EQ(card.payload["session_label"], "Allow imports this session");
    resolve(card.payload["id"], "session");
    EXPECT_EQ(import.result(), true);
    // The import key is "vfile:import" with no file name in it, so the grant given for a.pdf also
    // covers b.pdf.
    EXPECT_TRUE(passes(model(1), sysop::VfileSave{"b.pdf", "", "/home/a/b.pdf"}));

    // An empty clear still tells the page.
    clear_task_approvals(*app->state, events.emitter(), 42);
    Event empty = events.wait_for(1);
    EXPECT_EQ(empty.name, "approval://clear");
    EXPECT_EQ(empty.payload.dump(), R"({"ids":[]})");

    // Cancelling the task while its card is up closes the card; the waiter is refused.
    Request waiting = ask(app_page(7, "page-3"), sysop::MidiAccess{true});
    Event midi = events.wait_for(2);
    EXPECT_EQ(midi.payload["title"], "Use MIDI devices, including system exclusive");
    // A card of another task is up at the same time, to show that clearing task 7 leaves it
    // pending and answerable.
    Request other_task = ask(model(8), command("x"));
    const std::string other_id = card_id(3);
    clear_task_approvals(*app->state, events.emitter(), 7);
    EXPECT_EQ(waiting.result(), false);
    EXPECT_EQ(events.wait_for(4).payload.dump(), OrderedJson({{"ids", {midi.payload["id"]}}}).dump());
    EXPECT_EQ(app->state->approvals.get().count(other_id), 1u);  // another task's card stays
    resolve(other_id, "once");
    EXPECT_EQ(other_task.result(), true);
}

TEST_F(Approvals, StoredFileCardsDescribeTheFile) {
    NewVFile file;
    file.name = "Sales.csv";
    file.mime = "text/csv";
    // The content is two lines of four bytes each, newline included, which gives the 8 bytes in
    // the expected details.
    auto saved = app->store->vfile_add(file, "a,b\n1,2\n");
    ASSERT_TRUE(saved);
    const std::int64_t id = saved->record.id;
    // The rows cover a plain description, an id the store does not have, which falls back to
    // "stored file #999", and two operations whose own detail follows the description after a
    // blank line.
    struct Case {
        SysOp op;
        std::string title;
        std::string detail;
    } cases[] = {
        {sysop::VfileOpen{id}, "Open a stored file", "Sales.csv (text/csv, 8 bytes)"},
        {sysop::VfileDelete{999}, "Delete a stored file", "stored file #999"},
        {sysop::VfileExport{id, "/tmp/out.csv"}, "Export a stored file",
         "Sales.csv (text/csv, 8 bytes)\n\nto /tmp/out.csv"},
        {sysop::ConvertDatafileToDb{id, std::nullopt, false}, "Create a database",
         fmt::format("Sales.csv (text/csv, 8 bytes)\n\nTurn stored file #{} into a new SQLite database", id)},
    };
    // Each request is denied, which adds no event and no grant, so row i always finds its card at
    // index i. Only the first row, opening a file, offers a session decision.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        Request request = ask(model(1), cases[i].op);
        Event card = events.wait_for(i);
        EXPECT_EQ(card.payload["title"], cases[i].title);
        EXPECT_EQ(card.payload["detail"], cases[i].detail);
        EXPECT_EQ(card.payload["session_label"], i == 0 ? "Allow opening this file this session" : "");
        resolve(card.payload["id"], "deny");
        EXPECT_EQ(request.result(), false);
    }
}

TEST_F(Approvals, ConnectorCalls) {
    auto connectors = std::make_shared<testing::FakeConnectorTools>(std::vector<testing::FakeConnector>{
        {"mail", "Mail", {}, false, "Send to sam@example.com"},
        {"apps", "App library", {}, true, ""},
    });
    app->state->connector_tools = connectors;
    // Goes through without a card, so the first row of the table below still finds its card at
    // index 0.
    EXPECT_TRUE(passes(
        model(1), ConnectorToolCall{"apps", "apps_list", Json::object(), "List apps", ToolAccess::Read}));
    // Sending has no session decision, so every message asks. Reading names the connector in its
    // label. "gone" is not among the fake connectors: its label falls back to "this connector" and
    // its detail is empty, but it still asks.
    struct Case {
        ConnectorToolCall call;
        std::string label;
    } cases[] = {
        {{"mail", "mail_send", Json::object(), "Send a message", ToolAccess::Send}, ""},
        {{"mail", "mail_read", Json::object(), "Read messages", ToolAccess::Read},
         "Allow reading Mail this session"},
        {{"gone", "x_write", Json::object(), "Write", ToolAccess::Change},
         "Allow changes to this connector this session"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        Request request = ask(model(1), cases[i].call);
        Event card = events.wait_for(i);
        EXPECT_EQ(card.payload["title"], cases[i].call.title);
        EXPECT_EQ(card.payload["session_label"], cases[i].label);
        EXPECT_EQ(card.payload["detail"], i < 2 ? "Send to sam@example.com" : "");
        resolve(card.payload["id"], "deny");
        EXPECT_EQ(request.result(), false);
    }
}

// The card's detail is made before the approvals lock is taken: a slow look-up holds up only its own card.
TEST_F(Approvals, ASlowDetailHoldsUpOnlyItsOwnCard) {
    auto connectors = std::make_shared<testing::FakeConnectorTools>(
        std::vector<testing::FakeConnector>{{"slow", "Slow", {}, false, "slowly described"}});
    std::mutex mutex;
    std::condition_variable changed;
    bool describing = false, release = false;
    // Holds the look-up inside the gate until the test lets it go: describing tells the test that
    // it has begun, release lets it return. The hook refers to these locals, so the slow request
    // must finish before the test ends.
    connectors->before_describe = [&] {
        std::unique_lock lock(mutex);
        describing = true;
        changed.notify_all();
        changed.wait(lock, [&] { return release; });
    };
    app->state->connector_tools = connectors;
    Request slow = ask(
        model(1), ConnectorToolCall{"slow", "slow_read", Json::object(), "Read slowly", ToolAccess::Read});
    {
        std::unique_lock lock(mutex);
        // Without this wait the quick request might be asked before the slow look-up began, and
        // the test would prove nothing.
        ASSERT_TRUE(changed.wait_for(lock, kPatience, [&] { return describing; }));
    }
    Request quick = ask(model(2), command("date"));
    // The quick request was asked second, yet its card is event 0: the slow one has emitted
    // nothing so far.
    Event card = events.wait_for(0);
    EXPECT_EQ(card.payload["title"], "Run a command");
    resolve(card.payload["id"], "once");
    EXPECT_EQ(quick.result(), true);
    {
        std::lock_guard lock(mutex);
        // Set under the mutex, so the change cannot fall between the hook's check of release and
        // its going to sleep, which would lose the wake-up.
        release = true;
    }
    changed.notify_all();
    Event slow_card = events.wait_for(1);
    EXPECT_EQ(slow_card.payload["detail"], "slowly described");
    resolve(slow_card.payload["id"], "deny");
    EXPECT_EQ(slow.result(), false);
}

TEST_F(Approvals, AWaiterThatGoesAwayTakesItsCardWithIt) {
    Request request = ask(model(1), command("sleep 1"));
    // Waiting for the card makes sure the request is pending before it is cancelled; a cancel that
    // came earlier would have no card to clear.
    const std::string id = card_id(0);
    request.handle.cancel();
    ASSERT_TRUE(request.handle.wait_for(10000ms));
    // Nobody calls clear_task_approvals here: the clear comes from the request's own clean-up as
    // its coroutine is cancelled.
    Event clear = events.wait_for(1);
    EXPECT_EQ(clear.name, "approval://clear");
    EXPECT_EQ(clear.payload.dump(), OrderedJson({{"ids", {id}}}).dump());
    EXPECT_TRUE(app->state->approvals.get().empty());
    // An answer that crosses with the cancellation finds no request and is still answered with
    // null, not an error.
    EXPECT_EQ(*resolve(id, "once").answer, "null");
}

TEST_F(Approvals, ResolveChecksTokenAndDecision) {
    Request request = ask(model(1), command("ls"));
    const std::string id = card_id(0);
    // Built by hand, since call_with_token would put in the right token. The id and decision are
    // valid, so the token alone causes the refusal.
    auto wrong = app->call("resolve_approval", R"({"token":"nope","id":")" + id + R"(","decision":"once"})");
    EXPECT_EQ(wrong.error(), "unauthorized");
    // An unknown decision is refused as a whole and not read as a denial: the request stays
    // pending and can still be answered below.
    auto bad = resolve(id, "always");
    EXPECT_FALSE(bad.ok());
    EXPECT_NE(bad.error().find("unknown variant `always`"), std::string::npos) << bad.error();
    EXPECT_EQ(app->state->approvals.get().size(), 1u);  // nothing changed
    resolve(id, "once");
    EXPECT_EQ(request.result(), true);
}

TEST_F(Approvals, ClearSessionGrantsReloadsTheHosts) {
    // Written straight to the store before the first web request, so the gate finds it when it
    // loads the hosts. The text must match what the gate itself stores, port included.
    app->store->allow_host("web requests to a.example:443");
    EXPECT_TRUE(passes(model(1), web_request("https://a.example/")));
    // Changes the store behind the loaded list, as a library import would. Until the list is
    // dropped, the gate would go on allowing a.example and not know b.example.
    app->store->remove_host("web requests to a.example:443");
    app->store->allow_host("web requests to b.example:443");
    clear_session_grants(*app->state);
    EXPECT_TRUE(passes(model(1), web_request("https://b.example/")));
    // Checks the other direction: the reload replaces the old list instead of adding to it, so the
    // removed host asks again.
    Request request = ask(model(1), web_request("https://a.example/"));
    resolve(card_id(0), "deny");
    EXPECT_EQ(request.result(), false);
}

}  // namespace
}  // namespace brelin
