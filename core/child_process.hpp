#pragma once
// A child program with its standard input, output and error on pipes, in a process group of its own, so
// that ending it ends whatever it started too (an npx-style launcher's children). It starts with default
// signal handling and an empty signal mask whatever this process changed, and sees only its three pipes:
// every other descriptor of ours is close-on-exec. Its exit is watched through a pidfd.
//
// Thread-safe: a `ChildProcess` is owned by one holder; `kill_all_child_groups` may run on any thread.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/file.hpp"

namespace brelin {

struct ChildSpec {
    std::filesystem::path program;  // a path ("/usr/bin/node") or a bare name looked up in PATH
    std::vector<std::string> args;  // after the program's own name
    // Set on top of this process's environment (a pair replaces a variable of exactly that name).
    std::vector<std::pair<std::string, std::string>> env;
    std::filesystem::path folder;  // where it starts; empty: this process's own
};

class ChildProcess {
  public:
    // Starts the program; the error is the system's text.
    static std::expected<ChildProcess, std::string> spawn(const ChildSpec& spec);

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

    // SIGKILL to the whole group, then the child is reaped. Done by the destructor.
    void kill();

  private:
    pid_t pid_ = -1;
    UniqueFd pidfd_;
};

// The program a command names: one holding "/" as written; otherwise the first folder of PATH holding an
// executable regular file of that name; otherwise the command as written (the start then fails).
std::filesystem::path resolve_program(const std::string& command);

// Ends every child group still alive (the quit step).
void kill_all_child_groups();

}  // namespace brelin
