// The speech card's commands, the downloads with their events and the offer to a listening app, through the
// IPC entry against loopback file servers.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>

#include "app/approval/approvals.hpp"
#include "app/desktop/desktop_shell.hpp"
#include "app/desktop/window_events.hpp"
#include "app/desktop_widgets/desktop_widgets.hpp"
#include "app/ipc/ipc_entry.hpp"
#include "app/speech/listing.hpp"
#include "app/tests/scripted_dialogs.hpp"
#include "app/tests/test_app.hpp"
#include "base/hash.hpp"
#include "core/http/client.hpp"
#include "core/speech/download_registry.hpp"
#include "core/speech/model_dirs.hpp"
#include "core/speech/tests/espeak_archive.hpp"
#include "core/speech/tests/fake_engines.hpp"
#include "core/speech/tests/file_server.hpp"
#include "core/speech/tests/path_server.hpp"
#include "core/speech/tests/test_files.hpp"
#include "core/speech/voice_files.hpp"
#include "core/voices/tests/piper_settings.hpp"
#include "core/voices/tests/python_fixture.hpp"

namespace brelin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using speech::testing::eventually;
using speech::testing::FileServer;
using speech::testing::PathServer;
using speech::testing::read_text;
using speech::testing::ServeMode;
using speech::testing::write_text;
using testing::Answer;

constexpr std::string_view kBusy = "This speech model is already downloading.";
// Expected when the bytes that arrived do not hash to the digest in the model's row.
constexpr std::string_view kChanged =
    "The downloaded file is not the one expected; it may have changed at its source.";

// The payload is kept parsed, so comparing it with an nlohmann::json value ignores the order of
// its keys. `to_all` tells an emit_all from an emit to one window.
struct Event {
    std::string name;
    nlohmann::json payload;
    bool to_all = false;
};

// Records every event; `on_event` (set before the calls) sees each as it is sent.
class RecordingShell : public DesktopShell, public AllWindowsEmitter {
  public:
    void emit(std::string, std::string event, std::string payload) override { record(event, payload, false); }
    void emit_all(std::string event, std::string payload) override { record(event, payload, true); }
    void restore_main_window() override {}
    void quit() override {}
    void set_tray_labels(std::string, std::string) override {}

    // Returns copies in the order of recording, taken under the lock, because a command on another
    // thread may still be adding events while a test reads.
    std::vector<Event> events(std::string_view name) {
        std::lock_guard lock(mutex_);
        std::vector<Event> out;
        for (const Event& event : events_)
            if (event.name == name) out.push_back(event);
        return out;
    }
    // Counts events of every name, so a zero proves that neither a card nor a progress event was
    // sent.
    std::size_t count() {
        std::lock_guard lock(mutex_);
        return events_.size();
    }
    // Runs on whichever thread sends the event and is read without the lock, which is why it has
    // to be set before the first command.
    std::function<void(const Event&)> on_event;

  private:
    // The callback runs before the lock is taken, so it may call events() or count() without
    // blocking on the non-recursive mutex_. The event it is given is not in the list yet at that
    // moment.
    void record(const std::string& event, const std::string& payload, bool to_all) {
        Event made{event, nlohmann::json::parse(payload), to_all};
        if (on_event) on_event(made);
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(made));
    }
    std::mutex mutex_;
    std::vector<Event> events_;
};

// A linear congruential generator with a fixed start, so the same size gives the same bytes on
// each run. The 32-bit product wraps on purpose, and the top byte is used because the low bits
// repeat after short periods. First step: 11 * 1664525 + 1013904223 = 1032213998, whose top byte
// is 61, '='. Varied bytes make a part resumed at a wrong offset show up when the whole file is
// compared.
std::string pseudo_random(std::size_t size) {
    std::string data(size, '\0');
    std::uint32_t x = 11;
    for (char& c : data) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    return data;
}

// Builds one TOML row of the model listing. The size comes from `data`, and an empty `digest`
// means the true hash of `data`; passing another one sets up a mismatch. Nothing is escaped, so
// the strings must hold no quotes or backslashes. The row ends in a newline, so several can be
// joined with +.
std::string whisper_row(std::string_view id, std::string_view name, const std::string& url,
                        const std::string& data, std::string_view digest = "") {
    return fmt::format(
        "[[model]]\nid = \"{}\"\nname = \"{}\"\nsize = {}\nurl = \"{}\"\nsha256 = \"{}\"\nlicense = \"MIT\"\n"
        "languages = \"multilingual\"\n",
        id, name, data.size(), url, digest.empty() ? sha256_hex(data) : std::string(digest));
}

