// The update commands against a loopback fake of the maker's server and of the release feed: the update
// check on the server's health answer, and the install of a signed package into a test build marked as an
// AppImage (in a temporary folder) or a deb (through a stub pkexec), with a host that records the process
// steps instead of starting or ending anything.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <fstream>
#include <mutex>
#include <sstream>

#include "app/desktop/desktop_shell.hpp"
#include "app/tests/test_app.hpp"
#include "app/updates/update_host.hpp"
#include "base/file.hpp"
#include "base/version.hpp"
#include "core/api/tests/fake_server.hpp"
#include "core/async/runtime.hpp"
#include "core/config.hpp"
#include "core/http/client.hpp"
#include "core/updates/tests/test_signer.hpp"

namespace brelin {
namespace {

namespace fs = std::filesystem;
using api::testing::FakeApiServer;
using api::testing::Gate;
using api::testing::Reply;
using updates::testing::TestSigner;

// Versions around the running build's, so the cases hold whatever version the project is at.
std::array<int, 3> running_parts() {
    // Reads "1.4.2" as {1, 4, 2}. Text after the third number is ignored, and a part that is not
    // there stays 0, so "1.4" gives {1, 4, 0}.
    std::array<int, 3> parts{};
    std::istringstream in{std::string(kAppVersion)};
    char dot = 0;
    in >> parts[0] >> dot >> parts[1] >> dot >> parts[2];
    return parts;
}
std::string next_version() {
    auto [major, minor, patch] = running_parts();
    return fmt::format("{}.{}.{}", major, minor, patch + 1);
}
std::string previous_version() {
    auto [major, minor, patch] = running_parts();
    // From 1.4.2 this gives 1.4.1. With a patch of 0 it goes down one minor version instead, so
    // 1.4.0 gives 1.3.99.
    return patch > 0 ? fmt::format("{}.{}.{}", major, minor, patch - 1)
                     : fmt::format("{}.{}.99", major, minor - 1);
}
// `text` with {current}, {next}, {next_minor}, {next_major} and {major_minor} put in.
std::string versions_in(std::string text) {
    auto [major, minor, patch] = running_parts();
    // With 1.4.2 running, {next} becomes 1.4.3, {next_minor} 1.5.0, {next_major} 2 and
    // {major_minor} 1.4. The braces belong to the names, so {next} does not match the start of
    // {next_minor}.
    const std::pair<std::string, std::string> names[] = {
        {"{current}", std::string(kAppVersion)},
        {"{next}", next_version()},
        {"{next_minor}", fmt::format("{}.{}.0", major, minor + 1)},
        {"{next_major}", std::to_string(major + 1)},
        {"{major_minor}", fmt::format("{}.{}", major, minor)},
    };
    // The search goes on behind the value just put in, so inserted text is not scanned again and
    // the loop ends.
    for (const auto& [name, value] : names)
        for (auto at = text.find(name); at != std::string::npos; at = text.find(name, at + value.size()))
            text.replace(at, name.size(), value);
    return text;
}

// The page's events and the saved window state, as the shell would see them.
class RecordingShell : public DesktopShell {
  public:
    void emit(std::string label, std::string event, std::string payload) override {
        // Events can come from a runtime thread while the test's own thread reads `progress`, so
        // both sides take this mutex. `saved` is atomic for the same reason.
        std::lock_guard lock(mutex);
        if (event == "update://progress" && label == "main") progress.push_back(parse_json(payload).value());
    }
    void restore_main_window() override {}
    void quit() override {}
    void set_tray_labels(std::string, std::string) override {}
    void save_main_window_state() override { ++saved; }
    std::mutex mutex;
    std::vector<Json> progress;
    std::atomic<int> saved = 0;
};

// The process steps of an install, recorded.
class RecordingHost : public UpdateHost {
  public:
    // Hands out the current value on each call, so a test can change the installer kind or the
    // feed address between two commands and the next one works with it.
    UpdateSettings settings() const override { return settings_value; }
    // Keeps the program's path and drops the arguments, so these tests say nothing about what the
    // new process is passed. It reports success, so the install goes on to its exit step.
    std::expected<void, std::string> start_detached(const fs::path& program,
                                                    const std::vector<std::string>& args) override {
        started.push_back(program);
        (void)args;
        return {};
    }
    // Returns to its caller instead of ending the process. The command can then still give the
    // answer the tests wait for.
    void exit_now() override { ++exits; }
    std::optional<fs::path> installed_executable() const override { return executable; }

