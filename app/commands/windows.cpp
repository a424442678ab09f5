// The nine window commands. Each works on the task's screen under the task lock, which it only tries: a
// running turn holds the lock, and the page is then told to try again instead of being kept waiting.

#include "app/commands/windows.hpp"

#include <fmt/format.h>

#include <limits>

#include "app/agent/render_payload.hpp"
#include "app/commands/guarded_args.hpp"
#include "app/commands/registrars.hpp"
#include "app/state/state.hpp"
#include "base/ids.hpp"
#include "base/try.hpp"
#include "core/screen.hpp"
#include "store/store.hpp"

namespace brelin {

// Changes how a task's screen is divided and which app sits in which window. A handler reads its
// arguments, holds the task through `try_hold`, edits the conversation's windows and tells the
// page through events of `ScreenServices`. Window 0 has its page sent by `emit_moved_render`,
// while window n from 1 up is stored at `windows.extra[n - 1]`. Moves, swaps and resizes go
// through `change_layout`, which undoes a refused change; both closing commands share
// `close_held_window`. Notes added to the conversation tell the model about changes the user made.
const std::string_view kScreenBusy = "Still working on this screen; try again in a moment.";

namespace {

constexpr std::string_view kWindowGone = "That window is no longer on screen.";
constexpr std::string_view kAppGone = "That app is no longer available.";

std::unexpected<std::string> refuse(std::string_view text) {
    return std::unexpected(std::string(text));
}

// A task's state with its lock held.
struct HeldTask {
    // Declared before `lock` so that it is destroyed after it: the mutex is part of the TaskState,
    // and the lock has to be let go while this pointer still keeps that state alive.
    std::shared_ptr<TaskState> task;
    AsyncMutex::Lock lock;

