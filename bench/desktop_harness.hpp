#pragma once
// What the benchmarks that start the real program share: a child process that is stopped as the session's end
// would stop it, a private Xvfb when there is no display, a private session bus when there is none, and the
// memory of a whole process tree.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "app/platform/tests/desktop_probe.hpp"
#include "bench/figures.hpp"

extern char** environ;

namespace brelin::bench {

// A positive whole number from the environment variable `name` (a benchmark's rounds or seconds), else
// `fallback`.
inline int env_count(const char* name, int fallback) {
    const char* text = std::getenv(name);
    const int n = text ? std::atoi(text) : 0;
    return n > 0 ? n : fallback;
}

// The program a benchmark starts: another build when the environment variable `name` names one, else the
// build's own (`built`).
inline std::string program_from_env(const char* name, const char* built) {
    const char* other = std::getenv(name);
    return other && *other ? other : built;
}

class Child {
  public:
    Child(const std::string& program, std::vector<std::string> args, std::vector<std::string> extra_env) {
        std::vector<std::string> env_text;
        for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
        for (auto& e : extra_env) env_text.push_back(std::move(e));
        pid_ = brelin::spawn_bound(program, std::move(args), std::move(env_text));
    }
    ~Child() { stop(); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }

    // Asks the program to end as the session's end would, then makes sure it has.
    void stop() {
        using namespace std::chrono_literals;
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        auto deadline = std::chrono::steady_clock::now() + 10s;
        int status = 0;
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(20ms);
        }
        pid_ = 0;
    }

  private:
    pid_t pid_ = 0;
};

// The real program (`program`) with a data folder of its own, removed when it goes, whose settings name a
// loopback model of the OpenAI-compatible kind on `model_port`, after the top-level lines `settings` if any;
// `prepare`, when given, fills the folder further before the program starts. Once its window maps it is
// moved to 0,0 at 1280x800 and left 8 s for its boot and first-run greeting to settle; `window` stays empty
// when it never showed.
class ProgramOnModel {
  public:
    ProgramOnModel(::Display* display, const std::string& program, const std::string& name, int model_port,
                   const std::string& model, const std::string& settings = "",
                   const std::function<void(const std::filesystem::path&)>& prepare = {})
        : home_(prepared_home(name, model_port, model, settings)),
          program_(program, {"--host-local"}, (prepare ? prepare(home_) : void(), environment())) {
        using namespace std::chrono_literals;
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!(window = mapped_window_of(display, program_.pid())) &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
        if (!window) return;
        const std::string id = std::to_string(*window);
        const std::string place = "xdotool windowsize " + id + " 1280 800 windowmove " + id + " 0 0";
        if (std::system(place.c_str()) != 0) return;
        std::this_thread::sleep_for(8s);
    }
    ~ProgramOnModel() {
        program_.stop();
        std::error_code ec;
        std::filesystem::remove_all(home_, ec);
    }
    ProgramOnModel(const ProgramOnModel&) = delete;
    ProgramOnModel& operator=(const ProgramOnModel&) = delete;

    pid_t pid() const { return program_.pid(); }
    void stop() { program_.stop(); }
    // What the program's environment adds: its data folder, and no keychain. A second process started with
    // it works on the same folder.
    std::vector<std::string> environment() const {
        return {"MOXALT_HOME=" + home_.string(), "XDG_DATA_HOME=" + (home_ / "xdg").string(),
                "MOXALT_NO_KEYCHAIN=1"};
    }

    std::optional<::Window> window;

  private:
    static std::filesystem::path prepared_home(const std::string& name, int model_port,
                                               const std::string& model, const std::string& settings) {
        const auto home =
            std::filesystem::temp_directory_path() / ("brelin-" + name + "-" + std::to_string(::getpid()));
        std::filesystem::create_directories(home);
        std::ofstream(home / "config.toml") << settings << "provider = \"local\"\n\n[providers.local]\n"
                                            << "base_url = \"http://127.0.0.1:" << model_port << "/v1\"\n"
                                            << "model = \"" << model << "\"\n";
        return home;
    }

    std::filesystem::path home_;
    Child program_;
};

// Starts `program` into `slot` with the arguments `args(fd)` makes, where fd is a pipe's end on which the
// program writes one line once it is ready (its display number, its address), and gives that line; empty when
// it wrote none, and the slot is then emptied.
template <typename Args>
std::string start_and_read_line(std::optional<Child>& slot, const std::string& program, Args args) {
    int fds[2];
    if (::pipe(fds) != 0) return {};
    slot.emplace(program, args(std::to_string(fds[1])), std::vector<std::string>{});
    ::close(fds[1]);
    std::string line;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(fds[0]);
    if (line.empty()) slot.reset();
    return line;
}

inline std::optional<Child>& own_display() {
    static std::optional<Child> display;
    return display;
}