// Each test gets its own app, with a recording shell and scripted dialogs in place of the
// desktop's. call() blocks until the command has answered, so a test that must act during a
// download or a question starts it with call_later() and watches the disk, the events or the
// download registry to learn how far it has come.
class SpeechDownloads : public ::testing::Test {
  protected:
    // The members below are initialised before this body runs, so `shell` and `dialogs` already
    // exist when they are handed to the services.
    SpeechDownloads() {
        app.state->http = *http::Client::open({.user_agent = "Brelin-test"});
        app.state->services.desktop = shell;
        app.state->services.dialogs = dialogs;
    }
    Answer call(std::string command, OrderedJson args = OrderedJson::object()) {
        return app.call_with_token(std::move(command), std::move(args));
    }
    // The command and its arguments are moved into the task, so they outlive this call, but `this`
    // is only borrowed. The destructor of a std::async future waits for its task, so a command
    // held up by a stalled server or an open card has to be let go before the test ends.
    std::future<Answer> call_later(std::string command, OrderedJson args = OrderedJson::object()) {
        return std::async(std::launch::async, [this, command = std::move(command), args = std::move(args)] {
            return call(command, args);
        });
    }
    static speech::ModelDir speech_folder() { return speech::speech_dir(); }
    static speech::ModelDir voices_folder() { return speech::voices_dir(); }
    // The value is copied out while the temporary guard from lock() still lives, so the caller
    // holds no lock afterwards.
    std::optional<std::string> speech_model() { return app.state->config.lock()->speech_model; }
    std::optional<std::string> voice_model() { return app.state->config.lock()->voice_model; }
    // "id:ic" per row: installed and current.
    static std::vector<std::string> rows(const OrderedJson& rows) {
        std::vector<std::string> out;
        for (const auto& row : rows)
            out.push_back(row["id"].get<std::string>() + ":" + (row["installed"] == true ? "i" : "-") +
                          (row["current"] == true ? "c" : "-"));
        return out;
    }

    testing::TestApp app;
    // Shared with the app's services, so the test can still read the recorded events whatever the
    // app does with its own pointer.
    std::shared_ptr<RecordingShell> shell = std::make_shared<RecordingShell>();
    std::shared_ptr<testing::ScriptedDialogService> dialogs =
        std::make_shared<testing::ScriptedDialogService>();
};

TEST_F(SpeechDownloads, ADownloadReportsItsProgressToEveryWindowAndBecomesTheModelInUse) {
    // Four full steps of 262,144 bytes make 1,048,576 and leave a rest of 251,424, so the last
    // report follows a step shorter than the others.
    const std::string data = pseudo_random(1'300'000);
    FileServer server(data);
    speech::ScopedSpeechSeam seam(whisper_row("whisper-tiny", "Whisper Tiny", server.url(), data), "");
    std::optional<OrderedJson> downloading_at_end;
    std::optional<std::string> model_at_end;
    shell->on_event = [&](const Event& event) {
        if (event.name != "speech://finished") return;
        downloading_at_end = speech_listing(*app.state)["downloading"];
        model_at_end = speech_model();
    };

    Answer answer = call("speech_download", {{"id", "whisper-tiny"}});
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(rows(answer.json()["models"]), std::vector<std::string>{"whisper-tiny:ic"});
    EXPECT_EQ(read_text(speech::model_path(speech_folder(), "whisper-tiny")), data);
    EXPECT_EQ(speech_model(), "whisper-tiny");

    const auto progress = shell->events("speech://progress");
    ASSERT_GE(progress.size(), 3u);
    // The first report is sent with nothing done yet, so a window knows the total from the start.
    EXPECT_EQ(progress.front().payload,
              (nlohmann::json{{"id", "whisper-tiny"}, {"done", 0}, {"total", data.size()}}));
    EXPECT_EQ(progress.back().payload["done"], data.size());
    for (std::size_t i = 0; i < progress.size(); ++i) {
        EXPECT_TRUE(progress[i].to_all);
        EXPECT_EQ(progress[i].payload["total"], data.size());
        // Reports between the first and the last are at least 262,144 bytes apart, which keeps a
        // fast transfer from flooding the windows. The last one is left out because it closes
        // whatever rest remains.
        if (i > 0 && i + 1 < progress.size())
            EXPECT_GE(progress[i].payload["done"].get<std::uint64_t>() -
                          progress[i - 1].payload["done"].get<std::uint64_t>(),
                      262144u);
    }
    // A download started by command sends no offer events; those belong to speech_offer.
    EXPECT_TRUE(shell->events("speech://offer").empty());
    const auto finished = shell->events("speech://finished");
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_TRUE(finished[0].to_all);
    EXPECT_EQ(finished[0].payload, (nlohmann::json{{"id", "whisper-tiny"}}));
    // Also proves that the callback ran; without this check a missing end event would leave both
    // values unset.
    ASSERT_TRUE(downloading_at_end.has_value());
    EXPECT_EQ(*downloading_at_end, OrderedJson::array());
    EXPECT_EQ(model_at_end, "whisper-tiny");
}

