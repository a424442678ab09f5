#pragma once
// Hand-over: a second `brelin --app N` asks the running instance to open app N and ends; a plain second
// start asks it to show its main window and ends.
//
// The running instance listens on a loopback port chosen by the system and names it, with a per-process key,
// in "instance.json" (mode 0600). A client writes one line, "<key> app <id>\n" or "<key> show\n", and gets
// "ok\n" back when the line is accepted; anything else is closed without an answer.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/file.hpp"

namespace brelin {

// The content of "instance.json".
struct Instance {
    std::uint16_t port = 0;
    std::string key;
};

// A signed 64-bit decimal: an optional sign, then only digits; no white space, no overflow.
std::optional<std::int64_t> parse_app_id(std::string_view text);

// The app id of "--app N" or "--app=N" among `args` (the arguments after the program's path). The first
// argument that names the option decides, even when its value is not a number.
std::optional<std::int64_t> find_app_argument(std::span<const std::string> args);

// "instance.json" in the data folder.
std::filesystem::path instance_file_path(const std::filesystem::path& data_dir);

// Reads "instance.json": an object with "port" and "key" in any order (other members ignored), or an array
// [key, port]. A missing or doubled member, a port outside 0..65535 or trailing text is an error.
std::expected<Instance, std::string> parse_instance(std::string_view text);

// Appends the compact form {"port":N,"key":"..."} to `out`.
void write_instance_file(const Instance& instance, std::string& out);

// The line a client sends: key, " app ", the id in decimal, "\n".
std::string app_launch_line(std::string_view key, std::int64_t app_id);

// The line a plain second start sends: key, " show", "\n".
std::string show_main_line(std::string_view key);

// Whether one received line (without its line feed) is a show request: words split at white space, the
// first equal to `key` (constant time; an empty key never matches), the second "show"; later words ignored.
bool is_show_main_line(std::string_view line, std::string_view key);

// Checks one received line (without its line feed): words split at white space; the first must equal `key`
// (compared in constant time; an empty key never matches), the second "app", the third an app id. Words
// after the third are ignored. Gives the id, or none when any check fails.
std::optional<std::int64_t> parse_app_launch_line(std::string_view line, std::string_view key);

// The per-process key: a random version 4 UUID, made on first use. Thread-safe.
const std::string& app_launch_key();
// Whether this process has made its key (the quit step deletes "instance.json" only then).
bool app_launch_key_made();

// Hands `app_id` to the instance named by `instance_file`: 500 ms to connect, 3 s in all. A connection that
// times out or is closed without an answer (the instance was busy) is tried again, reading the file afresh,
// until the 3 s are spent; a refused connection or another answer ends at once. True only when the
// instance answered "ok". Silent on every failure.
bool hand_over_app_launch(const std::filesystem::path& instance_file, std::int64_t app_id);
// The same for a show request: true only when the instance answered "ok".
bool hand_over_show_main(const std::filesystem::path& instance_file);

// Deletes `instance_file` when it parses and holds `key`; any failure leaves the file alone.
void delete_instance_file_if_ours(const std::filesystem::path& instance_file, std::string_view key);

// The advisory lock on the data folder (flock on "instance.lock"), held by the running instance for its whole
// life, so that a second process never takes over the folder, its "instance.json" and its files. The kernel
// releases it when the process ends, however it ends.
class DataFolderLock {
  public:
    enum class Refusal {
        held,         // a live process holds the folder
        unavailable,  // the lock file cannot be made (a read-only folder): nothing can be known
    };
    // Takes the lock without waiting; makes the folder (0700) when it is missing.
    static std::expected<DataFolderLock, Refusal> take(const std::filesystem::path& data_dir);

  private:
    explicit DataFolderLock(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;  // closing it releases the lock
};

// The listener thread. Connections are served side by side (up to 32 at once; when a 33rd arrives the
// oldest is dropped), a line capped at 8 KiB, one 2 s deadline per connection, so idle connections cannot
// hold up a launch. Accepted ids are handed to `on_app`, show requests to `on_show`, on the listener thread
// (the caller posts them to the main thread); the answer "ok\n" does not wait for the app or the window.
// Without `on_show`, a show request is a line the listener does not know.
class AppLaunchListener {
  public:
    using OnApp = std::function<void(std::int64_t)>;
    using OnShow = std::function<void()>;

    // Binds 127.0.0.1:0, writes `instance_file` (mode 0600, replacing an earlier one) and starts the thread.
    // Fails (and writes no file) when the socket cannot be bound; fails when the file cannot be written.
    static std::expected<std::unique_ptr<AppLaunchListener>, std::string> start(
        const std::filesystem::path& instance_file, std::string key, OnApp on_app, OnShow on_show = {});

    ~AppLaunchListener();  // stops and joins the thread
    AppLaunchListener(const AppLaunchListener&) = delete;
    AppLaunchListener& operator=(const AppLaunchListener&) = delete;

    std::uint16_t port() const;

    struct Impl;

  private:
    explicit AppLaunchListener(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace brelin
