#pragma once
// The system's file dialogs as commands ask for them, without any window code. The platform layer implements
// it with GtkFileChooserNative (through the desktop portal where there is one); tests script a fake.
//
// Thread-safe. Each call blocks its caller until the person has chosen, so it is called from the pool for
// blocking work, never from the main thread.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace brelin {

struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;  // without dots; matched in either letter case
};

class DialogService {
  public:
    virtual ~DialogService() = default;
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

// The start folder of file dialogs: Documents, else the home folder, else ".".
std::filesystem::path documents_or_profile();

}  // namespace brelin
