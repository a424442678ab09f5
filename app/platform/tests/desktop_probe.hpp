#pragma once
// Looking at running programs from outside, for the program tests and the start-up benchmark: the processes
// a program started (its web and network processes, the sandbox's helpers) and its window on the display.

#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

// Last: Xlib defines macros (None, Bool, Status) that clash with other headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

extern char** environ;

namespace brelin {

// Starts `program` with `args` and exactly the environment `env` ("NAME=value" each); it dies with the
// calling process, so a test or benchmark that ends early leaves nothing running. The child's id, or -1.
inline pid_t spawn_bound(const std::string& program, std::vector<std::string> args,
                         std::vector<std::string> env) {
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    args.insert(args.begin(), program);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    return pid;
}

// Starts an Xvfb screen of the calling test's own (1280 x 800) and points DISPLAY at it, for tests that send
// keys and clicks through the X server: on the shared test display other suites' windows would take them.
// Xvfb's id, or -1 when it could not be started (DISPLAY is then unchanged).
inline pid_t start_private_screen() {
    int fds[2];
    if (::pipe(fds) != 0) return -1;
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    const pid_t pid =
        spawn_bound("/usr/bin/Xvfb",
                    {"-displayfd", std::to_string(fds[1]), "-screen", "0", "1280x800x24", "-nolisten", "tcp"},
                    std::move(env));
    ::close(fds[1]);
    // Xvfb writes the display's number and a line break once it listens.
    std::string name;
    char c = 0;
    while (pid > 0 && name.size() < 12 && ::read(fds[0], &c, 1) == 1 && c >= '0' && c <= '9') name += c;
    ::close(fds[0]);
    if (name.empty()) return -1;
    ::setenv("DISPLAY", (":" + name).c_str(), 1);
    return pid;
}

struct ProcessInfo {
    pid_t parent = 0;
    std::string name;  // the kernel's short name, at most 15 characters
};

// Every process now, by id.
inline std::map<pid_t, ProcessInfo> list_processes() {
    std::map<pid_t, ProcessInfo> out;
    DIR* proc = ::opendir("/proc");
    if (!proc) return out;
    while (dirent* e = ::readdir(proc)) {
        pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
        if (pid <= 0) continue;
        std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
        std::string line;
        std::getline(stat, line);
        auto open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 4 > line.size()) continue;
        out[pid] = {static_cast<pid_t>(std::atoi(line.c_str() + close + 4)),
                    line.substr(open + 1, close - open - 1)};
    }
    ::closedir(proc);
    return out;
}

// `root` and every process whose chain of parents reaches it.
inline std::vector<pid_t> process_tree(pid_t root,
                                       const std::map<pid_t, ProcessInfo>& all = list_processes()) {
    std::vector<pid_t> tree;
    for (const auto& [pid, info] : all) {
        for (pid_t at = pid; at > 1;) {
            if (at == root) {
                tree.push_back(pid);
                break;
            }
            auto up = all.find(at);
            at = up == all.end() ? 0 : up->second.parent;
        }
    }
    return tree;
}

// The web engine's web processes under `root`.
inline std::set<pid_t> web_processes_of(pid_t root) {
    std::set<pid_t> out;
    const auto all = list_processes();
    for (pid_t pid : process_tree(root, all))
        if (all.at(pid).name.starts_with("WebKitWebProces")) out.insert(pid);
    return out;
}

// The mapped top-level windows of process `pid`, by the _NET_WM_PID that GTK sets, bottom first.
inline std::vector<::Window> mapped_windows_of(Display* display, pid_t pid) {
    Atom pid_atom = XInternAtom(display, "_NET_WM_PID", False);
    ::Window root = DefaultRootWindow(display), parent, *children = nullptr;
    unsigned int count = 0;
    std::vector<::Window> found;
    if (!XQueryTree(display, root, &root, &parent, &children, &count)) return found;
    for (unsigned int i = 0; i < count; ++i) {
        Atom type;
        int format;
        unsigned long items, after;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display, children[i], pid_atom, 0, 1, False, XA_CARDINAL, &type, &format,
                               &items, &after, &data) == Success &&
            data && items == 1 && static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == pid) {
            XWindowAttributes attrs;
            if (XGetWindowAttributes(display, children[i], &attrs) && attrs.map_state == IsViewable)
                found.push_back(children[i]);
        }
        if (data) XFree(data);
    }
    if (children) XFree(children);
    return found;
}

// The lowest mapped top-level window of process `pid`.
inline std::optional<::Window> mapped_window_of(Display* display, pid_t pid) {
    auto found = mapped_windows_of(display, pid);
    if (found.empty()) return std::nullopt;
    return found.front();
}

// Asks a window to close, as a window manager does when the person clicks its close button.
inline void close_window(Display* display, ::Window window) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &event);
    XFlush(display);
}

}  // namespace brelin
