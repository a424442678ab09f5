#pragma once
// run_command: one command line through "/bin/bash -c", bounded in time and output, its exit watched by a
// pidfd. The child (core/child_process) runs in its own process group with standard input on /dev/null and
// an environment without the variables Brelin reads secrets from; at the time limit, on cancellation and
// when the program quits (`kill_all_child_groups`) the whole group is killed. Must run on the asynchronous
// runtime; the caller may drop it at any wait.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace brelin {

struct CommandLimits {
    std::chrono::milliseconds time_limit = std::chrono::seconds(300);
    std::size_t output_cap = 524'288;  // bytes of each stream kept in the answer
};

// {"exit_code", "stderr", "stdout"} (a command ended by signal N answers 128 + N), "Command timed out after
// <n>s.", or the system's text when the command cannot be started. Without `cwd` the command runs in the
// profile folder.
asio::awaitable<std::expected<Json, std::string>> run_command(std::string command,
                                                              std::optional<std::filesystem::path> cwd,
                                                              CommandLimits limits = {});

// Output decoded as it streams: invalid UTF-8 becomes U+FFFD exactly as decoding the whole would give, the
// first `cap` bytes (and a few more, to find the cut) are kept and the rest only counted. `text()` equals
// truncate_with_note(utf8_lossy(everything fed), cap).
class StreamedText {
  public:
    explicit StreamedText(std::size_t cap) : cap_(cap) {}
    void feed(std::string_view bytes);
    // Ends the stream (a sequence cut off at the end becomes U+FFFD) and gives the answer's text.
    std::string text();

  private:
    void keep(std::string_view decoded);
    std::size_t cap_;
    std::string kept_;
    std::size_t total_ = 0;  // decoded bytes
    std::string carry_;      // the start of a sequence whose end has not come yet
};

}  // namespace brelin