// A private Xvfb when there is no display; DISPLAY then names it.
inline bool ensure_display() {
    if (std::getenv("DISPLAY")) return true;
    const std::string number = start_and_read_line(own_display(), "/usr/bin/Xvfb", [](const std::string& fd) {
        return std::vector<std::string>{"-displayfd", fd, "-screen", "0", "1280x800x24", "-nolisten", "tcp"};
    });
    if (number.empty()) return false;
    ::setenv("DISPLAY", (":" + number).c_str(), 1);
    return true;
}

inline std::optional<Child>& own_session_bus() {
    static std::optional<Child> bus;
    return bus;
}

// A private session bus when there is none, as every desktop session has one: without it each start pays
// for what looks for the bus (the application's registration, the toolkit's settings, the tray) and gives up,
// which a person never sees. DBUS_SESSION_BUS_ADDRESS then names it; a bus that cannot start leaves things
// as they were.
inline void ensure_session_bus() {
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS")) return;
    const std::string address =
        start_and_read_line(own_session_bus(), "/usr/bin/dbus-daemon", [](const std::string& fd) {
            return std::vector<std::string>{"--session", "--nofork", "--nosyslog", "--print-address=" + fd};
        });
    if (!address.empty()) ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
}

// The tree's memory in MiB as the sum of each process's proportional set size (Pss).
inline double tree_pss_mib(pid_t root) {
    long long kib = 0;
    for (pid_t pid : brelin::process_tree(root)) {
        std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
        std::string line;
        while (std::getline(rollup, line))
            if (line.starts_with("Pss:")) {
                kib += std::atoll(line.c_str() + 4);
                break;
            }
    }
    return static_cast<double>(kib) / 1024.0;
}

// The tree's memory in MiB as the physical pages its processes map, each page counted once however many
// processes share it (the page frame numbers of /proc/<pid>/pagemap). A sum of Pss moves with the order the
// kernel happened to share pages in; this does not. The kernel shows frame numbers only to a privileged
// reader: without them the answer is empty.
inline std::optional<double> tree_unique_mib(pid_t root) {
    const long page = ::sysconf(_SC_PAGESIZE);
    std::unordered_set<std::uint64_t> frames;
    bool any_frame = false;
    for (pid_t pid : brelin::process_tree(root)) {
        const std::string base = "/proc/" + std::to_string(pid);
        std::ifstream smaps(base + "/smaps");
        const int pagemap = ::open((base + "/pagemap").c_str(), O_RDONLY | O_CLOEXEC);
        if (!smaps || pagemap < 0) {
            if (pagemap >= 0) ::close(pagemap);
            continue;
        }
        // Only ranges with resident pages are read: the engine reserves gigabytes it never touches.
        std::string line;
        std::uint64_t from = 0, to = 0;
        std::vector<std::uint64_t> entries;
        while (std::getline(smaps, line)) {
            const auto dash = line.find('-'), space = line.find(' ');
            if (dash != std::string::npos && space != std::string::npos && dash < space &&
                line.find(':') > space) {
                from = std::strtoull(line.c_str(), nullptr, 16);
                to = std::strtoull(line.c_str() + dash + 1, nullptr, 16);
                continue;
            }
            if (!line.starts_with("Rss:") || std::atoll(line.c_str() + 4) == 0) continue;
            entries.resize((to - from) / static_cast<std::uint64_t>(page));
            const ssize_t got = ::pread(pagemap, entries.data(), entries.size() * 8,
                                        static_cast<off_t>(from / static_cast<std::uint64_t>(page) * 8));
            for (std::size_t i = 0; got > 0 && i < static_cast<std::size_t>(got) / 8; ++i) {
                const std::uint64_t e = entries[i];
                if (!(e >> 63 & 1)) continue;  // not present
                const std::uint64_t frame = e & ((std::uint64_t{1} << 55) - 1);
                if (frame == 0) continue;
                any_frame = true;
                frames.insert(frame);
            }
        }
        ::close(pagemap);
    }
    if (!any_frame) return std::nullopt;
    return static_cast<double>(frames.size()) * static_cast<double>(page) / (1024.0 * 1024.0);
}

// Open descriptors and threads of the tree, and its number of processes.
struct TreeCounts {
    int processes = 0, descriptors = 0, threads = 0;
};
inline TreeCounts tree_counts(pid_t root) {
    TreeCounts out;
    for (pid_t pid : brelin::process_tree(root)) {
        ++out.processes;
        const std::string base = "/proc/" + std::to_string(pid);
        std::error_code ec;
        for (auto it = std::filesystem::directory_iterator(base + "/fd", ec);
             !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
            ++out.descriptors;
        std::ifstream status(base + "/status");
        std::string line;
        while (std::getline(status, line))
            if (line.starts_with("Threads:")) out.threads += std::atoi(line.c_str() + 8);
    }
    return out;
}

}  // namespace brelin::bench