TEST_F(SpeechDownloads, ASecondCallIsBusyACancelKeepsThePartAndTheNextTryResumes) {
    const std::string data = pseudo_random(1'600'000);
    FileServer server(data);
    speech::ScopedSpeechSeam seam(whisper_row("whisper-base", "Whisper Base", server.url(), data), "");
    // The server goes quiet after 1,048,576 of the 1,600,000 bytes, which holds the download at a
    // known size for the checks that follow.
    server.stall_after(1'048'576);
    // Has to run on another thread: the command would not return while the server stalls.
    auto first = call_later("speech_download", {{"id", "whisper-base"}});
    ASSERT_TRUE(
        eventually([] { return speech::partial_size(speech_folder(), "whisper-base") == 1'048'576; }));

    // The busy call sends nothing: no end event (only the running download's progress may come meanwhile).
    EXPECT_EQ(call("speech_download", {{"id", "whisper-base"}}).error(), kBusy);
    EXPECT_TRUE(shell->events("speech://finished").empty());
    EXPECT_EQ(call("speech_list").json()["downloading"], OrderedJson::array({"whisper-base"}));
    // A delete during the download is refused before it touches anything; the size check below
    // shows the part is still whole.
    EXPECT_EQ(call("speech_delete", {{"id", "whisper-base"}}).error(),
              "This speech model is downloading: cancel it first.");
    EXPECT_EQ(speech::partial_size(speech_folder(), "whisper-base"), 1'048'576u);

    // The cancel itself answers null. The outcome goes to the call that started the download,
    // which ends with its own error.
    EXPECT_EQ(call("speech_cancel", {{"id", "whisper-base"}}).json(), nullptr);
    // The cancel has to reach a transfer that is waiting on a silent server, not only one that is
    // receiving bytes.
    ASSERT_EQ(first.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(first.get().error(), "Download cancelled.");
    // The single end event is that of the cancelled download; the refused second call has added
    // none.
    EXPECT_EQ(shell->events("speech://finished").size(), 1u);
    EXPECT_EQ(speech::partial_size(speech_folder(), "whisper-base"), 1'048'576u);
    // After the cancel the row still shows the bytes on disk, so the card can tell a broken-off
    // download from one never started.
    const OrderedJson listed = call("speech_list").json();
    EXPECT_EQ(listed["downloading"], OrderedJson::array());
    EXPECT_EQ(listed["models"][0]["partial"], 1'048'576);
    // Must come before the next download, because that call blocks this thread and nobody else
    // could let the server go on.
    server.release();

    Answer resumed = call("speech_download", {{"id", "whisper-base"}});
    ASSERT_TRUE(resumed.ok()) << resumed.error();
    // Offsets count from zero: bytes 0 to 1,048,575 are on disk, so the first missing one is
    // 1,048,576. The open end asks for all the rest.
    EXPECT_EQ(server.requests().back().headers["Range"], "bytes=1048576-");
    // Comparing the whole file proves that the old part and the new bytes join without a gap or an
    // overlap.
    EXPECT_EQ(read_text(speech::model_path(speech_folder(), "whisper-base")), data);
    EXPECT_EQ(shell->events("speech://progress").back().payload["done"], data.size());
    EXPECT_EQ(shell->events("speech://finished").size(), 2u);
    // Cancelling what no longer runs changes nothing.
    EXPECT_EQ(call("speech_cancel", {{"id", "whisper-base"}}).json(), nullptr);
}

TEST_F(SpeechDownloads, AFailedSaveOfTheSettingsKeepsTheModel) {
    const std::string data = pseudo_random(300'000);
    FileServer server(data);
    speech::ScopedSpeechSeam seam(whisper_row("whisper-tiny", "Whisper Tiny", server.url(), data), "");
    // A directory stands where the settings file belongs, so writing that file fails. The model is
    // stored before the settings are saved, so the failure costs the choice of model but not the
    // download.
    fs::create_directories(app.config_file());
    Answer answer = call("speech_download", {{"id", "whisper-tiny"}});
    // Only the start is compared, since the rest of the message is the reason for the failed
    // write.
    EXPECT_TRUE(answer.error().starts_with("Could not save settings: ")) << answer.error();
    EXPECT_TRUE(speech::is_installed(speech_folder(), "whisper-tiny"));
    EXPECT_EQ(shell->events("speech://finished").size(), 1u);
}

TEST_F(SpeechDownloads, AChangedFileIsRefusedWithOneEndEvent) {
    std::string data = pseudo_random(300'000);
    // The digest is taken before the byte is changed, so the row describes the file as it was.
    const std::string digest = sha256_hex(data);
    // Flips one bit and leaves the size at 300,000, so a check of the length alone would pass and
    // only the digest can tell.
    data[1000] ^= 1;
    FileServer server(data);
    speech::ScopedSpeechSeam seam(whisper_row("whisper-tiny", "Whisper Tiny", server.url(), data, digest),
                                  "");
    EXPECT_EQ(call("speech_download", {{"id", "whisper-tiny"}}).error(), kChanged);
    EXPECT_EQ(shell->events("speech://finished").size(), 1u);
    EXPECT_FALSE(speech::is_installed(speech_folder(), "whisper-tiny"));
    // Unlike after a cancel, the part is removed: continuing from wrong bytes could never reach
    // the expected digest.
    EXPECT_FALSE(fs::exists(speech::part_path(speech_folder(), "whisper-tiny")));
    EXPECT_EQ(speech_model(), std::nullopt);
    EXPECT_EQ(call("speech_download", {{"id", "nothing-here"}}).error(), "No speech model by that name.");
}

TEST_F(SpeechDownloads, ALinkedVoiceComesWithItsSettingsAndThePhonemeData) {
    // An empty string means the archive could not be built; everything after this depends on it.
    const std::string archive = speech::testing::espeak_archive(app.dir.path());
    ASSERT_FALSE(archive.empty());
    ASSERT_TRUE(voices::testing::make_onnx_model(app.dir.path(), app.dir.path() / "voice.onnx"));
    PathServer server;
    // The names are served with ONNX in capitals, so the requests below only succeed if the case
    // of the link's path is kept.
    server.serve("/espeak.tar.bz2", archive);
    server.serve("/v/voice.ONNX", read_text(app.dir.path() / "voice.onnx"));
    server.serve("/v/voice.ONNX.json", std::string(voices::testing::kPiperSettings));
    speech::ScopedSpeechSeam seam("", "");
    speech::ScopedEspeakDataSeam espeak(
        speech::testing::espeak_entry(archive, server.url("/espeak.tar.bz2")));

    // Typed as someone might paste it: with spaces around it, pointing at the settings file
    // instead of the model, in capitals and with a query. The spaces and the .JSON ending go,
    // while the query stays, which leaves /v/voice.ONNX?download=true.
    const std::string typed = " " + server.url("/v/voice.ONNX.JSON?download=true") + " ";
    Answer added = call("speech_add_link", {{"kind", "speak"}, {"url", typed}});
    ASSERT_TRUE(added.ok()) << added.error();
    // The answer is a pair: the new listing at 0 and the id of the entry at 1.
    const std::string id = added.json()[1];
    const auto stored = speech::read_added(voices_folder());
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].url, server.url("/v/voice.ONNX?download=true"));
    EXPECT_EQ(stored[0].id, id);

    Answer downloaded = call("speech_download", {{"id", id}});
    ASSERT_TRUE(downloaded.ok()) << downloaded.error();
    // Comparing the full list fixes the order and shows that nothing is fetched twice: phoneme
    // data, then the voice's settings, then the model. The settings address is made by putting a
    // lower-case .json before the query, not at the end of the link.
    EXPECT_EQ(server.requests(),
              (std::vector<std::string>{"/espeak.tar.bz2", "/v/voice.ONNX.json?download=true",
                                        "/v/voice.ONNX?download=true"}));
    // A downloaded voice is put in use just as a listening model is, but under its own setting,
    // voice_model.
    EXPECT_EQ(rows(downloaded.json()["voices"]), std::vector<std::string>{id + ":ic"});
    EXPECT_EQ(voice_model(), id);
    EXPECT_TRUE(fs::is_regular_file(voices_folder().path / "espeak-ng-data" / "phontab"));
    // Only the voice's own transfer is reported.
    for (const Event& event : shell->events("speech://progress")) EXPECT_EQ(event.payload["id"], id);

    const OrderedJson status = call("voices_status").json();
    EXPECT_EQ(status["ready"], true);
    ASSERT_EQ(status["voices"].size(), 1u);
    EXPECT_EQ(status["voices"][0]["name"], "Piper Test");
    EXPECT_EQ(status["voices"][0]["engine"], "piper");

    // Deleting the last Piper voice takes the phoneme data with it and goes back to the system's voices.
    Answer deleted = call("speech_delete", {{"id", id}});
    ASSERT_TRUE(deleted.ok()) << deleted.error();
    EXPECT_EQ(deleted.json()["voices"], OrderedJson::array());
    EXPECT_FALSE(fs::exists(voices_folder().path / "espeak-ng-data"));
    EXPECT_EQ(voice_model(), std::nullopt);
}

TEST_F(SpeechDownloads, ChoosingAndDeletingModels) {
    // No command in this test starts a transfer, so the addresses in the rows are never contacted
    // and the models are written to disk by hand.
    const std::string data = pseudo_random(1000);
    speech::ScopedSpeechSeam seam(
        whisper_row("whisper-tiny", "Whisper Tiny", "https://example.com/t.bin", data) +
            whisper_row("whisper-base", "Whisper Base", "https://example.com/b.bin", data),
        "");
    // A listed model without its file and an id that is not listed give different errors, so the
    // first can lead the user to the download.
    EXPECT_EQ(call("speech_use", {{"id", "whisper-tiny"}}).error(), "Download this speech model first.");
    EXPECT_EQ(call("speech_use", {{"id", "nope"}}).error(), "No speech model by that name.");
    // Deleting a model with nothing on disk succeeds.
    Answer nothing = call("speech_delete", {{"id", "whisper-tiny"}});
    ASSERT_TRUE(nothing.ok()) << nothing.error();
    // A model from the built-in listing keeps its row after a delete; it only loses its marks.
    EXPECT_EQ(rows(nothing.json()["models"]),
              (std::vector<std::string>{"whisper-tiny:--", "whisper-base:--"}));

    // A file at the model's path is what makes it installed; no download has to have happened.
    write_text(speech::model_path(speech_folder(), "whisper-tiny"), data);
    write_text(speech::model_path(speech_folder(), "whisper-base"), data);
    Answer used = call("speech_use", {{"id", "whisper-base"}});
    ASSERT_TRUE(used.ok()) << used.error();
    EXPECT_EQ(rows(used.json()["models"]), (std::vector<std::string>{"whisper-tiny:i-", "whisper-base:ic"}));
    EXPECT_EQ(call("speech_status").json()["model"], "whisper-base");

    // A configured model whose file went is not in use, and nothing takes its place.
    fs::remove(speech::model_path(speech_folder(), "whisper-base"));
    // The setting still names whisper-base, yet the status answers null and not ready.
    // whisper-tiny is installed but is not picked on its own, because the choice is the user's.
    const OrderedJson status = call("speech_status").json();
    EXPECT_EQ(status["ready"], false);
    EXPECT_EQ(status["model"], nullptr);
    EXPECT_EQ(status["models"][0], (OrderedJson{{"id", "whisper-tiny"},
                                                {"name", "Whisper Tiny"},
                                                {"size", 1000},
                                                {"languages", "multilingual"},
                                                {"installed", true}}));
    // speech_list shows both rows, while the status above has only the installed model.
    EXPECT_EQ(rows(call("speech_list").json()["models"]),
              (std::vector<std::string>{"whisper-tiny:i-", "whisper-base:--"}));

    // Deleting the model in use clears the setting.
    ASSERT_TRUE(call("speech_use", {{"id", "whisper-tiny"}}).ok());
    // The answer comes after the setting is cleared as well as the file removed, so no later
    // command finds a chosen model without a file.
    Answer deleted = call("speech_delete", {{"id", "whisper-tiny"}});
    ASSERT_TRUE(deleted.ok()) << deleted.error();
    EXPECT_EQ(speech_model(), std::nullopt);
    EXPECT_FALSE(fs::exists(speech::model_path(speech_folder(), "whisper-tiny")));

    // Voices: an added one, chosen, then the system's voices again.
    const speech::Entry voice{"added-00000000000a", "Mine", "", 5, "", "", "", "en-US"};
    // Writes the entry straight into the list of added voices, so it is known but has nothing on
    // disk yet.
    ASSERT_TRUE(speech::write_added(voices_folder(), {voice}));
    EXPECT_EQ(call("speech_use", {{"id", voice.id}}).error(), "Download this speech model first.");
    // A voice is a folder where a listening model is a single file, and an empty folder is enough
    // for it to count as installed.
    fs::create_directories(speech::model_path(voices_folder(), voice.id));
    ASSERT_TRUE(call("speech_use", {{"id", voice.id}}).ok());
    EXPECT_EQ(rows(call("speech_list").json()["voices"]), std::vector<std::string>{voice.id + ":ic"});
    // Going back to the system's voices only clears the setting. The row changes from ":ic" to
    // ":i-", so the voice stays on disk and can be chosen again.
    Answer system = call("speech_use_system_voices");
    ASSERT_TRUE(system.ok()) << system.error();
    EXPECT_EQ(rows(system.json()["voices"]), std::vector<std::string>{voice.id + ":i-"});
    EXPECT_EQ(voice_model(), std::nullopt);
    // Deleting an added model takes it off the list.
    Answer removed = call("speech_delete", {{"id", voice.id}});
    ASSERT_TRUE(removed.ok()) << removed.error();
    EXPECT_EQ(removed.json()["voices"], OrderedJson::array());
    EXPECT_TRUE(speech::read_added(voices_folder()).empty());
}

TEST_F(SpeechDownloads, TheListingNamesRunningDownloadsInByteOrder) {
    speech::ScopedSpeechSeam seam("", "");
    // Entries are put into the registry directly, with no transfer behind them. They are started
    // out of order, so the sorting has to come from the listing.
    ASSERT_TRUE(speech::download_registry().start("b-voice"));
    ASSERT_TRUE(speech::download_registry().start("a-model"));
    ASSERT_TRUE(speech::download_registry().start("B-upper"));
    const OrderedJson listed = call("speech_list").json();
    // The registry is reached through a free function and not through this test's app, so entries
    // left behind could hold up other tests in the same process. They are finished before the
    // checks.
    for (const char* id : {"b-voice", "a-model", "B-upper"}) speech::download_registry().finish(id);
    // Compared by byte value: 'B' is 0x42, 'a' is 0x61 and 'b' is 0x62, so a capital comes before
    // all lower-case letters.
    EXPECT_EQ(listed["downloading"], OrderedJson::array({"B-upper", "a-model", "b-voice"}));
    EXPECT_EQ(listed["disk_used"], 0);
}

TEST_F(SpeechDownloads, AddingByLink) {
    speech::ScopedSpeechSeam seam("", "");
    // For a good link `stored` is the address kept in the entry; with `error` set it is the
    // message the command must answer.
    struct Case {
        std::string kind;
        std::string url;
        std::string stored;  // or the error
        bool error = false;
    };
    // On the host huggingface.co the first /blob/ becomes /resolve/ and a later one stays; the
    // same name inside another host's path changes nothing. For "speak" a .json after .onnx is
    // dropped in any case, but only from the path, so a query ending in .onnx.json is left alone,
    // and "listen" keeps it. Links without a host are refused, and the message quotes the address
    // with its outer spaces removed.
    const Case cases[] = {
        {"listen", "https://huggingface.co/o/r/blob/abc/blob/ggml-x.bin",
         "https://huggingface.co/o/r/resolve/abc/blob/ggml-x.bin"},
        {"listen", "https://example.com/huggingface.co/o/blob/f.bin",
         "https://example.com/huggingface.co/o/blob/f.bin"},
        {"listen", "HTTPS://x.org/huggingface.co/blob/f.bin", "HTTPS://x.org/huggingface.co/blob/f.bin"},
        {"speak", "https://h.org/v/a.ONNX.JSON?x=1#y", "https://h.org/v/a.ONNX?x=1#y"},
        {"speak", "https://h.org/v/b.onnx?x=.onnx.json", "https://h.org/v/b.onnx?x=.onnx.json"},
        {"listen", "https://h.org/v/a.onnx.json", "https://h.org/v/a.onnx.json"},
        {"listen", "ftp://x", "Not a valid address: ftp://x", true},
        {"listen", "https://", "Not a valid address: https://", true},
        {"listen", "https:///x", "Not a valid address: https:///x", true},
        {"listen", " x ", "Not a valid address: x", true},
        {"listen", "http://?q", "Not a valid address: http://?q", true},
        {"sing", "https://h.org/a.bin", "No speech model by that name.", true},
    };
    for (const Case& c : cases) {
        Answer answer = call("speech_add_link", {{"kind", c.kind}, {"url", c.url}});
        if (c.error) {
            EXPECT_EQ(answer.error(), c.stored) << c.url;
            continue;
        }
        ASSERT_TRUE(answer.ok()) << c.url << ": " << answer.error();
        const std::string id = answer.json()[1];
        // The kind decides which folder keeps the entry, so a lookup in the other one would not
        // find it.
        const auto entry = speech::find_entry(c.kind == "speak" ? voices_folder() : speech_folder(), id);
        ASSERT_TRUE(entry) << c.url;
        EXPECT_EQ(entry->url, c.stored) << c.url;
        // A link tells neither size nor digest, so the entry holds 0 and an empty string for them.
        EXPECT_EQ(entry->size, 0u);
        EXPECT_TRUE(entry->sha256.empty());
    }
    // The same link twice is one entry.
    Answer again = call("speech_add_link", {{"kind", "listen"}, {"url", "https://h.org/v/a.onnx.json"}});
    // The leading space is trimmed before the comparison. The loop had already added this link, so
    // the list stays at its four "listen" entries, and the two "speak" ones are in the other
    // folder.
    Answer twice = call("speech_add_link", {{"kind", "listen"}, {"url", " https://h.org/v/a.onnx.json"}});
    EXPECT_EQ(again.json()[1], twice.json()[1]);
    EXPECT_EQ(speech::read_added(speech_folder()).size(), 4u);
    const OrderedJson rows = twice.json()[0]["models"];
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0]["added"], true);
    // The name is the last part of the address without its .bin ending. The first link of the
    // table is still the first row, so entries keep the order in which they were added.
    EXPECT_EQ(rows[0]["name"], "ggml-x");
    EXPECT_EQ(call("speech_use", {{"id", rows[0]["id"]}}).error(), "Download this speech model first.");
}

