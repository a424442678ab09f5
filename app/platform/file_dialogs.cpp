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

struct Request {
    GtkFileChooserAction action;
    std::string title;
    std::optional<FileFilter> filter;
    fs::path start;
    std::string suggested_name;
    bool several = false;
};

class GtkDialogs final : public DialogService {
  public:
    explicit GtkDialogs(std::function<GtkWindow*()> parent) : parent_(std::move(parent)) {}

    std::vector<fs::path> open_files(const std::string& title, const FileFilter& filter,
                                     const fs::path& start) override {
        return run({GTK_FILE_CHOOSER_ACTION_OPEN, title, filter, start, {}, true});
    }
    std::optional<fs::path> choose_folder(const std::string& title, const fs::path& start) override {
        auto chosen = run({GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, title, std::nullopt, start, {}, false});
        if (chosen.empty()) return std::nullopt;
        return chosen.front();
    }
    std::optional<fs::path> save_file(const std::string& title, const std::string& suggested_name,
                                      const fs::path& start) override {
        auto chosen = run({GTK_FILE_CHOOSER_ACTION_SAVE, title, std::nullopt, start, suggested_name, false});
        if (chosen.empty()) return std::nullopt;
        return chosen.front();
    }

  private:
    std::vector<fs::path> run(Request request) {
        if (g_main_context_is_owner(g_main_context_default())) return {};
        auto promise = std::make_shared<std::promise<std::vector<fs::path>>>();
        auto answer = promise->get_future();
        post_to_main([this, request = std::move(request), promise] { show(request, promise); });
        return answer.get();
    }

    void show(const Request& request, std::shared_ptr<std::promise<std::vector<fs::path>>> promise) {
        GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
            request.title.c_str(), parent_ ? parent_() : nullptr, request.action, nullptr, nullptr);
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
        gtk_file_chooser_set_local_only(chooser, TRUE);
        gtk_file_chooser_set_select_multiple(chooser, request.several);
        if (request.action == GTK_FILE_CHOOSER_ACTION_SAVE) {
            gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
            gtk_file_chooser_set_current_name(chooser, request.suggested_name.c_str());
        }
        if (!request.start.empty()) gtk_file_chooser_set_current_folder(chooser, request.start.c_str());
        if (request.filter) {
            GtkFileFilter* filter = gtk_file_filter_new();
            gtk_file_filter_set_name(filter, request.filter->name.c_str());
            for (const std::string& ext : request.filter->extensions)
                gtk_file_filter_add_pattern(filter, both_cases(ext).c_str());
            gtk_file_chooser_add_filter(chooser, filter);
        }
        struct Pending {
            std::shared_ptr<std::promise<std::vector<fs::path>>> promise;
        };
        auto* pending = new Pending{std::move(promise)};
        g_signal_connect(dialog, "response",
                         G_CALLBACK(+[](GtkNativeDialog* self, gint response, gpointer data) {
                             auto* waiting = static_cast<Pending*>(data);
                             std::vector<fs::path> chosen;
                             if (response == GTK_RESPONSE_ACCEPT) {
                                 GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(self));
                                 for (GSList* item = files; item != nullptr; item = item->next) {
                                     chosen.emplace_back(static_cast<const char*>(item->data));
                                     g_free(item->data);
                                 }
                                 g_slist_free(files);
                             }
                             waiting->promise->set_value(std::move(chosen));
                             delete waiting;
                             g_object_unref(self);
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
