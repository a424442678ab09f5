/*
 * Shows native file choosers and hands the chosen paths to a callback. `show` posts the request to
 * the main thread and returns at once; the three blocking calls go through `run`, which turns that
 * callback into a future and waits on it. A cancelled dialog gives an empty list, which the
 * single-path calls turn into no value. Once shown, a dialog is owned by its response handler,
 * which releases it and then calls back.
 */
#include "app/platform/file_dialogs.hpp"

#include <gtk/gtk.h>

#include <future>

#include "app/platform/main_loop.hpp"

namespace brelin {

namespace fs = std::filesystem;

namespace {

// Every extension in both letter cases, as one pattern each ("*.[pP][nN][gG]").
std::string both_cases(const std::string& ext) {
    std::string pattern = "*.";
    for (const char c : ext) {
        const char lower = static_cast<char>(g_ascii_tolower(c)),
                   upper = static_cast<char>(g_ascii_toupper(c));
        // A character without case, such as a digit, stands for itself: "mp3" becomes
        // "*.[mM][pP]3".
        if (lower == upper) {
            pattern += c;
        } else {
            pattern += '[';
            pattern += lower;
            pattern += upper;
            pattern += ']';
        }
    }
    return pattern;
}

using Kind = DialogRequest::Kind;

// Both open kinds end in the same action; they differ only in the multiple selection set by
// `show_on_main`.
GtkFileChooserAction action_of(Kind kind) {
    switch (kind) {
        case Kind::choose_folder:
            return GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
        case Kind::save_file:
            return GTK_FILE_CHOOSER_ACTION_SAVE;
        case Kind::open_file:
        case Kind::open_files:
            break;
    }
    return GTK_FILE_CHOOSER_ACTION_OPEN;
}

class GtkDialogs final : public DialogService {
  public:
    explicit GtkDialogs(std::function<GtkWindow*()> parent) : parent_(std::move(parent)) {}

    void show(DialogRequest request, DialogDone done) override {
        // `mutable` lets the closure move `done` out of itself. It holds a bare `this`, so the
        // service must live until the main thread has run it.
        post_to_main([this, request = std::move(request), done = std::move(done)]() mutable {
            show_on_main(request, std::move(done));
        });
    }

    std::vector<fs::path> open_files(const std::string& title, const FileFilter& filter,
                                     const fs::path& start) override {
        return run({Kind::open_files, title, filter, start, {}});
    }
    std::optional<fs::path> choose_folder(const std::string& title, const fs::path& start) override {
        auto chosen = run({Kind::choose_folder, title, std::nullopt, start, {}});
        if (chosen.empty()) return std::nullopt;
        return chosen.front();
    }
    std::optional<fs::path> save_file(const std::string& title, const std::string& suggested_name,
                                      const fs::path& start) override {
        auto chosen = run({Kind::save_file, title, std::nullopt, start, suggested_name});
        if (chosen.empty()) return std::nullopt;
        return chosen.front();
    }

  private:
    // Waits on the calling thread; on the main thread it would wait on itself, so it answers cancelled.
    std::vector<fs::path> run(DialogRequest request) {
        if (g_main_context_is_owner(g_main_context_default())) return {};
        // A promise cannot be copied, so the callback shares it through a pointer and keeps it
        // alive until the response.
        auto promise = std::make_shared<std::promise<std::vector<fs::path>>>();
        auto answer = promise->get_future();
        show(std::move(request),
             [promise](std::vector<fs::path> chosen) { promise->set_value(std::move(chosen)); });
        // There is no time limit, since the person may leave the dialog open for as long as they
        // like.
        return answer.get();
    }

    void show_on_main(const DialogRequest& request, DialogDone done) {
        // The parent is asked for at this moment, on the main thread; null gives a dialog without
        // an owner window. The new reference belongs to this code until the response handler drops
        // it.
        GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
            request.title.c_str(), parent_ ? parent_() : nullptr, action_of(request.kind), nullptr, nullptr);
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
        gtk_file_chooser_set_local_only(chooser, TRUE);
        gtk_file_chooser_set_select_multiple(chooser, request.kind == Kind::open_files);
        if (request.kind == Kind::save_file) {
            // The chooser itself asks about an existing file, so `save_file` does no check of its
            // own.
            gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
            gtk_file_chooser_set_current_name(chooser, request.suggested_name.c_str());
        }
        // With an empty start the chooser picks its own folder.
        if (!request.start.empty()) gtk_file_chooser_set_current_folder(chooser, request.start.c_str());
        if (request.filter) {
            GtkFileFilter* filter = gtk_file_filter_new();
            gtk_file_filter_set_name(filter, request.filter->name.c_str());
            for (const std::string& ext : request.filter->extensions)
                gtk_file_filter_add_pattern(filter, both_cases(ext).c_str());
            // The chooser takes over the new filter's floating reference, so it is not released
            // here.
            gtk_file_chooser_add_filter(chooser, filter);
        }
        struct Pending {
            DialogDone done;
        };
        // On the heap because the response comes long after this function has returned; the
        // handler deletes it.
        auto* pending = new Pending{std::move(done)};
        g_signal_connect(dialog, "response",
                         G_CALLBACK(+[](GtkNativeDialog* self, gint response, gpointer data) {
                             auto* waiting = static_cast<Pending*>(data);
                             std::vector<fs::path> chosen;
                             // Any other response, such as cancel or a closed dialog, leaves the
                             // list empty.
                             if (response == GTK_RESPONSE_ACCEPT) {
                                 // A location that is no local file has no file name and counts as cancelled.
                                 GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(self));
                                 for (GSList* item = files; item != nullptr; item = item->next) {
                                     chosen.emplace_back(static_cast<const char*>(item->data));
                                     // GTK hands over both the names and the list, so each name is
                                     // freed once copied, and the list after them.
                                     g_free(item->data);
                                 }
                                 g_slist_free(files);
                             }
                             // The callback is moved out before its holder is deleted and called
                             // last, so nothing here is touched after it and it may open another
                             // dialog.
                             DialogDone finish = std::move(waiting->done);
                             delete waiting;
                             g_object_unref(self);
                             finish(std::move(chosen));
                         }),
                         pending);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    }

    std::function<GtkWindow*()> parent_;
};

}  // namespace

std::shared_ptr<DialogService> make_gtk_dialogs(std::function<GtkWindow*()> parent) {
    return std::make_shared<GtkDialogs>(std::move(parent));
}

}  // namespace brelin