    Conversation& conversation() { return task->conversation(lock); }
};

// On success the caller owns the lock through the returned value and gives it up when that value
// goes out of scope, so the HeldTask must stay in a variable for as long as the conversation is
// used.
std::expected<HeldTask, std::string> try_hold(AppState& state, std::uint64_t task, std::string_view busy) {
    std::shared_ptr<TaskState> entry = task_state(state, task);
    std::optional<AsyncMutex::Lock> lock = entry->task_lock.try_lock();
    if (!lock) return refuse(busy);
    return HeldTask{std::move(entry), std::move(*lock)};
}

// This is also the highest valid window number, because window 0 is not in `extra`: with two extra
// windows the numbers 0, 1 and 2 exist and 3 does not.
std::uint32_t extra_count(const Windows& windows) {
    return static_cast<std::uint32_t>(windows.extra.size());
}

// A note for the model, only in a conversation that has begun.
void add_note(Conversation& conversation, std::string text) {
    if (!conversation.messages.empty()) user_message_parts(conversation, std::move(text));
}

void emit_layout(ScreenServices& services, std::uint64_t task, const Windows& windows) {
    services.emit_task_event(task, "agent://split", screen_layout_json(windows));
}

// Window 0's page changed without a turn: the page loads it and leaves the other windows as they are.
void emit_moved_render(ScreenServices& services, std::uint64_t task, const std::string& html,
                       const std::string& title) {
    OrderedJson payload = OrderedJson::object();
    // The page is registered first because the event carries the id this gives back, not the HTML
    // itself.
    payload["id"] = services.register_widget_page(task, html);
    payload["title"] = title;
    payload["cached"] = true;
    payload["moved"] = true;
    services.emit_task_event(task, "agent://render", std::move(payload));
}

std::string curly_quoted(std::string_view title) {
    return fmt::format("\u201c{}\u201d", title);
}

// Records in the conversation that an app was put into window 0 from elsewhere.
void record_shown(Conversation& conversation, const Window& record, std::string reason) {
    // Used twice, as the request inside the exchange and as the new entry of `requests`, so it is
    // copied into the first and moved only into the second. For a window titled Notes it reads:
    // Open “Notes”.
    std::string words = "Open " + curly_quoted(record.title);
    render_payload(conversation, ShowExchange{words, "taken_" + new_moxalt_id(), std::move(reason),
                                              "Showed the app.", record.title, record.html});
    conversation.requests.push_back(std::move(words));
}

std::expected<Place, std::string> place_arg(const CommandCall& call, std::string_view key) {
    if (!call.args.contains(key)) return std::unexpected(call.missing_key(key));
    auto place = place_from_json(call.raw(key));
    if (!place) return std::unexpected(call.invalid_arg(key, place.error()));
    return *place;
}

std::expected<std::vector<std::uint32_t>, std::string> u32_list_arg(const CommandCall& call,
                                                                    std::string_view key) {
    if (!call.args.contains(key)) return std::unexpected(call.missing_key(key));
    const Json& value = call.raw(key);
    if (!value.is_array()) return std::unexpected(call.invalid_arg(key, invalid_type(value, "a sequence")));
    std::vector<std::uint32_t> out;
    for (const Json& item : value) {
        // The unsigned test comes first, so the 64-bit read is made only on a number that fits it.
        // Negative numbers and fractions fail that test. 4294967296 fails the comparison; without
        // it the cast below would turn that value into 0.
        if (!item.is_number_unsigned() ||
            item.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())
            return std::unexpected(call.invalid_arg(key, invalid_type(item, "u32")));
        out.push_back(static_cast<std::uint32_t>(item.get<std::uint64_t>()));
    }
    return out;
}

std::expected<std::vector<double>, std::string> number_list_arg(const CommandCall& call,
                                                                std::string_view key) {
    if (!call.args.contains(key)) return std::unexpected(call.missing_key(key));
    const Json& value = call.raw(key);
    if (!value.is_array()) return std::unexpected(call.invalid_arg(key, invalid_type(value, "a sequence")));
    std::vector<double> out;
    for (const Json& item : value) {
        if (!item.is_number()) return std::unexpected(call.invalid_arg(key, invalid_type(item, "f64")));
        out.push_back(item.get<double>());
    }
    return out;
}

// Runs a change of the layout that touches only the tree and the pending room; when it is refused the screen
// is put back as it was. Keeping the windows' pages in place spares a copy of every page for each command.
template <typename Change>
auto change_layout(Windows& windows, Change&& change) {
    // Both copies are taken before `change` runs, as it may edit the tree and only then find a
    // reason to refuse. A change passed in here must not touch `extra`, which is not copied and
    // would stay altered after a refusal.
    Node tree = windows.tree;
    std::optional<Place> pending = windows.pending;
    auto result = change(windows);
    if (!result) {
        windows.tree = std::move(tree);
        windows.pending = pending;
    }
    return result;
}

// Closes window `index` of a held task: the layout with "close", the renamed empty windows' pages, then the
// windows are saved.
CommandResult close_held_window(ScreenServices& services, AppState& state, HeldTask& held,
                                std::uint32_t index) {
    Conversation& conversation = held.conversation();
    auto closed = TRY(close_window_at(conversation.windows, index));
    OrderedJson payload = screen_layout_json(conversation.windows);
    // Carries the number the window had before it was closed, while the layout around it already
    // describes the screen without that window.
    payload["close"] = index;
    services.emit_task_event(held.task->task, "agent://split", std::move(payload));
    // Empty windows that moved down a number show their new title.
    for (std::uint32_t n : closed) services.emit_split(held.task->task, conversation.windows, n);
    services.save_windows(state, conversation);
    return OrderedJson(nullptr);
}

class WindowCommands {
  public:
    explicit WindowCommands(std::shared_ptr<ScreenServices> services) : services_(std::move(services)) {}