TEST_F(SpeechDownloads, AddingAFile) {
    speech::ScopedSpeechSeam seam("", "");
    EXPECT_EQ(call("speech_add_file", {{"kind", "listen"}}).json(), nullptr);  // the dialog was closed
    // The dialog is recorded even though it was closed without a choice, so its title and filter
    // can be checked here.
    const auto shown = dialogs->shown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, "Add a listening model");
    EXPECT_EQ(shown[0].filter, (FileFilter{"Whisper model", {"bin"}}));
    EXPECT_EQ(call("speech_add_file", {{"kind", "x"}}).error(), "No speech model by that name.");

    write_text(app.dir.path() / "not-a-model.bin", "hello");
    // Sets the file that the next dialog returns.
    dialogs->script(app.dir.path() / "not-a-model.bin");
    EXPECT_EQ(call("speech_add_file", {{"kind", "listen"}}).error(),
              "This file is not a Whisper model (a whisper.cpp .bin file).");
    // The ending .bin fits the filter, so it is the content that gets the file refused, and this
    // happens before an entry is written.
    EXPECT_TRUE(speech::read_added(speech_folder()).empty());
}

// The offer ---------------------------------------------------------------------------------------------

class SpeechOffer : public SpeechDownloads {
  protected:
    // The approval card the offer asks, answered with `decision`.
    nlohmann::json answer_card(Decision decision, std::size_t nth = 0) {
        // `nth` counts from 0 over all the cards of the test, answered ones included. A timeout is
        // only an EXPECT, because ASSERT cannot be used in a function that returns a value, so the
        // size is checked again before indexing.
        EXPECT_TRUE(eventually([&] { return shell->events("approval://request").size() > nth; }));
        const auto cards = shell->events("approval://request");
        if (cards.size() <= nth) return {};
        nlohmann::json card = cards[nth].payload;
        // Runs on the test's thread and lets the waiting offer go on; the id ties the answer to
        // this card and not to another open one.
        resolve_approval(*app.state, card["id"].get<std::string>(), decision);
        return card;
    }
    // An offer does not answer until its card is decided, so it has to run beside the test.
    std::future<Answer> offer(std::uint64_t task = 7) { return call_later("speech_offer", {{"task", task}}); }
};

