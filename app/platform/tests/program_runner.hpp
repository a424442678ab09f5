#pragma once
// Running the real program in tests: a child with its own data folder that dies with the
// test, and the display it shows its windows on.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/desktop/winstate.hpp"

// Last: Xlib defines macros (None, Bool, Status) that clash with the headers above.
#include "app/platform/tests/desktop_probe.hpp"
#include "base/tests/build_paths.hpp"

extern char** environ;

namespace brelin::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Generous limits that only keep a broken build from hanging the suite; nothing here measures speed.
constexpr auto kPatience = 30s;

inline std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = kPatience) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

class Program {
  public:
    // The data folder is `home`; with `default_home` no MOXALT_HOME is given, so the program takes the
    // default one, "Brelin" in the XDG data folder ("xdg-data" in `home`), as a person's start does.
    // With `keychain` the program uses the session's Secret Service, as a person's start does.
    Program(const fs::path& home, std::vector<std::string> args, bool default_home = false,
            bool keychain = false) {
        std::vector<std::string> env_text;
        for (char** e = environ; *e; ++e) {
            std::string_view v = *e;
            if (v.starts_with("MOXALT_HOME=") || v.starts_with("XDG_DATA_HOME=") ||
                v.starts_with("MOXALT_NO_KEYCHAIN="))
                continue;
            env_text.emplace_back(v);
        }
        if (!default_home) env_text.push_back("MOXALT_HOME=" + home.string());
        env_text.push_back("XDG_DATA_HOME=" + (home / "xdg-data").string());
        if (!keychain) env_text.push_back("MOXALT_NO_KEYCHAIN=1");
        // The program must not outlive a test that dies: it would hold the test's output open.
        pid_ = spawn_bound(build_paths::program(), std::move(args), std::move(env_text));
        EXPECT_GT(pid_, 0) << std::strerror(errno);
    }
    ~Program() {
        // Never kill(0) or kill(-1): those reach the whole test run.
        if (!exited_ && pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }
    // The exit code, or none when the program is still running after `limit`.
    std::optional<int> wait_exit(std::chrono::milliseconds limit = kPatience) {
        std::optional<int> code;
        if (pid_ <= 0) return code;
        wait_for(
            [&] {
                int status = 0;
                if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                    exited_ = true;
                    code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                    return true;
                }
                return false;
            },
            limit);
        return code;
    }

  private:
    pid_t pid_ = 0;
    bool exited_ = false;
};

class Display {
  public:
    Display() : display_(XOpenDisplay(nullptr)) {
        // A window may vanish between listing and asking; Xlib's default handler would end the test run.
        XSetErrorHandler([](::Display*, XErrorEvent*) { return 0; });
    }
    ~Display() {
        if (display_) XCloseDisplay(display_);
    }
    ::Display* get() const { return display_; }

    std::optional<Window> window_of(pid_t pid) { return mapped_window_of(display_, pid); }
    std::vector<Window> windows_of(pid_t pid) { return mapped_windows_of(display_, pid); }

    Rect geometry(Window w) {
        XWindowAttributes attrs{};
        XGetWindowAttributes(display_, w, &attrs);
        int x = 0, y = 0;
        Window child;
        XTranslateCoordinates(display_, w, DefaultRootWindow(display_), 0, 0, &x, &y, &child);
        return Rect{x, y, static_cast<std::uint32_t>(attrs.width), static_cast<std::uint32_t>(attrs.height)};
    }

    // The window's title as a window manager shows it; empty when it has none.
    std::string title(Window w) {
        char* name = nullptr;
        std::string text;
        if (XFetchName(display_, w, &name) && name) text = name;
        if (name) XFree(name);
        return text;
    }

    // What a window manager sends when the person closes a window.
    void close(Window w) { close_window(display_, w); }

  private:
    ::Display* display_;
};

}  // namespace brelin::testing
