/*
 * Lets tests drive code that asks for files or folders without a window. Every form of dialog ends
 * in show(), which takes the next answer and calls back on the calling thread before it returns;
 * the blocking forms wrap it and hand back what the callback received. One mutex guards both the
 * script and the record of requests.
 */
#pragma once
// A scripted stand-in for the file dialogs: it records every dialog asked for (its kind, title, filter, start
// folder and suggested name) and answers each with the next scripted path, or cancelled when the script is
// used up. Thread-safe.

#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "app/desktop/dialog_service.hpp"

namespace brelin::testing {

class ScriptedDialogService : public DialogService {
  public:
    // The next dialog answers `path`; none: the person cancels.
    void script(std::optional<std::filesystem::path> path) {
        std::lock_guard lock(mutex_);
        answers_.push_back(std::move(path));
    }
    std::vector<DialogRequest> shown() {
        std::lock_guard lock(mutex_);
        return shown_;
    }

    void show(DialogRequest request, DialogDone done) override {
        std::optional<std::filesystem::path> answer;
        {
            // The lock covers the bookkeeping and is released before `done` runs. std::mutex is
            // not recursive, so a callback that scripts or shows another dialog would otherwise
            // lock it twice.
            std::lock_guard lock(mutex_);
            shown_.push_back(std::move(request));
            // A scripted nullopt uses up an entry as well, so a cancel can be placed between two
            // answers.
            if (!answers_.empty()) {
                answer = std::move(answers_.front());
                answers_.pop_front();
            }
        }
        std::vector<std::filesystem::path> chosen;
        // At most one path is handed over, even for a dialog that may choose several files.
        if (answer) chosen.push_back(std::move(*answer));
        done(std::move(chosen));
    }
    std::vector<std::filesystem::path> open_files(const std::string& title, const FileFilter& filter,
                                                  const std::filesystem::path& start) override {
        return blocking({DialogRequest::Kind::open_files, title, filter, start, {}});
    }
    std::optional<std::filesystem::path> choose_folder(const std::string& title,
                                                       const std::filesystem::path& start) override {
        return first(blocking({DialogRequest::Kind::choose_folder, title, std::nullopt, start, {}}));
    }
    std::optional<std::filesystem::path> save_file(const std::string& title, const std::string& suggested,
                                                   const std::filesystem::path& start) override {
        return first(blocking({DialogRequest::Kind::save_file, title, std::nullopt, start, suggested}));
    }

  private:
    std::vector<std::filesystem::path> blocking(DialogRequest request) {
        std::vector<std::filesystem::path> out;
        // Capturing `out` by reference works because show() has called `done` by the time it
        // returns.
        show(std::move(request),
             [&out](std::vector<std::filesystem::path> chosen) { out = std::move(chosen); });
        return out;
    }
    static std::optional<std::filesystem::path> first(std::vector<std::filesystem::path> paths) {
        if (paths.empty()) return std::nullopt;
        return std::move(paths.front());
    }

    std::mutex mutex_;
    std::deque<std::optional<std::filesystem::path>> answers_;
    std::vector<DialogRequest> shown_;
};

}  // namespace brelin::testing
