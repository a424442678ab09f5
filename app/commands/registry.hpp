#pragma once
// The one command registry. Each command area owns app/commands/<area>.cpp with
// `register_<area>_commands(CommandRegistry&, AppServices&)` (declared in app/commands/registrars.hpp), which
// adds a name and a handler per command; everything else about a command (how it runs, its flags, its role
// gate) is its row in the command table (app/commands/command_table.hpp). The dispatcher refuses to start
// when two entries share a name, a name is not in the table, or a sequence command answers later.
//
// JSON stops here: a handler reads its arguments into native values with the readers of `CommandCall`, calls
// core/ or store/ with them, and writes its answer record. Failures are values; the dispatcher catches
// whatever a handler throws, once, so nothing reaches the main loop or the page.

#include <cstdint>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/commands/command_table.hpp"
#include "core/json.hpp"

namespace brelin {

struct AppState;

// The answer of a command: one JSON value, or the error text the page receives.
using CommandResult = std::expected<OrderedJson, std::string>;
// An answer already written as JSON text, for a record asked so often that building and writing its value
// at every call shows (the status record, at every page start and settings change).
using WrittenResult = std::expected<std::string, std::string>;

// How an answer shows an optional text: the text, or null.
OrderedJson text_or_null(const std::optional<std::string>& text);

// One call as the command sees it. It owns everything, so a task can take it along.
struct CommandCall {
    AppState* state = nullptr;  // never null inside a handler: the dispatcher checks it
    std::string name;
    Json args = Json::object();  // the arguments object (empty for raw-body commands)
    std::string window_label;    // label of the calling window ("main", "debug", "prompts", "deskwidget-…")
    std::string origin;          // origin of the calling page, as the transport checked it
    std::string body;            // raw-body commands only: the bytes of the request
    std::vector<std::pair<std::string, std::string>> headers;  // raw-body commands only

    AppState& app() const { return *state; }

    // Argument readers. A missing key fails with "command <name> missing required key <key>"; a value of
    // another type with "invalid args `<key>` for command `<name>`: " and the reason. Optional readers take a
    // missing key and null as none. Unsigned readers refuse negative, fractional and too large numbers.
    std::expected<std::string, std::string> text(std::string_view key) const;
    std::expected<std::optional<std::string>, std::string> optional_text(std::string_view key) const;
    std::expected<bool, std::string> boolean(std::string_view key) const;
    std::expected<std::optional<bool>, std::string> optional_boolean(std::string_view key) const;
    std::expected<std::uint32_t, std::string> u32(std::string_view key) const;
    std::expected<std::uint64_t, std::string> u64(std::string_view key) const;
    std::expected<std::optional<std::uint64_t>, std::string> optional_u64(std::string_view key) const;
    std::expected<std::int64_t, std::string> i64(std::string_view key) const;
    std::expected<std::optional<std::int64_t>, std::string> optional_i64(std::string_view key) const;
    std::expected<double, std::string> f64(std::string_view key) const;
    std::expected<std::optional<double>, std::string> optional_f64(std::string_view key) const;
    // Lists: a sequence whose items all have the type; the optional forms take a missing key and null as an
    // empty list.
    std::expected<std::vector<std::string>, std::string> texts(std::string_view key) const;
    std::expected<std::vector<std::string>, std::string> optional_texts(std::string_view key) const;
    std::expected<std::vector<std::uint64_t>, std::string> u64s(std::string_view key) const;
    std::expected<std::vector<std::int64_t>, std::string> optional_i64s(std::string_view key) const;
    // The raw JSON value of a key for commands whose argument is itself a record; null when missing.
    const Json& raw(std::string_view key) const;

    // A request header of a raw-body command ("x-token", "x-name", …), matched without regard to case.
    std::optional<std::string_view> header(std::string_view header_name) const;

    // The texts the readers give, for handlers that check values of their own.
    std::string missing_key(std::string_view key) const;
    std::string invalid_arg(std::string_view key, std::string_view reason) const;
};

// Answers a deferred command exactly once, from any thread.
using CommandReply = std::function<void(CommandResult)>;

// A handler that answers when its body returns (where its row's run kind says it runs).
using CommandHandler = std::function<CommandResult(const CommandCall&)>;
// A handler that owns its call and answers it later through the reply (a coroutine started on the runtime,
// a dialog waiting for the person). Only for task and main-thread commands.
using DeferredCommandHandler = std::function<void(CommandCall, CommandReply)>;
// A handler that answers with JSON text when its body returns; the text must be one valid JSON value.
using WrittenCommandHandler = std::function<WrittenResult(const CommandCall&)>;

struct CommandEntry {
    std::string_view name;            // points to static text
    CommandHandler handler;           // set for commands that answer when their body returns
    DeferredCommandHandler deferred;  // set for commands that answer later
    WrittenCommandHandler written;    // set for commands that answer written text when their body returns
};

class CommandRegistry {
  public:
    void add(std::string_view name, CommandHandler handler) {
        entries_.push_back({name, std::move(handler), {}, {}});
    }
    void add_deferred(std::string_view name, DeferredCommandHandler handler) {
        entries_.push_back({name, {}, std::move(handler), {}});
    }
    void add_written(std::string_view name, WrittenCommandHandler handler) {
        entries_.push_back({name, {}, {}, std::move(handler)});
    }
    const std::vector<CommandEntry>& entries() const { return entries_; }
    std::vector<CommandEntry> take() { return std::move(entries_); }

    // Nothing when every entry is a name of the command table, named once, with one handler, answering later
    // only when it does not run in sequence; otherwise the first problem, as a text for the start-up failure.
    std::expected<void, std::string> check() const;

  private:
    std::vector<CommandEntry> entries_;
};

}  // namespace brelin
