#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/desktop/desktop_shell.hpp"
#include "app/soundfonts/current.hpp"
#include "app/soundfonts/download.hpp"
#include "app/tests/scripted_dialogs.hpp"
#include "app/tests/test_app.hpp"
#include "base/hash.hpp"
#include "base/siphash.hpp"
#include "core/http/client.hpp"
#include "core/soundfonts/catalog.hpp"
#include "core/soundfonts/folder.hpp"
#include "core/soundfonts/tests/font_files.hpp"
#include "core/speech/tests/file_server.hpp"
#include "core/speech/tests/test_files.hpp"
#include "core/zip_archive.hpp"

namespace brelin {
namespace {

namespace fs = std::filesystem;
using soundfonts::testing::FontTables;
using speech::testing::FileServer;
using speech::testing::HangUpResponder;
using speech::testing::read_text;
using speech::testing::ServeMode;
using speech::testing::write_text;
using namespace std::chrono_literals;

class EventShell : public DesktopShell {
  public:
    void emit(std::string, std::string event, std::string payload) override {
        std::lock_guard lock(mutex_);
        if (event == "soundfont://progress") progress_.push_back(nlohmann::json::parse(payload));
    }
    void restore_main_window() override {}
    void quit() override {}
    void set_tray_labels(std::string, std::string) override {}
    std::vector<nlohmann::json> progress() {
        std::lock_guard lock(mutex_);
        return progress_;
    }

  private:
    std::mutex mutex_;
    std::vector<nlohmann::json> progress_;
};

// A valid SoundFont 2 of about `points` * 2 bytes.
std::string big_font(std::uint32_t points) {
    FontTables tables;
    tables.sample_points = points;
    return soundfonts::testing::soundfont(tables);
}

std::string catalogue_row(std::string_view id, const std::string& url, const std::string& data,
                          std::string_view digest = "") {
    return fmt::format(
        "[[font]]\nid = \"{}\"\nname = \"Test {}\"\nsize = {}\nurl = \"{}\"\nsha256 = \"{}\"\n"
        "license = \"MIT\"\n",
        id, id, data.size(), url, digest.empty() ? sha256_hex(data) : std::string(digest));
}

class SoundfontCommands : public ::testing::Test {
  protected:
    SoundfontCommands() {
        app.state->http = *http::Client::open({.user_agent = "Brelin-test"});
        app.state->services.desktop = shell;
        app.state->services.dialogs = dialogs;
    }
    fs::path dir() const { return soundfonts::soundfonts_dir(); }
    testing::Answer call(std::string command, OrderedJson args = OrderedJson::object()) {
        return app.call_with_token(std::move(command), std::move(args));
    }
    // The ids of the listed fonts and whether each is downloaded and current, as "id:dc" letters.
    static std::vector<std::string> rows(const OrderedJson& list) {
        std::vector<std::string> out;
        for (const auto& font : list["fonts"])
            out.push_back(font["id"].get<std::string>() + ":" + (font["downloaded"] == true ? "d" : "-") +
                          (font["current"] == true ? "c" : "-"));
        return out;
    }
    bool leftovers() const {
        std::error_code ec;
        for (const auto& item : fs::directory_iterator(dir(), ec)) {
            const std::string name = item.path().filename().string();
            if (name.ends_with(".part") || name.ends_with(".tmp")) return true;
        }
        return false;
    }

    testing::TestApp app;
    std::shared_ptr<EventShell> shell = std::make_shared<EventShell>();
    std::shared_ptr<testing::ScriptedDialogService> dialogs =
        std::make_shared<testing::ScriptedDialogService>();
};

TEST_F(SoundfontCommands, ACatalogueFontDownloadsWithProgressAndBecomesUsable) {
    const std::string font = big_font(400000);  // 800 KB
    FileServer server(font);
    soundfonts::ScopedSoundfontSeam seam(catalogue_row("test-font", server.url(), font));

    EXPECT_EQ(call("soundfont_use", {{"id", "test-font"}}).error(), "Download this SoundFont first.");
    auto answer = call("soundfont_download", {{"id", "test-font"}});
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(rows(answer.json()), (std::vector<std::string>{"super-small:dc", "test-font:d-"}));
    EXPECT_EQ(read_text(dir() / "test-font.sf"), font);
    EXPECT_FALSE(leftovers());

    const auto events = shell->progress();
    ASSERT_GE(events.size(), 4u);
    EXPECT_EQ(events.front()["done"], 0);
    EXPECT_EQ(events.back()["done"], font.size());
    for (std::size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i]["id"], "test-font");
        EXPECT_EQ(events[i]["total"], font.size());
        if (i > 0 && i + 1 < events.size())
            EXPECT_GE(events[i]["done"].get<std::uint64_t>() - events[i - 1]["done"].get<std::uint64_t>(),
                      262144u);
    }

