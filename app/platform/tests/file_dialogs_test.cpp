// The real save dialog under the test display: asked for from a worker as a command's task asks, it shows on
// the main thread with its title, filter, start folder and suggested name, and the person's choice comes back
// as a local path; cancelling answers nothing.
//
// ctest runs each test in a process of its own.
#include "app/platform/file_dialogs.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>

#include "app/platform/main_loop.hpp"
#include "app/platform/tests/main_loop.hpp"

namespace brelin {
namespace {

namespace fs = std::filesystem;

// The file chooser the native dialog fell back to (no desktop portal under the test display).
GtkFileChooserDialog* shown_chooser() {
    // GTK hands over the list but not the windows in it, so only the list is freed and the
    // returned pointer is borrowed.
    GList* windows = gtk_window_list_toplevels();
    GtkFileChooserDialog* found = nullptr;
    // The loop runs to the end, so with several visible choosers the last one listed wins; with
    // none the result stays null, which lets callers poll.
    for (GList* item = windows; item != nullptr; item = item->next)
        if (GTK_IS_FILE_CHOOSER_DIALOG(item->data) && gtk_widget_get_visible(GTK_WIDGET(item->data)))
            found = GTK_FILE_CHOOSER_DIALOG(item->data);
    g_list_free(windows);
    return found;
}

// One answer, passed from the dialog's callback to the waiting test. An unset `chosen` means no
// answer yet, while a set but empty list is the answer to a cancelled dialog.
struct Outcome {
    std::mutex mutex;
    std::optional<std::vector<fs::path>> chosen;
};

void ask(DialogService& dialogs, DialogRequest request, std::shared_ptr<Outcome> outcome) {
    // The callback holds its own share of the outcome, so it can still write there if the test has
    // already returned.
    dialogs.show(std::move(request), [outcome](std::vector<fs::path> chosen) {
        std::lock_guard lock(outcome->mutex);
        outcome->chosen = std::move(chosen);
    });
}

bool answered(Outcome& outcome) {
    std::lock_guard lock(outcome.mutex);
    return outcome.chosen.has_value();
}

TEST(FileDialogs, TheSaveDialogShowsWhatWasAskedAndAnswersThePath) {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    mark_main_thread();
    // Set before any dialog is made, so the chooser is a widget of this process that
    // shown_chooser() can find among its windows.
    g_setenv("GTK_USE_PORTAL", "0", TRUE);
    const fs::path folder = fs::temp_directory_path() / ("brelin-dialog-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    auto dialogs = make_gtk_dialogs([] { return static_cast<GtkWindow*>(nullptr); });

    auto outcome = std::make_shared<Outcome>();
    std::thread worker([&] {
        ask(*dialogs,
            DialogRequest{DialogRequest::Kind::save_file, "Save app", FileFilter{"Brelin app", {"html"}},
                          folder, "My app.html"},
            outcome);
    });
    GtkFileChooserDialog* chooser = nullptr;
    // The predicate also stores what it finds, so `chooser` is set once the wait succeeds. Waiting
    // here turns the main loop, which the dialog needs to appear.
    ASSERT_TRUE(run_until([&] { return (chooser = shown_chooser()) != nullptr; }));
    worker.join();
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(chooser)), "Save app");
    GtkFileChooser* files = GTK_FILE_CHOOSER(chooser);
    EXPECT_EQ(gtk_file_chooser_get_action(files), GTK_FILE_CHOOSER_ACTION_SAVE);
    EXPECT_TRUE(gtk_file_chooser_get_do_overwrite_confirmation(files));
    gchar* name = gtk_file_chooser_get_current_name(files);
    EXPECT_STREQ(name, "My app.html");
    g_free(name);
    GtkFileFilter* filter = gtk_file_chooser_get_filter(files);
    ASSERT_NE(filter, nullptr);
    EXPECT_STREQ(gtk_file_filter_get_name(filter), "Brelin app");
    // The chooser loads its folder asynchronously and may report null at first, so the folder is
    // polled before the dialog is accepted.
    ASSERT_TRUE(run_until(
        [&] {
            gchar* current = gtk_file_chooser_get_current_folder(files);
            const bool there = current != nullptr && fs::path(current) == folder;
            g_free(current);
            return there;
        },
        std::chrono::seconds(10)));
    gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
    ASSERT_TRUE(run_until([&] { return answered(*outcome); }));
    // Read without the mutex: answered() has just seen the value under it.
    ASSERT_EQ(outcome->chosen->size(), 1u);
    EXPECT_EQ(outcome->chosen->front(), folder / "My app.html");

    // A new outcome is needed, since the first already holds a value and answered() would be true
    // at once.
    auto cancelled = std::make_shared<Outcome>();
    std::thread again([&] {
        ask(*dialogs,
            DialogRequest{DialogRequest::Kind::open_file,
                          "Open app",
                          FileFilter{"Brelin app", {"html", "htm"}},
                          folder,
                          {}},
            cancelled);
    });
    // This replaces the pointer to the first dialog, which is not used again after its response.
    ASSERT_TRUE(run_until([&] { return (chooser = shown_chooser()) != nullptr; }));
    again.join();
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(chooser)), "Open app");
    gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
    ASSERT_TRUE(run_until([&] { return answered(*cancelled); }));
    EXPECT_TRUE(cancelled->chosen->empty());
    fs::remove_all(folder);
}

}  // namespace
}  // namespace brelin