    CommandResult add_window(const CommandCall& call) {
        // Arguments are read before the lock is tried, so a bad call gets its own error even while
        // a turn is running.
        auto args = TRY(read_authorized(call, call.u64("task"), place_arg(call, "place")));
        auto& [task, place] = args;
        auto held = TRY(try_hold(call.app(), task, kScreenBusy));
        Conversation& conversation = held.conversation();
        // The new window takes the next free number. With two extra windows n is 3, so `beside`
        // may be 0, 1 or 2; 3 would be the new window itself.
        const std::uint32_t n = extra_count(conversation.windows) + 1;
        if (place.beside >= n) return refuse(kWindowGone);
        TRY(services_->place_app_window(call.app(), task, conversation.windows, n, placeholder_window(n),
                                        place));
        conversation.layout_name.reset();
        add_note(conversation,
                 fmt::format("(I added an empty window {} {} window {}. {})", n, side_words(place.side),
                             place.beside, describe_windows(conversation.windows)));
        return OrderedJson(n);
    }

    CommandResult cancel_split(const CommandCall& call) {
        auto args = TRY(read_authorized(call, call.u64("task")));
        auto& [task] = args;
        auto held = TRY(try_hold(call.app(), task, kScreenBusy));
        Conversation& conversation = held.conversation();
        // Nothing asks whether a room was pending: with none, the layout is sent and saved again
        // and the call still succeeds.
        conversation.windows.pending.reset();
        emit_layout(*services_, task, conversation.windows);
        services_->save_windows(call.app(), conversation);
        return OrderedJson(nullptr);
    }

    CommandResult close_window(const CommandCall& call) {
        auto args = TRY(read_authorized(call, call.u64("task"), call.u32("index")));
        auto& [task, index] = args;
        auto held = TRY(try_hold(call.app(), task, kScreenBusy));
        return close_held_window(*services_, call.app(), held, index);
    }

    CommandResult close_in_window(const CommandCall& call) {
        auto args = TRY(read_authorized(call, call.u64("task"), call.u32("index")));
        auto& [task, index] = args;
        auto held = TRY(try_hold(call.app(), task, kScreenBusy));
        Conversation& conversation = held.conversation();
        // Window 0 cannot be emptied by this command, and refusing it also keeps `index - 1` below
        // from wrapping around to a huge position.
        if (index == 0 || index > extra_count(conversation.windows)) return refuse(kWindowGone);
        // Refers into `extra`, so it must not be used once `close_held_window` has run.
        Window& window = conversation.windows.extra[index - 1];
        // An empty window closes, under the same hold, so the answer is the truth of what happened.
        if (is_placeholder_window(window)) return close_held_window(*services_, call.app(), held, index);
        std::string title = std::move(window.title);
        window = placeholder_window(index);
        services_->emit_split(task, conversation.windows, index);
        conversation.layout_name.reset();
        services_->save_windows(call.app(), conversation);
        add_note(conversation,
                 fmt::format("(I closed {} in window {}; the window is empty now, where it was.)",
                             curly_quoted(title), index));
        return OrderedJson(nullptr);
    }

    // The lambda only edits the layout and returns the sentence for the note. `change_places` does
    // the locking, sending and saving, and the old layout comes back when `place_beside` refuses.
    CommandResult move_window(const CommandCall& call) {
        auto args =
            TRY(read_authorized(call, call.u64("task"), call.u32("window"), place_arg(call, "place")));
        auto& [task, window, place] = args;
        return change_places(call, task, [&](Windows& windows) -> std::expected<std::string, std::string> {
            TRY(place_beside(windows, window, place.beside, place.side));
            return fmt::format("I moved window {} {} window {}.", window, side_words(place.side),
                               place.beside);
        });
    }

    CommandResult swap_windows(const CommandCall& call) {
        auto args = TRY(read_authorized(call, call.u64("task"), call.u32("a"), call.u32("b")));
        auto& [task, a, b] = args;
        return change_places(call, task, [&](Windows& windows) -> std::expected<std::string, std::string> {
            const std::uint32_t last = extra_count(windows);
            TRY(check_window_number(last, a));
            TRY(check_window_number(last, b));
            // Only the tree is handed over, so `extra` stays as it is: both windows keep their
            // numbers and pages and trade nothing but their places.
            swap_window_leaves(windows.tree, a, b);
            relayout(windows);
            return fmt::format("I swapped the places of windows {} and {}.", a, b);
        });
    }