    auto used = call("soundfont_use", {{"id", "test-font"}});
    ASSERT_TRUE(used.ok()) << used.error();
    EXPECT_EQ(rows(used.json()), (std::vector<std::string>{"super-small:d-", "test-font:dc"}));
    EXPECT_EQ(app.state->config.lock()->soundfont, "test-font");
    EXPECT_EQ(call("soundfont_current").json()["id"], "test-font");

    // Deleting the font in use clears the setting; the catalogue row stays.
    auto deleted = call("soundfont_delete", {{"id", "test-font"}});
    ASSERT_TRUE(deleted.ok()) << deleted.error();
    EXPECT_EQ(rows(deleted.json()), (std::vector<std::string>{"super-small:dc", "test-font:--"}));
    EXPECT_FALSE(app.state->config.lock()->soundfont);
}

TEST_F(SoundfontCommands, DownloadFailuresLeaveNothing) {
    const std::string font = big_font(2000);
    std::string changed = font;
    changed[changed.size() - 3] ^= 1;
    FileServer good(font);
    FileServer altered(changed);
    FileServer html("<!DOCTYPE html><html><body>not a font</body></html>");
    FileServer missing("");
    missing.set_mode(ServeMode::status, 404);
    // Announces 2,147,483,649 bytes, sends a few and keeps the connection open.
    HangUpResponder huge(HangUpResponder::Hold{}, 2147483649ULL, 4096);
    // Longer than the row promises: one announces its true length; the other announces none, sends half a
    // MiB past the promised size and then holds the connection, so only a download that stops at the size
    // ends at all.
    const std::string longer = font + std::string(4 << 20, 'x');
    FileServer announced_longer(longer);
    FileServer streams_longer(longer);
    streams_longer.set_mode(ServeMode::chunked);
    streams_longer.stall_after(font.size() + (512 << 10));
    soundfonts::ScopedSoundfontSeam seam(
        catalogue_row("changed", altered.url(), font) + catalogue_row("html", html.url(), font) +
        catalogue_row("missing", missing.url(), font) + catalogue_row("huge", huge.url(), font) +
        catalogue_row("digest-case", good.url(), font, "NOT-THE-DIGEST") +
        catalogue_row("announced-longer", announced_longer.url(), font) +
        catalogue_row("streams-longer", streams_longer.url(), font));
    struct Case {
        std::string id, error;
    };
    for (const Case& c : {Case{"changed", std::string(kSoundfontChanged)},
                          Case{"html", "This file is not a SoundFont (SF2, SF3 or DLS)."},
                          Case{"missing", "Could not download the SoundFont: HTTP 404"},
                          Case{"huge", "This SoundFont is larger than 2 GB."},
                          Case{"digest-case", std::string(kSoundfontChanged)},
                          Case{"announced-longer", std::string(kSoundfontChanged)},
                          Case{"streams-longer", std::string(kSoundfontChanged)},
                          Case{"super-small", "This SoundFont has no download link."},
                          Case{"nothing", "No SoundFont by that name."}}) {
        EXPECT_EQ(call("soundfont_download", {{"id", c.id}}).error(), c.error) << c.id;
        EXPECT_FALSE(fs::exists(dir() / (c.id + ".sf"))) << c.id;
        EXPECT_FALSE(leftovers()) << c.id;
        EXPECT_TRUE(soundfonts::soundfont_downloads().ids().empty()) << c.id;
    }
}

TEST_F(SoundfontCommands, CancelEndsADownloadMidWayOrStalledWithinASecond) {
    const std::string font = big_font(600000);
    FileServer server(font);
    server.stall_after(300000);
    HangUpResponder silent{HangUpResponder::Silent{}};
    soundfonts::ScopedSoundfontSeam seam(catalogue_row("stalls", server.url(), font) +
                                         catalogue_row("silent", silent.url(), font));
    for (const std::string id : {"stalls", "silent"}) {
        auto answer = std::async(std::launch::async, [&] {
            return call("soundfont_download", {{"id", id}});
        });
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (soundfonts::soundfont_downloads().ids().empty() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(call("soundfont_download", {{"id", id}}).error(), "This SoundFont is already downloading.");
        EXPECT_EQ(call("soundfonts_list").json()["downloading"], OrderedJson::array({id}));
        const auto cancelled_at = std::chrono::steady_clock::now();
        EXPECT_TRUE(call("soundfont_cancel", {{"id", id}}).ok());
        // A stalled download is otherwise waited on for minutes; the cancel is seen within about a second, a
        // few on a busy machine.
        ASSERT_EQ(answer.wait_for(20s), std::future_status::ready) << id;
        EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, 5s) << id;
        EXPECT_EQ(answer.get().error(), "Download cancelled.") << id;
        EXPECT_TRUE(soundfonts::soundfont_downloads().ids().empty());
        EXPECT_FALSE(leftovers());
    }
    server.release();
}