// A desktop widget's app asks through its window's key; the offer is for the widget's own task.
TEST_F(SpeechOffer, ADesktopWidgetAsksForItsOwnTask) {
    app.state->services.desktop_widgets = std::make_shared<DesktopWidgets>();
    const WidgetEntry widget = app.state->services.desktop_widgets->add_entry(1, false, false);
    // Sends the call as the widget's window does: with the entry's key and label and no token of
    // the app's own. `method` is captured by value because the parameter is gone once this lambda
    // returns, while the task still runs.
    auto widget_call = [&](std::string method) {
        return std::async(std::launch::async, [&, method] {
            OrderedJson args{{"key", widget.key}, {"method", method}, {"args", OrderedJson::object()}};
            args["language"] = nullptr;
            Answer result;
            // The reply may come on another thread and writes to locals of this one. Waiting for
            // the promise keeps `result` and `done` alive until it has.
            std::promise<void> done;
            IpcReply reply = [&](IpcAnswer answer) {
                result.answer = std::move(answer);
                done.set_value();
            };
            ipc_entry(
                *app.dispatcher, app.state.get(),
                IpcRequest{"desktop_widget_call", to_json_text(args), {}, widget.label, "app://localhost"},
                std::move(reply));
            done.get_future().wait();
            return result;
        });
    };
    Answer status = widget_call("speech_status").get();
    ASSERT_TRUE(status.ok()) << status.error();
    // Both answers are parsed again into nlohmann::json, which sorts keys, so only the content is
    // compared.
    EXPECT_EQ(nlohmann::json::parse(status.json().dump()),
              nlohmann::json::parse(call("speech_status").json().dump()));

    auto offered = widget_call("speech_offer");
    const nlohmann::json card = answer_card(Decision::Deny);
    // The widget passed empty arguments, so the task on the card can only come from its key; it
    // has no way to ask in the name of another task.
    EXPECT_EQ(card["task"], widget.task);
    Answer declined = offered.get();
    ASSERT_TRUE(declined.ok()) << declined.error();
    EXPECT_EQ(declined.json()["ready"], false);
}

