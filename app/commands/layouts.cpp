// Saved layouts of windows: listing, saving (the screen or a drawn tree), deleting and restoring them, the
// unsaved-windows question, opening a layout on a task as a fresh conversation, and layout files in and out
// through the file dialogs. The folder work is app/layouts; the screen model is core/screen.

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "app/agent/reopen_app.hpp"
#include "app/commands/command_task.hpp"
#include "app/commands/guarded_args.hpp"
#include "app/commands/registrars.hpp"
#include "app/commands/screen_arg.hpp"
#include "app/commands/windows.hpp"
#include "app/desktop/dialog_service.hpp"
#include "app/layouts/saved_layouts.hpp"
#include "app/pages/screen_page.hpp"
#include "app/state/blocking.hpp"
#include "app/state/state.hpp"
#include "base/file.hpp"
#include "base/ids.hpp"
#include "base/try.hpp"
#include "base/unicode.hpp"
#include "core/publishing/today.hpp"

namespace brelin {
namespace {
namespace fs = std::filesystem;

// Importing accepts both extensions, while exporting offers only the first one, which is also the
// ending layout_export puts on the suggested file name.
const FileFilter kImportFilter{"Brelin layout", {"brelin-layout", "moxalt-layout"}};
const FileFilter kExportFilter{"Brelin layout", {"brelin-layout"}};

// A missing key and a tree that does not parse give different errors, and the second carries the
// parser's own text. The result stays an expected so that it can stand beside the other arguments
// in one read_authorized call.
std::expected<Node, std::string> tree_arg(const CommandCall& call, std::string_view key) {
    if (!call.args.contains(key)) return std::unexpected(call.missing_key(key));
    auto tree = node_from_json(call.raw(key));
    if (!tree) return std::unexpected(call.invalid_arg(key, tree.error()));
    return std::move(*tree);
}

// An unknown name is refused, with no default chosen for it: "merge" answers that `merge` is an
// unknown variant and lists the three accepted ones.
std::expected<OnConflict, std::string> on_conflict_arg(const CommandCall& call) {
    constexpr std::string_view key = "onConflict";
    auto name = TRY(call.text(key));
    auto chosen = on_conflict_from_name(name);
    if (!chosen)
        return std::unexpected(call.invalid_arg(
            key, fmt::format("unknown variant `{}`, expected one of `ask`, `replace`, `keep_both`", name)));
    return *chosen;
}

// The whole tree goes out beside the name and the window count, so one listing gives the caller
// the arrangement of every layout.
OrderedJson summary_json(const LayoutSummary& summary) {
    OrderedJson out = OrderedJson::object();
    out["name"] = summary.name;
    out["windows"] = summary.windows;
    out["saved"] = summary.saved;
    out["tree"] = node_to_json(summary.tree);
    return out;
}

// Shared by layout_restore and layout_import, so both answer in the same shape. The name is the
// one the layout was added under as reported by add_layout_text, which callers should use from
// then on.
OrderedJson added_json(const AddedLayout& added) {
    OrderedJson out = OrderedJson::object();
    out["name"] = added.name;
    out["renamed"] = added.renamed;
    return out;
}

OrderedJson prompt_json(const std::string& prompt) {
    OrderedJson out = OrderedJson::object();
    out["prompt"] = prompt;
    return out;
}

// The layout's name on the task, when its lock is free at once; a task at work keeps what it had.
void record_layout_name(AppState& state, std::uint64_t task, const std::string& name) {
    std::shared_ptr<TaskState> entry = task_state(state, task);
    // When the lock is taken the name is dropped without an error: layout_save has already written
    // its file by then, so the save still counts as done.
    if (std::optional<AsyncMutex::Lock> held = entry->task_lock.try_lock())
        entry->conversation(*held).layout_name = name;
}

// A copy of the task's screen, taken without waiting.
std::expected<Windows, std::string> screen_now(AppState& state, std::uint64_t task) {
    // Declared before the lock, so it is destroyed after it: the task's state stays alive until
    // the lock has been released.
    std::shared_ptr<TaskState> entry = task_state(state, task);
    // Trying the lock once keeps a command that runs in place from waiting on a task at work; the
    // caller gets kScreenBusy and can ask again.
    std::optional<AsyncMutex::Lock> held = entry->task_lock.try_lock();
    if (!held) return std::unexpected(std::string(kScreenBusy));
    // The copy into the result is made before the locals are destroyed, so the windows are read
    // while the lock is still held.
    return entry->conversation(*held).windows;
}

// Three outcomes leave here: an error, a name, or null when the save ended without a name. Null is
// a normal answer and not a failure, so callers must test for it.
CommandResult saved_name_json(std::expected<std::optional<std::string>, std::string> saved) {
    if (!saved) return std::unexpected(std::move(saved.error()));
    return text_or_null(*saved);
}

// ---- the commands that run in place ----

CommandResult layout_list(const CommandCall& call) {
    TRY(read_authorized(call));
    // Starts as an array so that a folder without layouts answers [] and not null.
    OrderedJson out = OrderedJson::array();
    for (const LayoutSummary& summary : list_layouts(layouts_dir(), today_utc_date()))
        out.push_back(summary_json(summary));
    return out;
}

// Works from copies: the windows are copied under the task lock, the lock is let go, and the file
// is written without it. The lock is tried again only at the end, to record the name.
CommandResult layout_save(const CommandCall& call) {
    auto args = TRY(read_authorized(call, call.u64("task"), screen_arg(call, "screen"), call.text("name"),
                                    on_conflict_arg(call)));
    // The names are references into args, so moving from name below empties the tuple's own
    // string. Args must stay in scope as long as they are used.
    auto& [task, screen, name, on_conflict] = args;
    AppState& state = call.app();
    auto windows = screen_now(state, task);
    if (!windows) return std::unexpected(windows.error());
    // The app itself counts as one window and extra holds those beside it. With extra empty there
    // is one window and the save is refused; with one entry there are two and it goes on.
    if (windows->extra.empty())
        return std::unexpected(std::string(
            "A layout needs at least two windows. Open another one beside the app first, for example with "
            "\u201cclock /w\u201d."));
    // Fetched after the window count is checked, so a screen with too few windows is turned down
    // before its page is asked for.
    auto page = current_screen_page(state, task, screen);
    if (!page) return std::unexpected(page.error());
    Layout layout{std::move(name), today_utc_date(), std::move(page->title), std::move(page->page),
                  std::move(*windows)};
    // From here the name to trust is the one this call returns, since the requested one was moved
    // into the layout and need not be the name the file ends up with.
    auto saved = save_layout_file(layouts_dir(), layout, on_conflict);
    // The first test rules out an error, the second a save that ended without a name. Recording
    // comes before the next line moves the result away.
    if (saved && *saved) record_layout_name(state, task, **saved);
    return saved_name_json(std::move(saved));
}

// The windows come from the tree in the call and not from a task, so no task lock is taken and no
// conversation learns the name.
CommandResult layout_save_design(const CommandCall& call) {
    auto args = TRY(read_authorized(call, call.text("name"), tree_arg(call, "tree"), on_conflict_arg(call)));
    auto& [name, tree, on_conflict] = args;
    auto layout = layout_from_tree(std::move(name), today_utc_date(), std::move(tree));
    if (!layout) return std::unexpected(layout.error());
    // The same rule as in layout_save, checked on the windows built from the tree: a tree that
    // yields the main window alone is refused before anything is written.
    if (layout->windows.extra.empty())
        return std::unexpected(std::string("A layout needs at least two windows."));
    return saved_name_json(save_layout_file(layouts_dir(), *layout, on_conflict));
}

CommandResult layout_delete(const CommandCall& call) {
    auto args = TRY(read_authorized(call, call.text("name")));
    auto& [name] = args;
    // The text handed back by the deletion is the whole answer, as a plain string and not inside
    // an object.
    auto text = TRY(delete_saved_layout(layouts_dir(), name));
    return OrderedJson(std::move(text));
}

CommandResult layout_restore(const CommandCall& call) {
    auto args = TRY(read_authorized(call, call.text("text")));
    auto& [text] = args;
    // Takes the same way in as an imported file, so text that add_layout_text refuses ends the
    // command with its error.
    auto added = TRY(add_layout_text(layouts_dir(), text));
    return added_json(added);
}

// Answers whether the screen holds windows worth asking about: false when the conversation carries
// a layout name, else true if at least one extra window has shell set. No extra windows gives
// false. A busy task gives an error, so the caller must not read that as "nothing unsaved".
CommandResult layout_unsaved_tiles(const CommandCall& call) {
    auto args = TRY(read_authorized(call, call.u64("task")));
    auto& [task] = args;
    std::shared_ptr<TaskState> entry = task_state(call.app(), task);
    std::optional<AsyncMutex::Lock> held = entry->task_lock.try_lock();
    if (!held) return std::unexpected(std::string(kScreenBusy));
    const Conversation& conversation = entry->conversation(*held);
    // Set after a successful save and when a saved layout is opened. A drawn layout does not set
    // it, so its shell windows still count as unsaved.
    if (conversation.layout_name) return OrderedJson(false);
    const auto& extra = conversation.windows.extra;
    return OrderedJson(std::any_of(extra.begin(), extra.end(), [](const Window& w) { return w.shell; }));
}

// ---- opening a layout on a task ----

// What an opening tells the conversation and the page.
struct LayoutOpening {
    std::string request;  // the conversation's single request, and the answer's prompt
    std::string note;     // how the screen came about
    std::string result;   // what the opening did
    std::string closing;  // the text of "agent://done"
    // Decides whether the layout's name is put on the conversation. It must stay false for a drawn
    // layout, whose name is empty: a recorded empty name would still make layout_unsaved_tiles
    // answer false.
    bool keep_name = false;
};

// The values fill the fields by position: request, note, result, closing, keep_name. A new field
// placed among the strings would shift the texts without a compile error.
LayoutOpening saved_layout_opening(const std::string& name) {
    return {fmt::format("Open my saved layout \u201c{}\u201d", name),
            "opened from one of the user's saved layouts", "Opened a saved layout.",
            fmt::format("Opened the layout \u201c{}\u201d.", name), true};
}

LayoutOpening drawn_layout_opening() {
    return {"Open the layout I drew in the Layouts card", "drawn by the user in the Layouts card",
            "Opened a layout of empty windows.", "Opened the layout you drew.", false};
}

// The task becomes a fresh conversation showing the layout. It cannot fail once started: the conversation is
// reset under the task lock, which is held until the page has been sent every window, in order.
asio::awaitable<void> open_layout_in_task(AppState& state, std::uint64_t task, Layout layout,
                                          LayoutOpening opening) {
    // Held in the coroutine's frame, so the task's state outlives every suspension below. The
    // layout and the opening are taken by value for the same reason.
    std::shared_ptr<TaskState> entry = task_state(state, task);
    // Unlike the commands that run in place, this waits for the lock. The frame then owns it until
    // the coroutine ends.
    AsyncMutex::Lock held = co_await start_fresh_conversation(state, task);
    Conversation& conversation = entry->conversation(held);
    // Replaces the list, so the fresh conversation starts with exactly one request.
    conversation.requests = {opening.request};
    // The id is made anew on each opening and not derived from the layout, so it cannot be used to
    // find the saved layout again.
    SavedAppStory story{opening.request, "layout_" + new_moxalt_id(), opening.note, opening.result};
    // Only the windows are moved out of the layout here; its name must stay whole for the line
    // that records it.
    show_saved_app(state, task, conversation, layout.title, layout.html, std::move(layout.windows), false,
                   story, opening.closing);
    if (opening.keep_name) conversation.layout_name = std::move(layout.name);
}

asio::awaitable<CommandResult> layout_open(AppServices& services, AppState& state, std::uint64_t task,
                                           std::string name) {
    // The job holds its own copy of the name, because it may still be running on the pool after a
    // cancelled wait has ended this frame.
    auto read_job = [name] { return read_saved_layout(layouts_dir(), name); };
    auto layout = co_await run_blocking_work(services, std::move(read_job));
    // A layout that cannot be read ends the command here, before the conversation is reset, so the
    // task keeps what it was showing.
    if (!layout) co_return std::unexpected(layout.error());
    LayoutOpening opening = saved_layout_opening(layout->name);
    // Copied out before the opening is moved into the next call; the answer needs the same text
    // that became the request.
    const std::string prompt = opening.request;
    co_await open_layout_in_task(state, task, std::move(*layout), std::move(opening));
    co_return prompt_json(prompt);
}

// Needs no work on the pool: the tree came with the call, and the handler has already turned it
// into a layout.
asio::awaitable<CommandResult> layout_open_design(AppState& state, std::uint64_t task, Layout layout) {
    LayoutOpening opening = drawn_layout_opening();
    const std::string prompt = opening.request;
    co_await open_layout_in_task(state, task, std::move(layout), std::move(opening));
    co_return prompt_json(prompt);
}

// ---- layout files in and out ----

// The chosen file's text: "Could not read the file: …", kLayoutTooLarge past 20 MiB, kNotALayoutFile when it
// is no UTF-8 text.
std::expected<std::string, std::string> read_picked_file(const fs::path& path) {
    // The limit goes into the read itself, so an oversized file comes back as an error of kind
    // too_large and not as text to be measured here.
    auto bytes = read_regular_file(path, kMaxLayoutBytes);
    if (!bytes) {
        if (bytes.error().kind == FileError::Kind::too_large)
            return std::unexpected(std::string(kLayoutTooLarge));
        return std::unexpected("Could not read the file: " + bytes.error().text());
    }
    // Checked before the text reaches add_layout_text, so bytes that are not UTF-8 get the message
    // for a file that is no layout.
    if (!valid_utf8(*bytes)) return std::unexpected(std::string(kNotALayoutFile));
    return std::move(*bytes);
}

asio::awaitable<CommandResult> layout_import(AppServices& services, AppState& state) {
    DialogAnswer chosen = co_await open_file_dialog(state, "Import layout", kImportFilter);
    if (!chosen) co_return std::unexpected(chosen.error());
    // The answer has two layers: the outer one holds an error, the inner one is empty when no file
    // was chosen. The second case answers null, so the caller shows no error.
    if (!*chosen) co_return OrderedJson(nullptr);
    // Reading and adding are one job, so both touch the disk off the calling thread. The return
    // type is spelled out because the body returns an error on one path and an added layout on the
    // other.
    auto import_job = [path = **chosen]() -> std::expected<AddedLayout, std::string> {
        auto text = TRY(read_picked_file(path));
        return add_layout_text(layouts_dir(), text);
    };
    auto added = co_await run_blocking_work(services, std::move(import_job));
    if (!added) co_return std::unexpected(added.error());
    co_return added_json(*added);
}

asio::awaitable<CommandResult> layout_export(AppServices& services, AppState& state, std::string name) {
    auto read_job = [name] { return read_saved_layout(layouts_dir(), name); };
    auto layout = co_await run_blocking_work(services, std::move(read_job));
    // Read before the dialog opens: a layout that is gone gives its error at once, and the stored
    // name is at hand for the suggested file name.
    if (!layout) co_return std::unexpected(layout.error());
    DialogAnswer chosen =
        co_await save_file_dialog(state, "Export layout", layout->name + ".brelin-layout", kExportFilter);
    if (!chosen) co_return std::unexpected(chosen.error());
    if (!*chosen) co_return OrderedJson(nullptr);
    // Written anew from the layout as read, in the current format.
    auto write_job = [path = **chosen,
                      text = layout_file_text(*layout)]() -> std::expected<void, std::string> {
        AtomicWrite how;
        how.through_symlink = true;
        // The prefix tells a failed write apart from a failed read of the saved layout, whose
        // error is passed on as it is.
        if (auto written = write_file_atomic(path, text, how); !written)
            return std::unexpected("Could not save: " + written.error().text());
        return {};
    };
    auto written = co_await run_blocking_work(services, std::move(write_job));
    if (!written) co_return std::unexpected(written.error());
    // Paths are bytes that need not be UTF-8, while JSON text must be, so odd bytes are replaced
    // in the answer. The file itself was written under the exact path.
    co_return OrderedJson(utf8_lossy(chosen->value().native()));
}

}  // namespace

// Commands added with add return their answer; those added with add_deferred get a reply to call
// later, once their task is done.
void register_layout_commands(CommandRegistry& registry, AppServices& services) {
    registry.add("layout_list", layout_list);
    registry.add("layout_save", layout_save);
    registry.add("layout_save_design", layout_save_design);
    registry.add("layout_delete", layout_delete);
    registry.add("layout_restore", layout_restore);
    registry.add("layout_unsaved_tiles", layout_unsaved_tiles);
    // Opening needs a screen to show the layout on. Without one these two names are not
    // registered, while everything else here still is.
    if (services.screen) {
        // The handlers keep a reference to services, so it must outlive the registry.
        registry.add_deferred("layout_open", [&services](CommandCall call, CommandReply reply) {
            auto args = read_authorized(call, call.u64("task"), call.text("name"));
            // Replying and returning in one statement keeps each path to a single reply.
            if (!args) return reply(std::unexpected(args.error()));
            auto& [task, name] = *args;
            // Before the folder is read: a busy task is told at once and nothing is touched.
            if (task_is_busy(*task_state(call.app(), task)))
                return reply(std::unexpected(std::string(kStillWorking)));
            run_command_task(services, call.name, layout_open(services, call.app(), task, std::move(name)),
                             std::move(reply));
        });
        registry.add_deferred("layout_open_design", [&services](CommandCall call, CommandReply reply) {
            auto args = read_authorized(call, call.u64("task"), tree_arg(call, "tree"));
            if (!args) return reply(std::unexpected(args.error()));
            auto& [task, tree] = *args;
            if (task_is_busy(*task_state(call.app(), task)))
                return reply(std::unexpected(std::string(kStillWorking)));
            // A drawn layout has no name, and drawn_layout_opening keeps the empty one from being
            // recorded. A tree that makes no layout is refused here, before any task starts.
            auto layout = layout_from_tree("", today_utc_date(), std::move(tree));
            if (!layout) return reply(std::unexpected(layout.error()));
            run_command_task(services, call.name, layout_open_design(call.app(), task, std::move(*layout)),
                             std::move(reply));
        });
    }
    // Import and export work on the layouts folder and the dialogs, not on a task, so they have no
    // busy check and do not depend on the screen.
    registry.add_deferred("layout_import", [&services](CommandCall call, CommandReply reply) {
        auto args = read_authorized(call);
        if (!args) return reply(std::unexpected(args.error()));
        run_command_task(services, call.name, layout_import(services, call.app()), std::move(reply));
    });
    registry.add_deferred("layout_export", [&services](CommandCall call, CommandReply reply) {
        auto args = read_authorized(call, call.text("name"));
        if (!args) return reply(std::unexpected(args.error()));
        auto& [name] = *args;
        run_command_task(services, call.name, layout_export(services, call.app(), std::move(name)),
                         std::move(reply));
    });
}

}  // namespace brelin
