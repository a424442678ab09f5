#pragma once
// The one way this program starts another. Every child starts alike, whatever this process changed or
// whichever library opened a descriptor without close-on-exec: only descriptors 0 to 2 reach it (every
// other one is closed at its exec), every signal has its default disposition (glibc's two internal ones
// too, which posix_spawn leaves ignored), its signal mask is empty, and its environment is the one the
// caller gives, never this process's by default.
//
// `ChildProcess` owns a child in a process group of its own, so that ending it ends whatever it started too
// (an npx-style launcher's children, a command's background jobs); its exit is watched through a pidfd.
//
// Thread-safe: a `ChildProcess` is owned by one holder; `kill_all_child_groups` may run on any thread.

#include <sys/types.h>

#include <array>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/file.hpp"

namespace brelin {

// The child's descriptor 0, 1 or 2 stays this process's own.
inline constexpr int kInheritStream = -1;

enum class ChildGroup {
    inherit,  // this process's group
    own,      // a process group of its own (ended as a group)
    session,  // a session of its own: it outlives this process and its terminal
};

struct ChildSpec {
    std::filesystem::path program;  // a path; `resolve_program` finds a bare name in PATH
    std::vector<std::string> args;  // after the program's own name
    // The child's whole environment, "NAME=value" lines (`current_environment`, `environment_with`).
    std::vector<std::string> environment;
    std::filesystem::path folder;  // where it starts; empty: this process's own
    // What becomes its descriptors 0, 1 and 2: a descriptor of ours above 2, or kInheritStream.
    std::array<int, 3> streams{kInheritStream, kInheritStream, kInheritStream};
    ChildGroup group = ChildGroup::own;
};

// Starts the child and gives its pid once it has run its program; the caller reaps it. The error is the
// errno of the step that failed (fork, the folder, exec).
std::expected<pid_t, int> start_child(const ChildSpec& spec);

// This process's environment as lines, without any secret variable (base/secret_variables.hpp).
std::vector<std::string> current_environment();
// `current_environment` with each pair set (a pair replaces the variable of exactly that name).
std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::string>>& pairs);

class ChildProcess {
  public:
    // Starts the program in a group of its own with the streams its caller names.
    static std::expected<ChildProcess, int> start(ChildSpec spec);
    // Starts the program in a group of its own with its standard input, output and error on pipes (the
    // spec's streams are not used); the error is the system's text.
    static std::expected<ChildProcess, std::string> spawn(ChildSpec spec);

    ChildProcess() = default;
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ~ChildProcess();

    pid_t pid() const { return pid_; }
    // The ends of its pipes that are ours (non-blocking, close-on-exec); taken by whoever reads or writes.
    UniqueFd input;
    UniqueFd output;
    UniqueFd errors;
    // Readable once the child has exited.
    int exit_fd() const { return pidfd_.get(); }

    // Waits for its exit: the wait status.
    int wait();
    // The wait status once it has exited; none while it runs.
    std::optional<int> try_wait();

    // SIGKILL to the whole group (whatever of it outlived the child too), then the child is reaped. Done by
    // the destructor.
    void kill();

  private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    UniqueFd pidfd_;
};

// The program a command names: one holding "/" as written; otherwise the first folder of PATH holding an
// executable regular file of that name; otherwise the command as written (the start then fails).
std::filesystem::path resolve_program(const std::string& command);

// Ends every child group still alive (the quit step).
void kill_all_child_groups();

// Shuts this process's /proc entries to every other process of its user, the commands it runs among them:
// its environment (which may hold keys), memory, maps and descriptors then open for root alone
// (PR_SET_DUMPABLE 0), while this process still reads its own. No core file is written for it. Called first
// thing at start; the children it starts are readable as usual (an exec makes a process dumpable again).
// The error is the errno.
std::expected<void, int> hide_process_from_children();

}  // namespace brelin
