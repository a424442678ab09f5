// The real program under the test display: start-up writes "instance.json", a second "--app" launch hands
// over and ends, closing the main window (as a window manager does, with WM_DELETE_WINDOW) saves its place
// and ends the program, and the next start puts the window back there; what an app keeps is in the data
// folder and there again after a restart, and the first start of the default data folder moves in what
// WebKit's default place kept.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "app/startup/app_launch.hpp"
#include "base/ids.hpp"
#include "core/api/account_calls.hpp"
#include "core/api/tests/fake_server.hpp"
#include "core/tests/temp_env.hpp"

// Last: it brings Xlib, whose macros (None, Bool, Status) clash with the headers above.
#include "app/platform/tests/program_runner.hpp"

namespace brelin {
namespace testing {
std::int64_t make_library_app(const std::filesystem::path& library, const std::string& title,
                              const std::string& html);
bool make_library_without_word_index(const std::filesystem::path& library, int apps);
}  // namespace testing
namespace {

using namespace testing;

class ProgramTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY"))
            GTEST_SKIP() << "needs a display: scripts/test.sh runs the suites under xvfb-run";
        fs::create_directories(home);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(home, ec);
    }

    // Starts the program and waits for its main window.
    std::unique_ptr<Program> start(std::vector<std::string> args, Window& window) {
        auto program = std::make_unique<Program>(home, std::move(args));
        std::optional<Window> found;
        EXPECT_TRUE(wait_for([&] { return (found = display.window_of(program->pid())).has_value(); }))
            << "no main window";
        window = found.value_or(0);
        return program;
    }

    // The launch handed over opens the app in a window of its own, so closing the main window only hides
    // it; the run ends with the app's window. A hand-over is answered before the running instance acts on
    // it, so the app's window is waited for beside the main one before anything is closed.
    void close_main_then_app_window(Program& program, Window main) {
        std::optional<Window> app;
        ASSERT_TRUE(wait_for([&] {
            for (Window w : display.windows_of(program.pid()))
                if (w != main) app = w;
            return app.has_value();
        })) << "no app window";
        display.close(main);
        ASSERT_TRUE(wait_for([&] { return display.windows_of(program.pid()) == std::vector<Window>{*app}; }))
            << "the main window stayed";
        display.close(*app);
    }

    fs::path home = fs::temp_directory_path() / ("brelin-program-" + random_hex(8));
    Display display;
};

TEST_F(ProgramTest, StartsWritesInstanceFileAndQuitsWhenMainWindowCloses) {
    Window window = 0;
    auto started = std::chrono::steady_clock::now();
    auto program = start({"--host-local"}, window);
    // Not a check of speed: read by people (target: under 1.5 s to the first window).
    std::printf("start-up to the main window on screen: %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - started)
                                           .count()));
    ASSERT_NE(window, 0u);
    fs::path instance = instance_file_path(home);
    ASSERT_TRUE(wait_for([&] { return fs::exists(instance); }));
    std::string text = read_file(instance);
    EXPECT_TRUE(std::regex_match(
        text,
        std::regex(
            R"(\{"port":[0-9]+,"key":"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}"\})")))
        << text;
    struct stat st {};
    ASSERT_EQ(::stat(instance.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The local library was made at the current schema.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2((home / "library.sqlite").c_str(), &db, SQLITE_OPEN_READONLY, nullptr),
              SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &stmt, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(stmt, 0), 29);
    sqlite3_finalize(stmt);
    sqlite3_close(db);

    display.close(window);
    EXPECT_EQ(program->wait_exit(), 0);
    EXPECT_FALSE(fs::exists(instance));
    // Without a saved place the window opened maximized and never had a normal placement: nothing to save.
    EXPECT_FALSE(fs::exists(window_state_path(home)));
}