TEST_F(SoundfontCommands, ALinkIsAddedOnceAndDownloadsItsZip) {
    const std::string font = big_font(1000);
    auto zip_path = app.dir.path() / "fonts.zip";
    ASSERT_TRUE(write_zip_file(zip_path, {{"readme.txt", "hello"}, {"Grand_Piano.sf2", font}}));
    const std::string zip = read_text(zip_path);
    FileServer server(zip);
    server.set_mode(ServeMode::chunked);

    EXPECT_EQ(call("soundfont_add_url", {{"url", "ftp://example.org/a.sf2"}}).error(),
              "Only http and https addresses can be opened.");
    EXPECT_EQ(call("soundfont_add_url", {{"url", "file:///tmp/a.sf2"}}).error(),
              "Only http and https addresses can be opened.");
    EXPECT_EQ(call("soundfont_add_url", {{"url", "not a url"}}).error(), "Not a valid address: not a url");
    EXPECT_EQ(call("soundfont_add_url", {{"url", "https:///a.sf2"}}).error(),
              "Not a valid address: https:///a.sf2")
        << "the same check as a speech model's link";

    auto added = call("soundfont_add_url", {{"url", "  " + server.url("/file") + "  "}});
    ASSERT_TRUE(added.ok()) << added.error();
    ASSERT_TRUE(added.json().is_array()) << *added.answer;
    const std::string id = added.json()[1];
    EXPECT_TRUE(id.starts_with("added-")) << id;
    const OrderedJson entry = added.json()[0]["fonts"].back();
    EXPECT_EQ(entry["name"], "file");
    EXPECT_EQ(entry["size"], 0);
    EXPECT_EQ(entry["downloaded"], false);
    EXPECT_EQ(entry["homepage"], server.url("").substr(0, server.url("").size()));
    auto again = call("soundfont_add_url", {{"url", server.url("/file")}, {"name", "Ignored"}});
    EXPECT_EQ(again.json()[1], id);
    EXPECT_EQ(soundfonts::read_added_soundfonts(dir()).size(), 1u);

    auto downloaded = call("soundfont_download", {{"id", id}});
    ASSERT_TRUE(downloaded.ok()) << downloaded.error();
    EXPECT_EQ(read_text(dir() / (id + ".sf")), font);
    EXPECT_EQ(soundfonts::read_added_soundfonts(dir())[0].size, font.size());
    const auto events = shell->progress();
    ASSERT_FALSE(events.empty());
    EXPECT_TRUE(events.front()["total"].is_null());  // no length announced, no row to take it from
    EXPECT_EQ(events.back()["done"], zip.size());

    auto named = call("soundfont_add_url",
                      {{"url", server.url("/x/Grand_Piano.sf2")}, {"name", std::string(100, 'n')}});
    EXPECT_EQ(named.json()[0]["fonts"].back()["name"], std::string(80, 'n'));
    auto unnamed = call("soundfont_add_url", {{"url", server.url("/y/Grand_Piano.sf2")}});
    EXPECT_EQ(unnamed.json()[0]["fonts"].back()["name"], "Grand Piano");

    // Removing an added font takes its entry and file.
    auto removed = call("soundfont_delete", {{"id", id}});
    ASSERT_TRUE(removed.ok()) << removed.error();
    EXPECT_FALSE(fs::exists(dir() / (id + ".sf")));
    EXPECT_EQ(soundfonts::read_added_soundfonts(dir()).size(), 2u);
}