    CommandResult resize_split(const CommandCall& call) {
        auto args = TRY(read_authorized(call, call.u64("task"), u32_list_arg(call, "path"),
                                        number_list_arg(call, "sizes")));
        auto& [task, path, sizes] = args;
        auto held = TRY(try_hold(call.app(), task, kScreenBusy));
        Conversation& conversation = held.conversation();
        // The two lists are checked against the tree only in here, and a refusal brings the old
        // tree back. Unlike a move or a swap, a resize adds no note, so the model is not told of
        // it.
        auto resized = change_layout(conversation.windows, [&](Windows& windows) {
            return resize_split_by_path(windows, path, sizes);
        });
        if (!resized) return std::unexpected(resized.error());
        emit_layout(*services_, task, conversation.windows);
        services_->save_windows(call.app(), conversation);
        return OrderedJson(nullptr);
    }

    CommandResult take_app(const CommandCall& call) {
        auto args = TRY(read_authorized(call, call.u64("task"), call.u32("to"), call.u64("from"),
                                        call.text("widget"), call.optional_text("title")));
        auto& [task, to, from, widget, title] = args;
        std::optional<std::string> page = services_->find_widget_page(widget);
        // Taking from the task itself would have the page close the task it just filled.
        if (!page || from == task) return refuse(kAppGone);
        std::optional<CurrentApp> from_app;
        {
            // The source is held only inside this block, so its lock is free again before the
            // receiving task is tried and the two are never held together. A source with a running
            // turn refuses the whole call, although only `current_app` is read from it.
            auto source =
                try_hold(call.app(), from, "That task is still working; try again when it is done.");
            if (!source) return std::unexpected(source.error());
            from_app = source->conversation().current_app;
        }
        auto held = TRY(try_hold(call.app(), task, kScreenBusy));
        Conversation& conversation = held.conversation();
        if (to > extra_count(conversation.windows)) return refuse(kWindowGone);
        Window record{title.value_or(""), std::move(*page), false};
        conversation.layout_name.reset();
        // An extra window has its content replaced in place. `from_app` is not used for it, since
        // `current_app` belongs to window 0.
        if (to >= 1) {
            conversation.windows.extra[to - 1] = record;
            services_->emit_split(task, conversation.windows, to);
            services_->save_windows(call.app(), conversation);
            add_note(conversation, take_note(record.title, to));
            return OrderedJson(nullptr);
        }
        emit_moved_render(*services_, task, record.html, record.title);
        // Copied even when it is empty; otherwise the task would go on naming the app that was
        // just replaced.
        conversation.current_app = from_app;
        // `add_note` does nothing in an empty conversation, so there the app is recorded as a
        // request with its answer instead.
        if (conversation.messages.empty()) {
            record_shown(conversation, record, "moved here from a task the user had set aside");
        } else {
            add_note(conversation, take_note(record.title, 0));
        }
        return OrderedJson(nullptr);
    }