TEST_F(SpeechOffer, AnInstalledModelIsAnsweredWithoutAsking) {
    write_text(speech::model_path(speech_folder(), "whisper-base"), "model");
    // The setting is written directly and the file holds just "model", so this rests on the file
    // being there and not on what is in it.
    app.state->config.lock()->speech_model = "whisper-base";
    Answer answer = offer().get();
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(answer.json()["ready"], true);
    EXPECT_EQ(answer.json()["model"], "whisper-base");
    // Not a single event of any name: no card was shown and no download was begun.
    EXPECT_EQ(shell->count(), 0u);
}

TEST_F(SpeechOffer, ADeclineAnswersNotReadyWithNoEvent) {
    auto answer = offer(7);
    const nlohmann::json card = answer_card(Decision::Deny);
    EXPECT_EQ(card["title"], "Download a speech model");
    EXPECT_EQ(card["origin"], "widget");
    EXPECT_EQ(card["task"], 7);
    EXPECT_NE(card["detail"].get<std::string>().find("Download Whisper Tiny (30 MB)?"), std::string::npos)
        << card;
    Answer declined = answer.get();
    ASSERT_TRUE(declined.ok()) << declined.error();
    // Declining is a normal answer and not an error, so the app that asked only has to look at
    // `ready`.
    EXPECT_EQ(declined.json()["ready"], false);
    EXPECT_TRUE(shell->events("speech://offer").empty());
    EXPECT_TRUE(shell->events("speech://progress").empty());
}

