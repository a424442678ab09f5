#include "core/speech/added_list.hpp"

#include <fmt/format.h>

#include <map>
#include <memory>

#include "base/file.hpp"
#include "base/log.hpp"

namespace brelin::speech {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kAddedFile = "added.json";
// A list of added entries is a few hundred bytes per entry; anything past this is not one.
constexpr std::size_t kMaxAddedBytes = 16 * 1024 * 1024;

// The lock of one folder's "added.json", by the folder's path. Locks are never freed: there are three
// folders (and a few more in tests).
std::mutex& added_lock(const fs::path& folder) {
    static std::mutex table_mutex;
    static std::map<std::string, std::unique_ptr<std::mutex>> locks;
    std::lock_guard lock(table_mutex);
    auto& slot = locks[folder.lexically_normal().string()];
    if (!slot) slot = std::make_unique<std::mutex>();
    return *slot;
}

}  // namespace

AddedListLock::AddedListLock(const fs::path& folder) : lock_(added_lock(folder)) {}

AddedText read_added_text(const fs::path& folder) {
    auto text = read_regular_file(folder / kAddedFile, kMaxAddedBytes);
    if (!text) {
        return {text.error().kind == FileError::Kind::missing ? AddedState::missing : AddedState::unreadable,
                {}};
    }
    return {AddedState::read, std::move(*text)};
}

std::expected<void, std::string> replace_added_text(const AddedListLock&, const fs::path& folder,
                                                    std::string_view text, bool keep_old,
                                                    std::string_view what) {
    if (auto made = create_private_folders(folder); !made)
        return std::unexpected("Could not save: " + made.error().text());
    const fs::path path = folder / kAddedFile;
    if (keep_old) {
        auto kept = keep_aside(path, ".bad");
        if (!kept) return std::unexpected("Could not save: " + kept.error().text());
        log_background(fmt::format("the list of added {} in {} did not read; it was kept as {}", what,
                                   folder.string(), kept->path.filename().string()));
    }
    if (auto written = write_file_atomic(path, text); !written)
        return std::unexpected("Could not save: " + written.error().text());
    return {};
}

}  // namespace brelin::speech