TEST_F(SoundfontCommands, AddingAFile) {
    EXPECT_EQ(call("soundfont_add_file").json(), nullptr);  // cancelled
    const std::string font = soundfonts::testing::soundfont();
    const fs::path zip = app.dir.path() / "My_Fonts.zip";
    ASSERT_TRUE(write_zip_file(zip, {{"b.sf3", font}}));
    dialogs->script(zip);
    auto added = call("soundfont_add_file");
    ASSERT_TRUE(added.ok()) << added.error();
    ASSERT_TRUE(added.json().is_object()) << *added.answer;
    const OrderedJson entry = added.json()["fonts"].back();
    EXPECT_EQ(entry["name"], "My Fonts");
    EXPECT_EQ(entry["size"], font.size());
    EXPECT_EQ(entry["kind"], "added");
    EXPECT_EQ(entry["downloaded"], true);
    EXPECT_FALSE(entry.contains("url") || entry.contains("sha256") || entry.contains("homepage"));
    const auto shown = dialogs->shown();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[1].title, "Add a SoundFont");

    write_text(app.dir.path() / "notes.sf2", "not a font");
    dialogs->script(app.dir.path() / "notes.sf2");
    EXPECT_EQ(call("soundfont_add_file").error(), "This file is not a SoundFont (SF2, SF3 or DLS).");
    EXPECT_EQ(soundfonts::read_added_soundfonts(dir()).size(), 1u);
    EXPECT_FALSE(leftovers());
}

TEST_F(SoundfontCommands, TheBuiltInFontAndTheCurrentAnswer) {
    EXPECT_EQ(call("soundfont_delete", {{"id", "super-small"}}).error(),
              "The built-in SoundFont cannot be deleted.");
    app.state->config.lock()->soundfont = "gone";
    auto used = call("soundfont_use", {{"id", "super-small"}});
    ASSERT_TRUE(used.ok()) << used.error();
    EXPECT_FALSE(app.state->config.lock()->soundfont);

    auto current = call("soundfont_current");
    ASSERT_TRUE(current.ok()) << current.error();
    const OrderedJson info = current.json();
    EXPECT_EQ(info["id"], "super-small");
    EXPECT_EQ(info["url"], "/_soundfont/super-small?v=b1");
    EXPECT_EQ(info["name"], "Super Small 'Font");
    EXPECT_EQ(info["license"], "CC BY 4.0");
    EXPECT_TRUE(info["synth"].get<std::string>().starts_with("/_synth.js?v="));
    EXPECT_TRUE(info["worklet"].get<std::string>().starts_with("/_synth_worklet.js?v="));
    EXPECT_EQ(info["synth"].get<std::string>().size(), std::string("/_synth.js?v=").size() + 16);

    // A replaced file of the font in use gets a new tag; the scripts keep theirs.
    const std::string font = soundfonts::testing::soundfont();
    ASSERT_TRUE(soundfonts::write_added_soundfonts(
        dir(), {soundfonts::Entry{"added-00000000000f", "Mine", "", "", 1, {}, {}, "", {}, {}}}));
    write_text(dir() / "added-00000000000f.sf", font);
    ASSERT_TRUE(call("soundfont_use", {{"id", "added-00000000000f"}}).ok());
    const OrderedJson before = call("soundfont_current").json();
    write_text(dir() / "added-00000000000f.sf", font + "xx");
    const OrderedJson after = call("soundfont_current").json();
    EXPECT_NE(before["url"], after["url"]);
    EXPECT_TRUE(after["license_url"].is_null());
    EXPECT_EQ(before["synth"], after["synth"]);
    EXPECT_EQ(before["worklet"], after["worklet"]);

    // Its file gone, the built-in font answers again.
    fs::remove(dir() / "added-00000000000f.sf");
    EXPECT_EQ(call("soundfont_current").json()["id"], "super-small");
}

TEST(ScriptTags, SipHashMatchesPython) {
    // hash(b"...") of PYTHONHASHSEED=0 python3 (SipHash-1-3, zero keys), as unsigned 64-bit numbers.
    struct Case {
        std::string_view bytes;
        std::uint64_t hash;
    };
    for (const Case& c :
         {Case{"a", 4644417185603328019ULL}, Case{"abcdefgh", 4574395652268504554ULL},
          Case{"abcdefghi", 17913969820989044453ULL}, Case{"The synthesiser script", 13526899057515480849ULL},
          Case{std::string_view("xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"),
               2031275847745709890ULL}})
        EXPECT_EQ(siphash13(c.bytes), c.hash) << c.bytes;
    // The tag hashes the bytes and one byte 0xFF: hash(b"\xff") for no bytes.
    EXPECT_EQ(script_hash_tag(""), fmt::format("{:016x}", 3476900567878811119ULL));
}

}  // namespace
}  // namespace brelin