TEST_F(SpeechOffer, AYesDownloadsTheModelWithOfferEvents) {
    const std::string data = pseudo_random(700'000);
    FileServer server(data);
    speech::ScopedSpeechSeam seam(whisper_row("whisper-tiny", "Whisper Tiny", server.url(), data), "");
    auto answer = offer(3);
    answer_card(Decision::Once);
    Answer done = answer.get();
    ASSERT_TRUE(done.ok()) << done.error();
    EXPECT_EQ(done.json()["ready"], true);
    EXPECT_EQ(done.json()["model"], "whisper-tiny");
    // Each progress report is sent a second time as an offer event, which names the model by its
    // title in place of the id. Hence the equal counts below.
    const auto offers = shell->events("speech://offer");
    ASSERT_GE(offers.size(), 2u);
    EXPECT_EQ(offers.front().payload,
              (nlohmann::json{{"name", "Whisper Tiny"}, {"done", 0}, {"total", data.size()}}));
    EXPECT_EQ(offers.back().payload,
              (nlohmann::json{{"name", "Whisper Tiny"}, {"done", data.size()}, {"total", data.size()}}));
    EXPECT_EQ(offers.size(), shell->events("speech://progress").size());
    for (const Event& event : offers) EXPECT_TRUE(event.to_all);
}

TEST_F(SpeechOffer, AFailedDownloadIsOneErrorEventAndACancelNone) {
    const std::string data = pseudo_random(700'000);
    FileServer server(data);
    speech::ScopedSpeechSeam seam(whisper_row("whisper-tiny", "Whisper Tiny", server.url(), data), "");
    // The server refuses before any byte is sent, so no progress comes first and the error is the
    // only offer event.
    server.set_mode(ServeMode::status, 500);
    auto failing = offer();
    answer_card(Decision::Once, 0);
    Answer failed = failing.get();
    EXPECT_EQ(failed.json()["ready"], false);
    const auto errors = shell->events("speech://offer");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].payload,
              (nlohmann::json{{"name", "Whisper Tiny"},
                              {"error", "Could not download the speech model: HTTP 500"}}));

    server.set_mode(ServeMode::normal);
    // The stall lies past the first step of 262,144 bytes but well short of 700,000, so the
    // download is sure to be running when the cancel comes.
    server.stall_after(300'000);
    auto cancelled = offer();
    // The card of the failed try is still recorded at 0, so this offer's card is number 1.
    answer_card(Decision::Once, 1);
    // A cancel for a download that is not running changes nothing, so the test has to see it
    // registered first.
    ASSERT_TRUE(eventually([] { return speech::download_registry().running("whisper-tiny"); }));
    EXPECT_EQ(call("speech_cancel", {{"id", "whisper-tiny"}}).json(), nullptr);
    Answer stopped = cancelled.get();
    EXPECT_EQ(stopped.json()["ready"], false);
    for (const Event& event : shell->events("speech://offer"))
        EXPECT_FALSE(event.payload.contains("error") && event.payload["error"] == "Download cancelled.");
    // The one taken off is the HTTP 500 error from before. The others match the progress reports
    // one for one, which leaves no room for an event about the cancel.
    EXPECT_EQ(shell->events("speech://offer").size() - 1, shell->events("speech://progress").size());
    server.release();
}

TEST_F(SpeechOffer, ItWaitsWhileAnotherDownloadRuns) {
    // An entry in the registry is enough to hold the offer back, even for another model and with
    // no transfer behind it.
    ASSERT_TRUE(speech::download_registry().start("some-voice"));
    // The 700 ms wait below spans the looks at about 300 and 600 ms, so the offer has seen the
    // running download more than once and still not asked.
    auto waiting = offer(1);
    // Nothing is asked while the other download runs (the offer looks every 300 ms).
    EXPECT_EQ(waiting.wait_for(700ms), std::future_status::timeout);
    EXPECT_TRUE(shell->events("approval://request").empty());
    // The next look finds the registry empty and sends the card; answer_card waits for it.
    speech::download_registry().finish("some-voice");
    answer_card(Decision::Deny);
    EXPECT_EQ(waiting.get().json()["ready"], false);
}

TEST_F(SpeechOffer, ASecondApprovedOfferFindsTheModelDownloading) {
    const std::string data = pseudo_random(700'000);
    FileServer server(data);
    speech::ScopedSpeechSeam seam(whisper_row("whisper-tiny", "Whisper Tiny", server.url(), data), "");
    server.stall_after(300'000);
    auto first = offer(1);
    auto second = offer(2);
    // Both cards must be open before either is approved. Otherwise the second offer would wait for
    // the first download and never meet it.
    ASSERT_TRUE(eventually([&] { return shell->events("approval://request").size() == 2; }));
    const auto cards = shell->events("approval://request");
    // The two offers race on their own threads, so their cards may arrive in either order. If the
    // first card is for task 2, `one` takes the id of cards[1] and `two` that of cards[0].
    const bool first_is_one = cards[0].payload["task"] == 1;
    const std::string one = cards[first_is_one ? 0 : 1].payload["id"];
    const std::string two = cards[first_is_one ? 1 : 0].payload["id"];
    resolve_approval(*app.state, one, Decision::Once);
    // The first download has to be registered before the second yes; without this wait either one
    // could get there first.
    ASSERT_TRUE(eventually([] { return speech::download_registry().running("whisper-tiny"); }));
    resolve_approval(*app.state, two, Decision::Once);
    Answer busy = second.get();
    EXPECT_EQ(busy.json()["ready"], false);
    const auto offers = shell->events("speech://offer");
    const auto busy_event =
        std::ranges::find_if(offers, [](const Event& e) { return e.payload.contains("error"); });
    // Guards the dereference below, since find_if gives end() when no event carries an error.
    ASSERT_NE(busy_event, offers.end());
    EXPECT_EQ(busy_event->payload, (nlohmann::json{{"name", "Whisper Tiny"}, {"error", std::string(kBusy)}}));
    // The first download is cancelled: no error event of its own.
    EXPECT_EQ(call("speech_cancel", {{"id", "whisper-tiny"}}).json(), nullptr);
    EXPECT_EQ(first.get().json()["ready"], false);
    std::size_t errors = 0;
    // contains() gives a bool, which adds 1 for an event with an error and 0 for one without.
    for (const Event& event : shell->events("speech://offer")) errors += event.payload.contains("error");
    EXPECT_EQ(errors, 1u);
    server.release();
}

}  // namespace
}  // namespace brelin