    UpdateSettings settings_value;
    std::optional<fs::path> executable;
    // `started` and `exits` have no lock. The tests look at them only after the command's answer
    // has arrived, and must keep to that order.
    std::vector<fs::path> started;
    int exits = 0;
};

class UpdateCommands : public ::testing::Test {
  protected:
    UpdateCommands() {
        // The runtime has to come first: the services keep a plain pointer to it, and the HTTP
        // client is opened on its event loop.
        runtime = Runtime::start({.io_threads = 1, .blocking_threads = 1});
        app.state->services.runtime = runtime.get();
        app.state->http = *http::Client::open(http::shared_client_options(&runtime->io()));
        app.state->services.desktop = shell;
        app.state->services.update_host = host;
        // Both variables could be set in the environment the tests run in. One would switch the
        // check off, the other would name an AppImage that is not the test's own.
        app.env.unset("MOXALT_NO_UPDATE_CHECK");
        app.env.unset("APPIMAGE");
        host->settings_value = {feed.base_url() + "/latest.json", signer.public_key_setting(), false,
                                InstallerKind::appimage, "x86_64"};
    }
    ~UpdateCommands() override {
        // `app` is declared before `runtime` and so is destroyed after it. Left to the members'
        // own destruction, the client held in `app.state` would end when its runtime is already
        // gone.
        runtime->stop();
        // The HTTP client's end is posted to the runtime's event loop, which must outlive it.
        app.state->http = nullptr;
    }

    // Blocks until the command has answered. A test that needs a command still under way uses
    // `app.call_later` directly and keeps what it returns.
    IpcAnswer call(const std::string& command) { return app.call_later(command).get(); }

    // The library on the fake server, so the check asks it.
    void use_server(const std::string& address) {
        // The address is saved just as given, trailing slashes included, so trimming it is left to
        // the code under test. A failed ASSERT here leaves only this helper, not the test that
        // called it.
        Config config;
        config.storage = Storage{StorageMode::api, address};
        ASSERT_TRUE(save_config(config).has_value());
    }

    // A manifest announcing `version` for this machine at "/pkg" with the signature of `signed_bytes`.
    void announce(const std::string& version, const std::string& signed_bytes, bool unhashed = false) {
        // Only the manifest is set up here; the test serves "/pkg" itself. The signature covers
        // `signed_bytes`, whatever is served there later. The platform key "linux-x86_64" has to
        // agree with the "x86_64" in the host's settings.
        OrderedJson manifest = OrderedJson::object();
        manifest["version"] = version;
        manifest["notes"] = "Faster.";
        manifest["platforms"]["linux-x86_64"] = {
            {"url", feed.base_url() + "/pkg"},
            {"signature", signer.manifest_signature(signed_bytes, unhashed)}};
        feed.on("GET", "/latest.json", Reply::json(200, to_json_text(manifest)));
    }

    // A running AppImage in a folder of its own.
    fs::path place_appimage() {
        // The folder holds nothing but the AppImage, so a test can find a leftover temporary file
        // by counting the entries: the count must stay 1.
        const fs::path folder = app.dir.path() / "Applications";
        fs::create_directories(folder);
        const fs::path appimage = folder / "Brelin.AppImage";
        std::ofstream(appimage, std::ios::binary) << "old program";
        ::chmod(appimage.c_str(), 0751);
        // The constructor unset this variable, so only tests that call this helper run as an
        // AppImage with a known file.
        app.env.set("APPIMAGE", appimage.string());
        return appimage;
    }

