// Real MIDI ports through RtMidi: the ALSA sequencer where the kernel has one, else a JACK server of the
// test's own (dummy driver). A test-side virtual device plays into a client and receives from it.
#include "app/midi/rtmidi_layer.hpp"

#include <RtMidi.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include "app/midi/tests/midi_fixture.hpp"
#include "core/tests/temp_env.hpp"

extern char** environ;

namespace brelin {
namespace {

using namespace std::chrono_literals;

// A JACK server with the dummy driver under a name of its own, ended by its process id.
class JackServer {
  public:
    explicit JackServer(std::string name) : name_(std::move(name)) {
        std::vector<std::string> args{"jackd", "--no-realtime", "-n", name_, "-d", "dummy"};
        std::vector<char*> argv;
        for (std::string& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        if (posix_spawnp(&pid_, "jackd", &actions, nullptr, argv.data(), environ) != 0) pid_ = 0;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~JackServer() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        for (int i = 0; i < 300 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(10ms);
        if (::waitpid(pid_, &status, WNOHANG) == 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        }
    }
    bool started() const { return pid_ > 0; }

  private:
    std::string name_;
    pid_t pid_ = 0;
};

bool on_path(const char* program) {
    const char* path = std::getenv("PATH");
    std::string paths = path ? path : "/usr/bin:/bin";
    for (std::size_t start = 0; start <= paths.size();) {
        std::size_t end = paths.find(':', start);
        if (end == std::string::npos) end = paths.size();
        if (::access((paths.substr(start, end - start) + "/" + program).c_str(), X_OK) == 0) return true;
        start = end + 1;
    }
    return false;
}

// Test-side devices report errors through this rather than exceptions; warnings change nothing.
void note_error(RtMidiError::Type type, const std::string&, void* failed) {
    if (type != RtMidiError::WARNING && type != RtMidiError::DEBUG_WARNING)
        *static_cast<bool*>(failed) = true;
}

// Opens a test-side virtual port, retrying while the MIDI system comes up (RtMidi's isPortOpen() speaks only
// of ports it connected, so success is the absence of an error).
// `failed` must outlive the device, which keeps reporting into it.
template <typename Device>
bool open_virtual(Device& device, const std::string& port, bool& failed) {
    device.setErrorCallback(note_error, &failed);
    for (int tries = 0; tries < 100; ++tries) {
        failed = false;
        device.openVirtualPort(port);
        if (!failed) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

std::string port_containing(const OrderedJson& ports, std::string_view part) {
    for (const OrderedJson& port : ports)
        if (port["id"].get<std::string>().find(part) != std::string::npos) return port["id"];
    return "";
}

// The ALSA layer knows when the computer has no sequencer at all (as in a container), which its empty lists
// alone would not say; with one, it has nothing to report.
TEST(RtMidiPorts, TheLayerSaysWhenTheComputerHasNoSequencer) {
    auto layer = make_rtmidi_layer(MidiSystem::alsa);
    const auto missing = layer->unavailable();
    if (std::filesystem::exists("/dev/snd/seq")) {
        EXPECT_FALSE(missing.has_value()) << *missing;
    } else {
        ASSERT_TRUE(missing.has_value());
        EXPECT_TRUE(missing->starts_with("ALSA")) << *missing;
        EXPECT_TRUE(layer->list(PortDirection::input).empty());
        // Asked again, it still knows.
        EXPECT_TRUE(layer->unavailable().has_value());
    }
}

TEST(RtMidiPorts, AVirtualDevicePlaysIntoAClientAndHearsIt) {
    testing::ScopedEnv env;
    std::optional<JackServer> jack;
    MidiSystem system = MidiSystem::alsa;
    if (!std::filesystem::exists("/dev/snd/seq")) {
        if (!on_path("jackd"))
            GTEST_SKIP() << "no ALSA sequencer (/dev/snd/seq) and no jackd to stand in for it";
        const std::string name = "brelin-test-" + std::to_string(::getpid());
        env.set("JACK_DEFAULT_SERVER", name);
        env.set("JACK_NO_AUDIO_RESERVATION", "1");
        jack.emplace(name);
        if (!jack->started()) GTEST_SKIP() << "no ALSA sequencer, and jackd could not be started";
        system = MidiSystem::jack;
    }
    const RtMidi::Api api = system == MidiSystem::alsa ? RtMidi::LINUX_ALSA : RtMidi::UNIX_JACK;
    struct Heard {
        std::mutex mutex;
        std::vector<std::vector<unsigned char>> messages;
    } heard;  // outlives the device whose callback fills it
    bool keys_failed = false, synth_failed = false;
    RtMidiOut keys(api, "brelin-keys");
    RtMidiIn synth(api, "brelin-synth");
    synth.setCallback(
        [](double, std::vector<unsigned char>* message, void* user) {
            auto* sink = static_cast<Heard*>(user);
            std::lock_guard lock(sink->mutex);
            sink->messages.push_back(*message);
        },
        &heard);
    if (!open_virtual(keys, "keys", keys_failed) || !open_virtual(synth, "synth", synth_failed))
        GTEST_SKIP() << "the test's virtual MIDI devices could not be made on " << (jack ? "JACK" : "ALSA");

    testing::MidiApp midi(100ms, make_rtmidi_layer(system));
    IpcAnswer access = midi.call(1, "t1:1", "midi_access");
    ASSERT_TRUE(access) << access.error();
    const OrderedJson ports = parse_json_ordered(*access).value();
    const std::string keys_id = port_containing(ports["inputs"], "keys");
    const std::string synth_id = port_containing(ports["outputs"], "synth");
    ASSERT_FALSE(keys_id.empty()) << *access;
    ASSERT_FALSE(synth_id.empty()) << *access;
    EXPECT_TRUE(keys_id.starts_with("in:"));
    ASSERT_EQ(midi.outcome(1, "t1:1", "midi_open", {{"id", keys_id}}), "null");
    ASSERT_EQ(midi.outcome(1, "t1:1", "midi_open", {{"id", synth_id}}), "null");

    // Our own connections are not offered back as devices.
    IpcAnswer again = midi.call(1, "t1:1", "midi_access");
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->find("Brelin"), std::string::npos) << *again;

    const std::string note = R"({"client":"t1:1","msg":{"ev":"message","id":)" + to_json_text(Json(keys_id)) +
                             R"(,"data":[144,60,100]}})";
    auto heard_note = [&] {
        for (const auto& event : midi.midi_events())
            if (to_json_text(event.payload) == note) return true;
        return false;
    };
    // A new connection may miss what is played at the very moment it is made: play until heard.
    const std::vector<unsigned char> on{144, 60, 100};
    EXPECT_TRUE(testing::eventually([&] {
        keys.sendMessage(&on);
        std::this_thread::sleep_for(20ms);
        return heard_note();
    }));

    EXPECT_EQ(midi.outcome(1, "t1:1", "midi_send", {{"id", synth_id}, {"data", {144, 60, 100}}}), "null");
    EXPECT_TRUE(testing::eventually([&] {
        std::lock_guard lock(heard.mutex);
        return !heard.messages.empty();
    }));
    {
        std::lock_guard lock(heard.mutex);
        ASSERT_FALSE(heard.messages.empty());
        EXPECT_EQ(heard.messages[0], on);
    }

    keys.closePort();
    EXPECT_TRUE(testing::eventually([&] {
        for (const auto& event : midi.midi_events()) {
            if (event.payload["msg"]["ev"] != "ports") continue;
            for (const OrderedJson& port : event.payload["msg"]["inputs"])
                if (port["id"] == keys_id && port["state"] == "disconnected" &&
                    port["connection"] == "closed")
                    return true;
        }
        return false;
    }));
    synth.cancelCallback();
}

}  // namespace
}  // namespace brelin