// "--help" (or "-h", wherever it stands among the arguments) prints the usage and ends at once: no data
// folder is touched, no lock taken, no window shown, no running instance asked.
TEST_F(ProgramTest, HelpPrintsTheUsageAndStartsNothing) {
    for (const char* args : {"--help", "-h", "--host-local --help"}) {
        SCOPED_TRACE(args);
        // A start in its place would be ended by `timeout`, with a code that is not 0.
        const std::string command = "env MOXALT_HOME='" + home.string() + "' XDG_DATA_HOME='" +
                                    (home / "xdg-data").string() + "' timeout 60 '" +
                                    build_paths::program().string() + "' " + args;
        FILE* out = ::popen(command.c_str(), "r");
        ASSERT_NE(out, nullptr);
        std::string printed;
        char chunk[512];
        for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, out)) > 0;) printed.append(chunk, n);
        const int status = ::pclose(out);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_TRUE(printed.starts_with("Usage: brelin [--app ID]")) << printed;
        EXPECT_NE(printed.find("--help, -h"), std::string::npos) << printed;
        EXPECT_TRUE(fs::is_empty(home)) << "the data folder was touched";
    }
}

// The first start after an update that brings the index of words: the window shows while the index of
// 100,000 apps is still being read, and the reading ends behind it.
TEST_F(ProgramTest, TheWindowShowsBeforeTheIndexOfAHundredThousandAppsIsBuilt) {
    const fs::path library = home / "library.sqlite";
    ASSERT_TRUE(make_library_without_word_index(library, 100'000));
    auto stale = [&]() -> std::int64_t {
        sqlite3* db = nullptr;
        std::int64_t n = -1;
        if (sqlite3_open_v2(library.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            sqlite3_busy_timeout(db, 5000);
            sqlite3_stmt* stmt = nullptr;
            if (sqlite3_prepare_v2(db, "SELECT count(*) FROM app_words_stale", -1, &stmt, nullptr) ==
                    SQLITE_OK &&
                sqlite3_step(stmt) == SQLITE_ROW)
                n = sqlite3_column_int64(stmt, 0);
            sqlite3_finalize(stmt);
        }
        sqlite3_close(db);
        return n;
    };
    Window window = 0;
    auto program = start({"--host-local"}, window);
    ASSERT_NE(window, 0u);
    // The window is there while the library is still being read into the index.
    EXPECT_GT(stale(), 0);
    EXPECT_TRUE(wait_for([&] { return stale() == 0; }, std::chrono::minutes(5))) << stale();
    display.close(window);
    EXPECT_EQ(program->wait_exit(), 0);
}

// What a start does not need stays out of the program's memory. The tray gets the mark as a PNG picture,
// replacing the SVG an earlier build left: where no tray host runs, the toolkit draws the icon in the program
// itself, and an SVG would load an SVG renderer for it. A start that sends no request loads no HTTP library,
// and one that hashes no file and reaches no mail server no TLS library.
TEST_F(ProgramTest, AStartLoadsNeitherAnSvgRendererNorTheHttpLibrary) {
    fs::create_directories(home / "icons");
    std::ofstream(home / "icons" / "brelin.svg") << "<svg xmlns=\"http://www.w3.org/2000/svg\"/>";
    Window window = 0;
    auto program = start({"--host-local"}, window);
    ASSERT_NE(window, 0u);
    ASSERT_TRUE(wait_for([&] { return fs::exists(instance_file_path(home)); }));
    const std::string png = read_file(home / "icons" / "brelin.png");
    ASSERT_GE(png.size(), 24u);
    EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    auto be32 = [&](std::size_t at) {
        return (std::uint32_t(std::uint8_t(png[at])) << 24) |
               (std::uint32_t(std::uint8_t(png[at + 1])) << 16) |
               (std::uint32_t(std::uint8_t(png[at + 2])) << 8) | std::uint32_t(std::uint8_t(png[at + 3]));
    };
    EXPECT_EQ(be32(16), 64u);  // width and height from the header chunk
    EXPECT_EQ(be32(20), 64u);
    EXPECT_FALSE(fs::exists(home / "icons" / "brelin.svg"));
    // The icon is drawn from the main loop soon after the tray is made.
    const fs::path maps = fs::path("/proc") / std::to_string(program->pid()) / "maps";
    EXPECT_FALSE(wait_for([&] { return read_file(maps).find("librsvg") != std::string::npos; },
                          std::chrono::milliseconds(2000)));
    for (const char* library : {"libcurl", "libssl", "libcrypto"})
        EXPECT_EQ(read_file(maps).find(library), std::string::npos) << library;
    display.close(window);
    EXPECT_EQ(program->wait_exit(), 0);
}

// The program's keys reach none of the processes it starts, the web engine's included (its web and network
// processes, with the sandbox and D-Bus helpers they bring), nor any thread of theirs; the block the program
// itself was started with, which /proc shows for its whole life, no longer holds them either.
TEST_F(ProgramTest, NoProcessOfTheProgramHoldsItsKeys) {
    std::vector<std::string> values;
    for (const char* name : {"MOXALT_API_TOKEN", "MOXALT_CLARIFIER_KEY", "MOXALT_VAULT_KEY",
                             "ANTHROPIC_API_KEY", "OPENAI_API_KEY", "OPENCODE_API_KEY", "MISTRAL_API_KEY",
                             "OPENROUTER_API_KEY", "MOXALT_LAB_API_KEY"}) {
        // The vault's must be a key (32 bytes in Base64), or the start stops at it.
        values.push_back(std::string_view(name) == "MOXALT_VAULT_KEY"
                             ? std::string("cHJvZ3JhbS1zZWNyZXQtdmF1bHQta2V5LTMyYnl0ZSE=")
                             : std::string("program-secret-") + name);
        ::setenv(name, values.back().c_str(), 1);
    }
    Window window = 0;
    auto program = start({"--host-local"}, window);
    ASSERT_NE(window, 0u);
    // The main window's page runs in a web process, and its loads go through the network process.
    auto started = [&](std::string_view kind) {
        const auto all = list_processes();
        for (pid_t pid : process_tree(program->pid(), all))
            if (all.at(pid).name.starts_with(kind)) return true;
        return false;
    };
    ASSERT_TRUE(wait_for([&] { return started("WebKitWebProces") && started("WebKitNetworkP"); }))
        << "the web engine's processes did not start";
    const std::vector<pid_t> tree = process_tree(program->pid());
    std::size_t read = 0;
    for (pid_t pid : tree) {
        const fs::path entry = fs::path("/proc") / std::to_string(pid);
        std::vector<fs::path> environs{entry / "environ"};
        std::error_code error;
        for (const auto& task : fs::directory_iterator(entry / "task", error))
            environs.push_back(task.path() / "environ");
        for (const fs::path& file : environs) {
            const std::string text = read_file(file);
            read += !text.empty();
            for (const std::string& value : values)
                EXPECT_EQ(text.find(value), std::string::npos) << value << " in " << file;
        }
    }
    EXPECT_GE(read, tree.size() - 1) << "the environments were not read";
    display.close(window);
    EXPECT_EQ(program->wait_exit(), 0);
}

// Ending the program from outside (the session ending, Ctrl+C, a closed terminal) runs the quit step as
// closing the window does: exit code 0 and no "instance.json" left behind.
TEST_F(ProgramTest, EndSignalsRunTheQuitStep) {
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        Window window = 0;
        auto program = start({"--host-local"}, window);
        ASSERT_NE(window, 0u);
        fs::path instance = instance_file_path(home);
        ASSERT_TRUE(wait_for([&] { return fs::exists(instance); }));
        ASSERT_EQ(::kill(program->pid(), signal), 0);
        EXPECT_EQ(program->wait_exit(), 0) << strsignal(signal);
        EXPECT_FALSE(fs::exists(instance)) << strsignal(signal);
    }
}

TEST_F(ProgramTest, SecondLaunchHandsOverAndWrongKeyGetsNoAnswer) {
    Window window = 0;
    auto first = start({"--host-local"}, window);
    ASSERT_TRUE(wait_for([&] { return fs::exists(instance_file_path(home)); }));
    auto instance = parse_instance(read_file(instance_file_path(home)));
    ASSERT_TRUE(instance.has_value());

    Program second(home, {"--app", "7"});
    EXPECT_EQ(second.wait_exit(), 0);
    EXPECT_EQ(first->wait_exit(100ms), std::nullopt) << "the running instance must stay";

    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(instance->port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    std::string line = app_launch_line("0000000a-0000-4000-8000-000000000000", 7);
    ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
    char buf[8];
    EXPECT_EQ(::recv(fd, buf, sizeof buf, 0), 0);  // closed without a word
    ::close(fd);

    close_main_then_app_window(*first, window);
    EXPECT_EQ(first->wait_exit(), 0);
}

// Every start that ends without running (an "--app" start that hands its app over, a plain second start
// that has the running instance show its window, "--help") ends before the dynamic loader opens any library
// bound at its first call: WebKit, GTK and their hundred-odd libraries among them (the build's own list of
// them, one row each). The loader's own record of the files it opened says so.
TEST_F(ProgramTest, AStartThatHandsOverOpensNoneOfTheLibrariesBoundAtFirstCall) {
    const fs::path list = build_paths::program().parent_path().parent_path() / "generated/lazy/libraries.txt";
    if (!fs::exists(list)) GTEST_SKIP() << "this build binds every library at start";
    std::vector<std::string> sonames;
    std::istringstream lines(read_file(list));
    for (std::string soname, path; lines >> soname >> path;) sonames.push_back(soname);
    ASSERT_TRUE(std::ranges::find(sonames, "libwebkit2gtk-4.1.so.0") != sonames.end());
    ASSERT_TRUE(std::ranges::find(sonames, "libgtk-3.so.0") != sonames.end());

    Window window = 0;
    auto first = start({"--host-local"}, window);
    ASSERT_TRUE(wait_for([&] { return fs::exists(instance_file_path(home)); }));
    const std::vector<std::string> starts[] = {{"--app", "7"}, {}, {"--help"}};
    for (std::size_t i = 0; i < std::size(starts); ++i) {
        SCOPED_TRACE("start " + std::to_string(i));
        const std::string record = "loader-" + std::to_string(i);
        {
            ScopedEnv env;
            env.set("LD_DEBUG", "files");
            env.set("LD_DEBUG_OUTPUT", (home / record).string());
            Program second(home, starts[i]);
            EXPECT_EQ(second.wait_exit(), 0);
        }
        std::string opened;
        for (const auto& entry : fs::directory_iterator(home))
            if (entry.path().filename().string().starts_with(record + ".")) opened += read_file(entry.path());
        ASSERT_NE(opened.find("file=libglib-2.0.so.0"), std::string::npos) << "the loader recorded nothing";
        for (const std::string& soname : sonames)
            EXPECT_EQ(opened.find("file=" + soname + " "), std::string::npos) << soname;
    }
    EXPECT_EQ(first->wait_exit(100ms), std::nullopt) << "the running instance must stay";

    close_main_then_app_window(*first, window);
    EXPECT_EQ(first->wait_exit(), 0);
}

int connect_loopback(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return fd;
}

// Two idle local connections do not make "--app" start a second instance: the launch reaches the running
// one while they are still open (inside their 2 s), and a second plain start ends without touching the
// running instance's files.
TEST_F(ProgramTest, LaunchGetsThroughIdleConnectionsAndASecondStartLeavesTheFolderAlone) {
    Window window = 0;
    auto first = start({"--host-local"}, window);
    ASSERT_TRUE(wait_for([&] { return fs::exists(instance_file_path(home)); }));
    std::string instance_text = read_file(instance_file_path(home));
    auto instance = parse_instance(instance_text);
    ASSERT_TRUE(instance.has_value());

    // A plain second start asks the running instance to show its window, and ends. It goes first: the
    // instance acts on hand-overs in the order they came, so once the launched app's window shows below,
    // this show is behind it and cannot bring the main window back after it is closed.
    Program second(home, {"--host-local"});
    EXPECT_EQ(second.wait_exit(), 0);
    EXPECT_EQ(first->wait_exit(100ms), std::nullopt) << "the running instance must stay";
    EXPECT_EQ(read_file(instance_file_path(home)), instance_text);

    int idle[2] = {connect_loopback(instance->port), connect_loopback(instance->port)};
    auto started = std::chrono::steady_clock::now();
    Program launch(home, {"--app", "7"});
    EXPECT_EQ(launch.wait_exit(), 0);
    auto took = std::chrono::steady_clock::now() - started;
    std::printf("--app 7 beside two idle connections: handed over in %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    // The listener drops an idle connection after its 2 s deadline; on a loaded machine starting the launcher
    // alone can take that long, so the idle ones are only checked when the hand-over came well before it.
    const bool quick = took < std::chrono::milliseconds(1500);
    for (int fd : idle) {
        char buf[4];
        if (quick) {
            EXPECT_EQ(::recv(fd, buf, sizeof buf, MSG_DONTWAIT), -1) << "an idle connection ended first";
        }
        ::close(fd);
    }
    EXPECT_EQ(read_file(instance_file_path(home)), instance_text);

    close_main_then_app_window(*first, window);
    EXPECT_EQ(first->wait_exit(), 0);
    EXPECT_FALSE(fs::exists(instance_file_path(home)));
    // The folder is free again for the next start.
    Window again = 0;
    auto next = start({"--host-local"}, again);
    ASSERT_NE(again, 0u);
    display.close(again);
    EXPECT_EQ(next->wait_exit(), 0);
}

TEST_F(ProgramTest, UnreadableLibraryFallsBackToMemoryAndLeavesTheFileAlone) {
    std::ofstream(home / "library.sqlite") << "not a database";
    Window window = 0;
    auto program = start({"--host-local"}, window);
    ASSERT_NE(window, 0u);
    display.close(window);
    EXPECT_EQ(program->wait_exit(), 0);
    EXPECT_EQ(read_file(home / "library.sqlite"), "not a database");
}

TEST_F(ProgramTest, RestartPutsTheWindowWhereItWas) {
    std::ofstream(window_state_path(home)) << R"({"x":120,"y":70,"w":900,"h":640,"maximized":false})";
    Window window = 0;
    auto program = start({"--host-local"}, window);
    ASSERT_NE(window, 0u);
    Rect placed;
    EXPECT_TRUE(wait_for([&] {
        return (placed = display.geometry(window)) == Rect{120, 70, 900, 640};
    })) << placed.x
        << "," << placed.y << " " << placed.w << "x" << placed.h;
    display.close(window);
    EXPECT_EQ(program->wait_exit(), 0);
    EXPECT_EQ(read_file(window_state_path(home)),
              "{\n  \"x\": 120,\n  \"y\": 70,\n  \"w\": 900,\n  \"h\": 640,\n  \"maximized\": false\n}");
}

// A local storage of our own pages as WebKit keeps it, with one value.
void write_local_storage(const fs::path& file, const std::string& key, const std::string& value) {
    fs::create_directories(file.parent_path());
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE ItemTable (key TEXT UNIQUE ON CONFLICT REPLACE, "
                           "value BLOB NOT NULL ON CONFLICT FAIL)",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    std::string utf16;  // ASCII as UTF-16, little-endian
    for (char c : value) utf16 += std::string{c, '\0'};
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(
        sqlite3_prepare_v2(db, "INSERT INTO ItemTable (key, value) VALUES (?1, ?2)", -1, &stmt, nullptr),
        SQLITE_OK);
    sqlite3_bind_text(stmt, 1, key.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_blob(stmt, 2, utf16.data(), static_cast<int>(utf16.size()), SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE);
    sqlite3_finalize(stmt);
    sqlite3_close(db);
}

// The value WebKit keeps under `key` in the local storage of our own pages (app://localhost) somewhere under
// `folder`, read from its database as the program left it; none before it is written.
std::optional<std::string> kept_in_local_storage(const fs::path& folder, const std::string& key) {
    std::error_code ec;
    fs::path file;
    for (auto it = fs::recursive_directory_iterator(folder, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        if (it->path().filename() == "app_localhost_0.localstorage") file = it->path();
    if (file.empty()) return std::nullopt;
    sqlite3* db = nullptr;
    std::optional<std::string> value;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT value FROM ItemTable WHERE key = ?1", -1, &stmt, nullptr) ==
            SQLITE_OK) {
            sqlite3_bind_text(stmt, 1, key.c_str(), -1, SQLITE_TRANSIENT);
            if (sqlite3_step(stmt) == SQLITE_ROW) {
                // Kept as UTF-16: the texts here are ASCII, one byte of each pair.
                const auto* bytes = static_cast<const char*>(sqlite3_column_blob(stmt, 0));
                const int size = sqlite3_column_bytes(stmt, 0);
                value.emplace();
                for (int i = 0; i + 1 < size; i += 2) value->push_back(bytes[i]);
            }
        }
        sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return value;
}

// The files under `folder` with their sizes, a line each: what a failing test shows of the data folder.
std::string files_under(const fs::path& folder) {
    std::string lines;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code size_ec;
        const auto size = it->is_regular_file(size_ec) ? it->file_size(size_ec) : 0;
        lines +=
            "  " + fs::relative(it->path(), folder, size_ec).string() + " " + std::to_string(size) + "\n";
    }
    return lines;
}

// An app that keeps a value when it finds none, and when it finds one keeps what it found under "found".
constexpr const char* kKeeper = R"HTML(<script>
(async () => {
  const found = await brelin.storage.get("kept");
  if (found === null) await brelin.storage.set("kept", "from the first run");
  else await brelin.storage.set("found", found);
})();
</script>)HTML";

// What an app keeps is in the data folder and there again at the next start: on its first run the app keeps
// a value; started again on the same data folder, it finds it and keeps what it found under another name.
TEST_F(ProgramTest, WhatAnAppKeepsIsThereAfterARestart) {
    const std::int64_t app = make_library_app(home / "library.sqlite", "Keeper", kKeeper);
    ASSERT_GT(app, 0);
    const std::string prefix = "brelin:app-" + std::to_string(app) + ":";
    const fs::path web = home / "web";
    for (const char* wanted : {"kept", "found"}) {
        Window window = 0;
        auto program = start({"--host-local", "--app", std::to_string(app)}, window);
        ASSERT_NE(window, 0u);
        std::optional<std::string> value;
        // A generous bound: the program starting and its app page loading on a loaded machine. WebKit may
        // hold the write back until it ends, so what it has not shown by then must be there after the quit.
        wait_for([&] { return (value = kept_in_local_storage(web, prefix + wanted)).has_value(); }, 90s);
        const std::string shown = display.title(window);
        display.close(window);
        EXPECT_EQ(program->wait_exit(), 0);
        if (!value) value = kept_in_local_storage(web, prefix + wanted);
        EXPECT_EQ(value.value_or("(nothing)"), "\"from the first run\"")
            << "under " << wanted << "; the window's title was \"" << shown << "\"; the data folder holds:\n"
            << files_under(home);
    }
    // Nothing went to WebKit's default place.
    EXPECT_FALSE(kept_in_local_storage(home / "xdg-data", prefix + "kept").has_value());
}

// The first start of the default data folder moves what WebKit's default place kept into the data folder, and
// the app finds its value there.
TEST_F(ProgramTest, TheFirstStartMovesWhatWebKitKeptIntoTheDataFolder) {
    const fs::path data_folder = home / "xdg-data" / "Brelin";
    fs::create_directories(data_folder);
    const std::int64_t app = make_library_app(data_folder / "library.sqlite", "Keeper", kKeeper);
    ASSERT_GT(app, 0);
    const std::string prefix = "brelin:app-" + std::to_string(app) + ":";
    const fs::path old_place = home / "xdg-data" / "brelinapp";
    write_local_storage(old_place / "localstorage" / "app_localhost_0.localstorage", prefix + "kept",
                        "\"from before\"");

    Window window = 0;
    auto program = std::make_unique<Program>(
        home, std::vector<std::string>{"--host-local", "--app", std::to_string(app)}, true);
    std::optional<Window> found;
    ASSERT_TRUE(wait_for([&] { return (found = display.window_of(program->pid())).has_value(); }));
    window = *found;
    std::optional<std::string> value;
    EXPECT_TRUE(wait_for(
        [&] { return (value = kept_in_local_storage(data_folder / "web", prefix + "found")).has_value(); },
        90s))
        << "the app found nothing";
    EXPECT_EQ(value.value_or(""), "\"from before\"");
    EXPECT_FALSE(fs::exists(old_place));
    display.close(window);
    EXPECT_EQ(program->wait_exit(), 0);
}

// A start against a library server that fails shows its failure window within the start-up's limit on each
// call, whether nothing listens there, the server takes the connection and never answers (the start-up's
// error report, on by default, goes to the same silent server and is sent only once the window is up), or
// it answers its health and who is signed in but never the model login (the main window then shows). An end
// signal while the failure window is up ends the program as its Quit does.
TEST_F(ProgramTest, AFailingServerShowsItsWindowWithinTheLimitAndAnEndSignalEndsIt) {
    using Clock = std::chrono::steady_clock;
    // Nothing listens on a port that was just given up.
    const int gone = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ASSERT_EQ(::bind(gone, reinterpret_cast<sockaddr*>(&address), size), 0);
    ASSERT_EQ(::getsockname(gone, reinterpret_cast<sockaddr*>(&address), &size), 0);
    const int nothing_port = ntohs(address.sin_port);
    ::close(gone);
    // Takes connections and never reads them.
    const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    address.sin_port = 0;
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(silent, 16), 0);
    size = sizeof address;
    ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &size), 0);
    const int silent_port = ntohs(address.sin_port);
    // Answers all but the model login.
    api::testing::FakeApiServer server;
    auto gate = std::make_shared<api::testing::Gate>();
    server.on_signed_in(
        "GET", "/v1/auth/me",
        api::testing::Reply::json(200, R"({"id":"u1","email":"a@b.c","name":"A","role":"user"})"));
    server.on_signed_in("GET", "/v1/model-login", api::testing::Reply::json(200, "{}").hold_at(0, gate));
    ::setenv("MOXALT_API_TOKEN", server.issue_token().c_str(), 1);

    struct Row {
        const char* name;
        std::string url;
        bool fails;  // the failure window, else the main window
    };
    const Row rows[] = {
        {"nothing listening", "http://127.0.0.1:" + std::to_string(nothing_port), true},
        {"silent server", "http://127.0.0.1:" + std::to_string(silent_port), true},
        {"no model login", server.base_url(), false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::ofstream(home / "config.toml") << "[storage]\nmode = \"api\"\napi_url = \"" << row.url << "\"\n";
        const auto started = Clock::now();
        Program program(home, {});
        std::optional<Window> shown;
        ASSERT_TRUE(wait_for([&] { return (shown = display.window_of(program.pid())).has_value(); }, 60s));
        const auto took = Clock::now() - started;
        std::printf(
            "%s: a window after %lld ms\n", row.name,
            static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
        // One limit and the program's own start (seconds on a busy machine), never two limits one after the
        // other, nor a call without one.
        EXPECT_LT(took, api::kStartupCallLimit + 12s);
        EXPECT_EQ(display.title(*shown), "Brelin");
        ASSERT_EQ(::kill(program.pid(), SIGTERM), 0);
        // Quit in the failure window ends the start with the failure's code; the main window's quit step
        // with 0.
        EXPECT_EQ(program.wait_exit(10s), std::optional<int>(row.fails ? 1 : 0));
    }
    gate->open();
    ::unsetenv("MOXALT_API_TOKEN");
    ::close(silent);
}

}  // namespace
}  // namespace brelin
