#pragma once
// The system's file dialogs as commands ask for them, without any window code. The platform layer implements
// it with GtkFileChooserNative (through the desktop portal where there is one); tests script a fake.
//
// Thread-safe. `show` returns at once and answers later; the blocking calls wait for the person on the
// calling thread, so they are called from the pool for blocking work, never from the main thread. A command
// that runs as a coroutine awaits `open_file_dialog` or `save_file_dialog`, which hold no thread while the
// dialog is open.

#include <asio/awaitable.hpp>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace brelin {

struct AppState;

struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;  // without dots; matched in either letter case
    bool operator==(const FileFilter&) const = default;
};

// One dialog: what it asks, with one filter (or none), where it starts and, for saving, the suggested name.
struct DialogRequest {
    enum class Kind { open_file, open_files, choose_folder, save_file };
    Kind kind = Kind::open_file;
    std::string title;
    std::optional<FileFilter> filter;
    std::filesystem::path start;
    std::string suggested_name;
};

// The chosen local paths: none when the person cancelled (or chose something that is no local file).
using DialogDone = std::function<void(std::vector<std::filesystem::path> chosen)>;

class DialogService {
  public:
    virtual ~DialogService() = default;
    // Shows the dialog and calls `done` once, from any thread, when the person has chosen. A save dialog asks
    // before an existing file is replaced. The default runs the blocking calls below on the calling thread.
    virtual void show(DialogRequest request, DialogDone done);

    // Several local files; empty when cancelled.
    virtual std::vector<std::filesystem::path> open_files(const std::string& title, const FileFilter& filter,
                                                          const std::filesystem::path& start) = 0;
    // One local folder, or none when cancelled.
    virtual std::optional<std::filesystem::path> choose_folder(const std::string& title,
                                                               const std::filesystem::path& start) = 0;
    // Where to save, or none when cancelled (the dialog has asked before an existing file is replaced).
    virtual std::optional<std::filesystem::path> save_file(const std::string& title,
                                                           const std::string& suggested_name,
                                                           const std::filesystem::path& start) = 0;
};

// The start folder of file dialogs: Documents, else the person's profile folder, else ".".
std::filesystem::path documents_or_profile();

// A path, none when the person cancelled, or the reason no dialog could be shown.
using DialogAnswer = std::expected<std::optional<std::filesystem::path>, std::string>;

// "There is no window to show the dialog in.": the answer of the dialogs below without a dialog service.
extern const std::string_view kNoDialogWindow;

// The open dialog for one local file, started in documents_or_profile(), with the one filter.
asio::awaitable<DialogAnswer> open_file_dialog(AppState& state, std::string title, FileFilter filter);

// The save dialog, started in documents_or_profile(), with the suggested name and the one filter; it asks
// before an existing file is replaced.
asio::awaitable<DialogAnswer> save_file_dialog(AppState& state, std::string title, std::string suggested_name,
                                               FileFilter filter);

}  // namespace brelin