    // Moves an app from a window of `task` into the task `into` and leaves an empty window behind.
    // Every refusal comes before the first change, the last of them being the lock on `into`, so a
    // refused call leaves both tasks as they were.
    CommandResult set_aside_app(const CommandCall& call) {
        auto args = TRY(read_authorized(call, call.u64("task"), call.u32("index"), call.u64("into"),
                                        call.optional_text("widget"), call.optional_text("title")));
        auto& [task, index, into, widget, title] = args;
        auto held = TRY(try_hold(call.app(), task, kScreenBusy));
        Conversation& conversation = held.conversation();
        if (index > extra_count(conversation.windows)) return refuse(kWindowGone);

        Window record;
        // An extra window's record is copied, not moved, because a later check may still refuse
        // and the window must then be intact. Window 0 has no entry in `extra`, so its page is
        // found through the widget id in the call, and a missing or unknown id is refused.
        if (index >= 1) {
            record = conversation.windows.extra[index - 1];
        } else {
            std::optional<std::string> page = widget ? services_->find_widget_page(*widget) : std::nullopt;
            if (!page) return refuse(kAppGone);
            record = Window{title.value_or(""), std::move(*page), false};
        }
        if (is_placeholder_window(record))
            return refuse("This window is empty: there is no app to set aside.");

        std::optional<CurrentApp> app;
        if (index >= 1) {
            // The answer has two layers: the Store may fail, or it may know no app with this HTML.
            // In both cases `app` stays empty and the setting aside goes on.
            auto found = call.app().store->find_by_html(record.html);
            if (found && *found) app = CurrentApp{**found, record.title};
        } else {
            app = conversation.current_app;
        }

        // Setting aside into the same task would lock it twice.
        if (into == task) return refuse(kScreenBusy);
        // Both locks are held from here on. Since each is only tried, two calls setting apps aside
        // in opposite directions cannot wait for each other; the one that finds a lock taken is
        // refused.
        auto target = TRY(try_hold(call.app(), into, kScreenBusy));
        Conversation& aside = target.conversation();
        record_shown(aside, record, "set aside from a window of another screen");
        aside.current_app = app;
        emit_moved_render(*services_, into, record.html, record.title);

        Window empty = placeholder_window(index);
        if (index >= 1) {
            conversation.windows.extra[index - 1] = std::move(empty);
            services_->emit_split(task, conversation.windows, index);
            services_->save_windows(call.app(), conversation);
        } else {
            // Window 0 has no stored record to overwrite, so it is emptied by sending the page the
            // placeholder, and `current_app` is cleared to match.
            emit_moved_render(*services_, task, empty.html, empty.title);
            conversation.current_app.reset();
        }
        conversation.layout_name.reset();
        add_note(
            conversation,
            fmt::format("(I set {} aside from window {}; the window is empty now, where it was. The windows "
                        "are tiled as before.)",
                        curly_quoted(record.title), index));
        return OrderedJson(nullptr);
    }

  private:
    static std::string take_note(std::string_view title, std::uint32_t to) {
        return fmt::format(
            "(I put {}, from a task I had set aside, in window {}, in place of what was there, "
            "which is gone. The windows are tiled as before.)",
            curly_quoted(title), to);
    }

    // Moving and swapping: the change on a copy, then the layout, the saved windows and the note, all under
    // one hold of the lock, so that the answer never says "busy" about a change that was made.
    template <typename Change>
    CommandResult change_places(const CommandCall& call, std::uint64_t task, Change&& change) {
        auto held = TRY(try_hold(call.app(), task, kScreenBusy));
        Conversation& conversation = held.conversation();
        // A refusal returns here with the layout already put back, so nothing is sent, saved or
        // noted.
        auto what = TRY(change_layout(conversation.windows, change));
        emit_layout(*services_, task, conversation.windows);
        services_->save_windows(call.app(), conversation);
        conversation.layout_name.reset();
        add_note(conversation, "(" + what + " " + describe_windows(conversation.windows) + ")");
        return OrderedJson(nullptr);
    }

    std::shared_ptr<ScreenServices> services_;
};

}  // namespace

void register_screen_commands(CommandRegistry& registry, AppServices& services) {
    // Without screen services none of these commands is registered, which is why the handlers use
    // `services_` without a null check.
    if (!services.screen) return;
    auto commands = std::make_shared<WindowCommands>(services.screen);
    auto add = [&](std::string_view name, CommandResult (WindowCommands::*handler)(const CommandCall&)) {
        // Each handler holds a share of the one `commands` object, which therefore lives as long
        // as the registry keeps any of them.
        registry.add(name,
                     [commands, handler](const CommandCall& call) { return ((*commands).*handler)(call); });
    };
    add("add_window", &WindowCommands::add_window);
    add("cancel_split", &WindowCommands::cancel_split);
    add("close_window", &WindowCommands::close_window);
    add("close_in_window", &WindowCommands::close_in_window);
    add("move_window", &WindowCommands::move_window);
    add("swap_windows", &WindowCommands::swap_windows);
    add("resize_split", &WindowCommands::resize_split);
    add("take_app", &WindowCommands::take_app);
    add("set_aside_app", &WindowCommands::set_aside_app);
}

}  // namespace brelin