    testing::TestApp app;
    std::unique_ptr<Runtime> runtime;
    FakeApiServer server;
    // The release feed is a server apart from the library's, so the requests of the update check
    // and those of an install are recorded separately.
    FakeApiServer feed;
    TestSigner signer;
    std::shared_ptr<RecordingShell> shell = std::make_shared<RecordingShell>();
    std::shared_ptr<RecordingHost> host = std::make_shared<RecordingHost>();
};

// ---- check_update ----

TEST_F(UpdateCommands, CheckReadsTheServersHealthAnswer) {
    use_server(server.base_url() + "///");
    // Has no outer braces, because the loop below joins these members and the case's own into one
    // object.
    const std::string base = R"("name":"moxalt-server","version":"1.4.0","protocol":2)";
    const Json v12 = {{"current", kAppVersion},
                      {"latest", versions_in("{next_major}.2")},
                      {"url", "https://brelin.example/dl"},
                      {"notes", ""},
                      {"required", false}};
    // The expected answer for a newer release. `current` is the running version as it stands, and
    // `latest` is the announced one without a leading "v".
    auto notice = [](std::string latest, bool required, std::string notes = "") {
        return Json{{"current", kAppVersion},
                    {"latest", latest},
                    {"url", "https://brelin.example/dl"},
                    {"notes", notes},
                    {"required", required}};
    };
    struct Case {
        std::string releases;  // the health answer's members after the baseline ones
        Json answer;
    };
    const Case cases[] = {
        {versions_in(
             R"("releases":{"desktop":{"latest":"v{next_major}.2","url":"https://brelin.example/dl"}})"),
         v12},
        {versions_in(R"("releases":{"desktop":{"latest":"v{next_major}.2"}})"), nullptr},
        {versions_in(
             R"("releases":{"desktop":{"latest":"{current}-beta.2","url":"https://brelin.example/dl"}})"),
         nullptr},
        {versions_in(R"("releases":{"desktop":{"latest":"{current}+7","url":"https://brelin.example/dl"}})"),
         nullptr},
        {versions_in(R"("releases":{"desktop":{"latest":"{current}.1","url":"https://brelin.example/dl"}})"),
         nullptr},
        {versions_in(
             R"("releases":{"desktop":{"latest":"{major_minor}.x","url":"https://brelin.example/dl"}})"),
         nullptr},
        {versions_in(R"("releases":{"desktop":{"latest":"{next_minor}","url":"https://brelin.example/dl"}})"),
         notice(versions_in("{next_minor}"), false)},
        {versions_in(R"("releases":{"desktop":{"latest":"{next_major}","url":"https://brelin.example/dl"}})"),
         notice(versions_in("{next_major}"), false)},
        {versions_in(
             R"("releases":{"desktop":{"latest":"{next}","minimum":"{next}","url":"https://brelin.example/dl","notes":" Faster. "}})"),
         notice(versions_in("{next}"), true, "Faster.")},
        {versions_in(
             R"("releases":{"desktop":{"latest":"{next}","minimum":"{current}","url":"https://brelin.example/dl"}})"),
         notice(versions_in("{next}"), false)},
        {versions_in(
             R"("releases":{"desktop":{"latest":"{next}","minimum":"soon","url":"https://brelin.example/dl"}})"),
         notice(versions_in("{next}"), false)},
        {versions_in(R"("release":{"latest":"{next}","url":"https://brelin.example/dl"})"),
         notice(versions_in("{next}"), false)},
        {versions_in(
             R"("release":{"latest":"2.0.0","url":"https://brelin.example/dl"},"releases":{"desktop":{"latest":"{next}","url":"https://brelin.example/dl"}})"),
         notice(versions_in("{next}"), false)},
        {versions_in(R"("releases":{"ios":{"latest":"2.0.0","url":"https://brelin.example/dl"}})"), nullptr},
        {versions_in(R"("releases":{"desktop":{"latest":"{next}","url":"  https://brelin.example/dl  "}})"),
         notice(versions_in("{next}"), false)},
        {versions_in(R"("releases":{"desktop":{"latest":"{next}","url":"http://brelin.example/dl"}})"),
         nullptr},
        {versions_in(R"("releases":{"desktop":{"latest":"{next}","url":"HTTPS://brelin.example/dl"}})"),
         nullptr},
    };
    for (const Case& c : cases) {
        server.set_health(Reply::json(200, "{" + base + "," + c.releases + "}"));
        auto answer = call("check_update");
        ASSERT_TRUE(answer) << answer.error();
        // Compared as parsed JSON, so the spacing of the answer's text does not matter. The case's
        // own members are printed on a failure, as the loop has no other name for it.
        EXPECT_EQ(parse_json(*answer).value(), c.answer) << c.releases;
    }
    const auto asked = server.requests();
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.back().target, "/v1/health");  // every trailing "/" removed
    // The check goes out without credentials, although it asks the server the library is kept on.
    EXPECT_FALSE(asked.back().has_header("Authorization"));
    EXPECT_EQ(asked.back().header("User-Agent"), "MoxAlt/" + std::string(kAppVersion));

    // The body would announce a release, but a 503 answer is not used. That and an answer without
    // any members both give null rather than an error, so a failing server does not show up as a
    // failed command.
    server.set_health(
        Reply::json(503, "{" + base + R"(,"release":{"latest":"2.0.0","url":"https://x.example"}})"));
    EXPECT_EQ(*call("check_update"), "null");
    server.set_health(Reply::json(200, "{}"));
    EXPECT_EQ(*call("check_update"), "null");
}

TEST_F(UpdateCommands, CheckSendsNothingWhenToldSoOrWithoutAServer) {
    // The server has a release to announce from the start, so a null answer below cannot come from
    // a lack of news.
    server.set_health(Reply::json(
        200,
        R"({"name":"moxalt-server","version":"1","protocol":2,"release":{"latest":"2.0.0","url":"https://x.example"}})"));
    EXPECT_EQ(*call("check_update"), "null");  // no server address: nothing to ask
    use_server(server.base_url());
    app.env.set("MOXALT_NO_UPDATE_CHECK", "");
    EXPECT_EQ(*call("check_update"), "null");
    // Covers both calls above: neither the one without an address nor the one with the variable
    // set reached the server.
    EXPECT_TRUE(server.requests().empty());
    app.env.unset("MOXALT_NO_UPDATE_CHECK");
    // The same server and release give a notice once the variable is gone, which shows that the
    // variable alone held the check back.
    EXPECT_EQ(parse_json(*call("check_update")).value()["latest"], "2.0.0");
    // A wrong token is refused with an error, unlike the quiet null of a check that finds nothing.
    EXPECT_EQ(app.call("check_update", R"({"token":"wrong"})").error(), "unauthorized");
}

// ---- can_install_update, install_update ----

TEST_F(UpdateCommands, AnAppImageIsReplacedByTheVerifiedPackageAndStartedAnew) {
    const fs::path appimage = place_appimage();
    // 20011 bytes served in pieces of 4096 make four full pieces and one of 3627, enough for more
    // than one progress event.
    const std::string package = std::string(20000, 'n') + "new program";
    announce(next_version(), package);
    feed.on("GET", "/pkg", Reply::text(200, "application/octet-stream", package).pieces(4096));
    EXPECT_EQ(*call("can_install_update"), "true");

    auto answer = call("install_update");
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(read_regular_file(appimage, 1 << 20).value(), package);
    struct stat info {};
    ASSERT_EQ(::stat(appimage.c_str(), &info), 0);
    // 0751 is an unlikely default, so finding it again shows that the replacement took over the
    // old file's mode and can still be run.
    EXPECT_EQ(info.st_mode & 07777, 0751u);
    // Nothing else is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(appimage.parent_path()), fs::directory_iterator()), 1);
    // A finished install saves the window state, starts the new program and exits, once each. The
    // counts do not show in which order.
    EXPECT_EQ(shell->saved.load(), 1);
    EXPECT_EQ(host->started, std::vector<fs::path>{appimage});
    EXPECT_EQ(host->exits, 1);
    std::lock_guard lock(shell->mutex);
    // Only a lower bound, since the client may receive several served pieces in one read and
    // report them together.
    ASSERT_GE(shell->progress.size(), 2u);
    for (std::size_t i = 0; i < shell->progress.size(); ++i) {
        EXPECT_TRUE(shell->progress[i]["total"].is_null());
        if (i > 0) {
            // `done` is a running total and not the size of a piece, so it has to grow with each
            // event and end at the full 20011 bytes.
            EXPECT_GT(shell->progress[i]["done"], shell->progress[i - 1]["done"]);
        }
    }
    EXPECT_EQ(shell->progress.back()["done"], package.size());
}

TEST_F(UpdateCommands, ASystemPackageGoesToThePackageToolThroughPkexec) {
    // A system package is not started from its own file, so the host names the installed program
    // to start again. The path need not exist, because the recording host only notes it.
    host->executable = app.dir.path() / "usr-bin-brelin";
    // A stub pkexec that records its arguments and the package it was handed (its last argument).
    const fs::path bin = app.dir.path() / "bin";
    fs::create_directories(bin);
    const fs::path record = app.dir.path() / "pkexec-args";
    const fs::path handed = app.dir.path() / "handed";
    // Writes its arguments one a line, lets the loop run through to the last one and copies that
    // file. The copy has to be made while the stub runs, since the package's folder is removed
    // afterwards.
    std::ofstream(bin / "pkexec") << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << record.string()
                                  << "'\nfor a; do last=$a; done\ncp \"$last\" '" << handed.string() << "'\n";
    ::chmod((bin / "pkexec").c_str(), 0755);
    // The stub's folder goes in front so that its `pkexec` is found first. The rest of the path
    // stays, because the stub itself needs `cp`.
    app.env.set("PATH", bin.string() + ":" + std::getenv("PATH"));
    const std::string package = "system package bytes";
    announce(next_version(), package);
    feed.on("GET", "/pkg", Reply::text(200, "application/octet-stream", package));

    struct Case {
        InstallerKind kind;
        std::string tool;  // the arguments before the package, one a line
        std::string name;
    };
    const Case cases[] = {
        {InstallerKind::deb, "/usr/bin/apt-get\ninstall\n-y\n", "/update.deb\n"},
        {InstallerKind::rpm, "/usr/bin/rpm\n-U\n", "/update.rpm\n"},
    };
    for (const Case& c : cases) {
        host->settings_value.kind = c.kind;
        host->started.clear();
        auto answer = call("install_update");
        ASSERT_TRUE(answer) << answer.error();
        const std::string args = read_regular_file(record, 4096).value();
        // The "/" added to the expected tool arguments shows that the package's absolute path
        // follows them directly, with no further option in between.
        EXPECT_TRUE(args.starts_with(c.tool + "/")) << args;
        EXPECT_TRUE(args.ends_with(c.name)) << args;
        EXPECT_EQ(read_regular_file(handed, 4096).value(), package);
        // The package's private folder is gone again.
        const std::size_t start = args.rfind("\n/") + 1;
        // The last newline followed by "/" comes right before the package's path, and the final
        // newline is cut off. From "-y\n/tmp/a/update.deb\n" this takes "/tmp/a/update.deb", whose
        // parent "/tmp/a" must be gone.
        EXPECT_FALSE(fs::exists(fs::path(args.substr(start, args.size() - start - 1)).parent_path())) << args;
        EXPECT_EQ(host->started, std::vector<fs::path>{*host->executable});
    }
    // `started` is cleared for each kind but these counters are not, so two installs leave 2 in
    // both.
    EXPECT_EQ(host->exits, 2);
    EXPECT_EQ(shell->saved.load(), 2);

    // A refused authorisation leaves the program running.
    std::ofstream(bin / "pkexec") << "#!/bin/sh\nexit 126\n";
    // pkexec exits with 126 when the user dismisses the authorisation dialog. The rewritten stub
    // keeps its executable mode, so it needs no second chmod.
    host->started.clear();
    EXPECT_EQ(call("install_update").error(), "The update was not authorised.");
    EXPECT_TRUE(host->started.empty());
    EXPECT_EQ(host->exits, 2);
}

TEST_F(UpdateCommands, NothingToInstallAnswersFalse) {
    place_appimage();
    struct Case {
        const char* what;
        Reply manifest;
    };
    // None of these is an error: the command answers false. The signature "s" is no real one, so
    // the running version and the foreign platform must be ruled out before any signature is read.
    const Case cases[] = {
        {"the running version",
         Reply::json(200, R"({"version":")" + std::string(kAppVersion) + R"(","url":"u","signature":"s"})")},
        {"other platforms only",
         Reply::json(
             200, versions_in(
                      R"({"version":"{next}","platforms":{"windows-x86_64":{"url":"u","signature":"s"}}})"))},
        {"bad JSON", Reply::json(200, R"({"version":)")},
        {"no manifest", Reply::text(404, "text/plain", "missing")},
    };
    for (const Case& c : cases) {
        feed.on("GET", "/latest.json", c.manifest);
        auto answer = call("install_update");
        ASSERT_TRUE(answer) << c.what << ": " << answer.error();
        EXPECT_EQ(*answer, "false") << c.what;
    }
    // A build no packaging step marked asks nothing at all.
    host->settings_value.kind = InstallerKind::unknown;
    // Counted after the cases above, so that the two calls below can be shown to add no request.
    const std::size_t asked = feed.requests().size();
    EXPECT_EQ(*call("can_install_update"), "false");
    EXPECT_EQ(*call("install_update"), "false");
    EXPECT_EQ(feed.requests().size(), asked);
    // The kind is put back first, so that the emptied feed address is the only reason left for
    // answering false.
    host->settings_value.kind = InstallerKind::appimage;
    host->settings_value.feed_url.clear();
    EXPECT_EQ(*call("can_install_update"), "false");
    EXPECT_TRUE(host->started.empty());
}

TEST_F(UpdateCommands, ABadDownloadOrSignatureLeavesEveryFileAsItWas) {
    const fs::path appimage = place_appimage();
    const std::string package = "new program";
    // Same length and only the first byte differs, so a check of the size alone would let it
    // through.
    std::string changed = package;
    changed[0] = 'N';
    TestSigner other;
    struct Case {
        const char* what;
        std::string signature;
        Reply download;
        std::string error;
    };
    // In the first three cases the signature has a readable form, so the failure lies in the
    // download, the bytes or the key. The last one signs the right bytes with the right key and is
    // refused for its form alone, hence the other message.
    const Case cases[] = {
        {"404", signer.manifest_signature(package), Reply::text(404, "text/plain", "gone"),
         "Download request failed with status: 404 Not Found"},
        {"a changed byte", signer.manifest_signature(package),
         Reply::text(200, "application/octet-stream", changed), "The update's signature does not match."},
        {"another key", other.manifest_signature(package),
         Reply::text(200, "application/octet-stream", package), "The update's signature does not match."},
        {"the unhashed form", signer.manifest_signature(package, true),
         Reply::text(200, "application/octet-stream", package), "The update's signature could not be read."},
    };
    for (const Case& c : cases) {
        // This manifest has the address and signature at the top level instead of under a
        // platform, a form the install command takes as well.
        OrderedJson manifest = {
            {"version", next_version()}, {"url", feed.base_url() + "/pkg"}, {"signature", c.signature}};
        feed.on("GET", "/latest.json", Reply::json(200, to_json_text(manifest)));
        feed.on("GET", "/pkg", c.download);
        EXPECT_EQ(call("install_update").error(), c.error) << c.what;
        // Checked after each case, so the message tells which failure touched the program or left
        // a file beside it.
        EXPECT_EQ(read_regular_file(appimage, 4096).value(), "old program") << c.what;
        EXPECT_EQ(std::distance(fs::directory_iterator(appimage.parent_path()), fs::directory_iterator()), 1)
            << c.what;
    }
    // No failed install may get as far as saving the window state, starting a program or exiting.
    EXPECT_EQ(shell->saved.load(), 0);
    EXPECT_TRUE(host->started.empty());
    EXPECT_EQ(host->exits, 0);
}

TEST_F(UpdateCommands, AReplayedOlderSignedPackageIsRefusedOnEveryRoute) {
    const fs::path appimage = place_appimage();
    // Set so that the deb and rpm routes have a program to start again and cannot stop merely for
    // want of one.
    host->executable = app.dir.path() / "usr-bin-brelin";
    // A pkexec that would hand any package over: it must never run.
    const fs::path bin = app.dir.path() / "bin";
    fs::create_directories(bin);
    const fs::path ran = app.dir.path() / "pkexec-ran";
    std::ofstream(bin / "pkexec") << "#!/bin/sh\ntouch '" << ran.string() << "'\n";
    ::chmod((bin / "pkexec").c_str(), 0755);
    app.env.set("PATH", bin.string() + ":" + std::getenv("PATH"));
    // The genuine package and signature of an older release, announced by the feed as a newer one.
    const std::string old_package = "the signed " + previous_version() + " build";
    feed.on("GET", "/pkg", Reply::text(200, "application/octet-stream", old_package));
    struct Case {
        const char* what;
        std::string signed_version;  // the trusted comment's; empty: none
        std::string error;
    };
    // The signed version must be the announced one. With 1.4.3 announced, a signed 1.4.1 and the
    // running 1.4.2 are both refused. Text that is no version, such as "latest", is treated like a
    // signature without a version.
    const Case cases[] = {
        {"an older version", previous_version(), "The update's signed version is not the announced one."},
        {"the running version", std::string(kAppVersion),
         "The update's signed version is not the announced one."},
        {"no version signed", "", "The update's signature does not name its version."},
        {"a version that is no version", "latest", "The update's signature does not name its version."},
    };
    // Each installer kind goes through all the cases and must give the same messages, so the
    // version check cannot depend on how the package would be installed.
    for (InstallerKind kind : {InstallerKind::appimage, InstallerKind::deb, InstallerKind::rpm}) {
        host->settings_value.kind = kind;
        for (const Case& c : cases) {
            OrderedJson manifest = {
                {"version", next_version()},
                {"url", feed.base_url() + "/pkg"},
                {"signature", signer.manifest_signature(old_package, false, c.signed_version)}};
            feed.on("GET", "/latest.json", Reply::json(200, to_json_text(manifest)));
            // The right key signed these very bytes, so only the version in the signature can stop
            // the install.
            EXPECT_EQ(call("install_update").error(), c.error) << c.what;
        }
        // Announced as what it is, the older package is nothing to install.
        OrderedJson honest = {
            {"version", previous_version()},
            {"url", feed.base_url() + "/pkg"},
            {"signature", signer.manifest_signature(old_package, false, previous_version())}};
        feed.on("GET", "/latest.json", Reply::json(200, to_json_text(honest)));
        // Not newer than the running version, so the answer is a plain false and not an error.
        EXPECT_EQ(*call("install_update"), "false");
    }
    // Nothing was downloaded, handed over or replaced.
    for (const auto& request : feed.requests()) EXPECT_NE(request.target, "/pkg");
    // The stub would have created this file on its first run, so its absence covers the deb and
    // rpm rounds together.
    EXPECT_FALSE(fs::exists(ran));
    EXPECT_EQ(read_regular_file(appimage, 4096).value(), "old program");
    EXPECT_TRUE(host->started.empty());
    EXPECT_EQ(host->exits, 0);
}

TEST_F(UpdateCommands, ASecondInstallWaitsForNoneAndIsRefused) {
    place_appimage();
    // 10000 bytes in pieces of 1000 make ten, so the hold set below falls in the middle of the
    // download.
    const std::string package(10000, 'n');
    announce(next_version(), package);
    auto gate = std::make_shared<Gate>();
    feed.on("GET", "/pkg",
            Reply::text(200, "application/octet-stream", package).pieces(1000).hold_at(3, gate));
    auto first = app.call_later("install_update");
    // Without this wait the second command might start before the first one is under way, and then
    // the first would be the one refused.
    gate->wait_reached();
    // The gate opens only after this answer. A second install that queued behind the first would
    // therefore block the test here for good.
    EXPECT_EQ(call("install_update").error(), "An update is already being installed.");
    gate->open();
    // The refused call must not have disturbed the first one, which finishes its download once the
    // gate is open. Only that install reaches the exit, so the count is 1.
    auto answer = first.get();
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(host->exits, 1);
}

}  // namespace
}  // namespace brelin
