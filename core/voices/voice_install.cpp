/*
 * Takes a model file to its final place under the entry's id. A voice is built in a staging folder
 * inside the voices folder, so that its last step is a single rename and a half-built voice does
 * not appear under its own name. Errors travel up as text to install_model, which does the
 * cleaning up for both ways of building a voice.
 */
#include "core/voices/voice_install.hpp"

#include <fcntl.h>
#include <stdio.h>

#include "base/file.hpp"
#include "core/voices/piper.hpp"
#include "core/voices/voice_archive.hpp"
#include "core/voices/voice_catalog.hpp"

namespace brelin::voices {
namespace {

namespace fs = std::filesystem;

// rename(2) that never replaces what is at `to` (an empty folder would otherwise be taken over).
std::expected<void, std::string> rename_new(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0)
        return std::unexpected(speech::could_not_save(errno_text(errno)));
    return {};
}

void remove_tree(const fs::path& path) {
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

bool has_phontab(const fs::path& folder) {
    std::error_code ec;
    return fs::is_regular_file(folder / "phontab", ec);
}

// A Piper archive's phoneme data becomes the shared folder when that has none; otherwise it is discarded.
// The caller holds espeak_data_lock().
std::expected<void, std::string> hand_over_espeak_data(const std::lock_guard<std::mutex>&,
                                                       const fs::path& staging) {
    const fs::path own = staging / "espeak-ng-data";
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(own, ec))) return {};
    // Staging lies directly in the voices folder, so its parent is that folder.
    const fs::path shared = staging.parent_path() / "espeak-ng-data";
    if (has_phontab(shared)) {
        fs::remove_all(own, ec);
        if (ec) return std::unexpected(speech::could_not_save(ec.message()));
        return {};
    }
    // What is there has no phontab, and it must go first because a folder cannot be renamed over
    // one that has contents.
    remove_tree(shared);
    fs::rename(own, shared, ec);
    if (ec) return std::unexpected(speech::could_not_save(ec.message()));
    return {};
}

std::expected<void, std::string> build_voice(const speech::ModelDir& dir, const speech::Entry& entry,
                                             const fs::path& file, const fs::path& staging,
                                             bool from_model_file) {
    if (from_model_file) {
        if (auto built = convert_piper_model(file, speech::onnx_json_path(dir, entry.id), staging); !built)
            return built;
        std::lock_guard lock(espeak_data_lock());
        return rename_new(staging, speech::model_path(dir, entry.id));
    }
    const bool kokoro = is_kokoro_id(entry.id);
    if (auto unpacked = unpack_voice_archive(file, staging, {.skip_espeak_data = kokoro}); !unpacked)
        return unpacked;
    // Taken only after unpacking, so other holders do not wait for that; the hand-over and the
    // rename share one hold.
    std::lock_guard lock(espeak_data_lock());
    if (!kokoro) {
        if (auto handed = hand_over_espeak_data(lock, staging); !handed) return handed;
    }
    return rename_new(staging, speech::model_path(dir, entry.id));
}

}  // namespace

// Not recursive: a caller already holding it must not call install_model for a voice.
std::mutex& espeak_data_lock() {
    static std::mutex lock;
    return lock;
}

bool is_kokoro_id(std::string_view id) {
    for (const speech::Entry& entry : load_voice_catalog()) {
        if (entry.id == id) return !entry.id.starts_with("piper-");
    }
    return false;
}

std::expected<void, std::string> install_model(const speech::ModelDir& dir, const speech::Entry& entry,
                                               const fs::path& file) {
    if (dir.kind == speech::ModelKind::speech) {
        // Unlike the voice path below, this replaces a model file already there.
        if (::rename(file.c_str(), speech::model_path(dir, entry.id).c_str()) != 0)
            return std::unexpected(speech::could_not_save(errno_text(errno)));
        return {};
    }

    const fs::path staging = dir.path / (entry.id + ".unpacking");
    // A run that was cut short may have left files here, which would mix with the new ones.
    remove_tree(staging);
    const fs::path settings = speech::onnx_json_path(dir, entry.id);
    std::error_code ec;
    // The settings file's presence picks the build: a model file to convert, or an archive to
    // unpack.
    const bool from_model_file = fs::exists(fs::symlink_status(settings, ec));
    auto built = build_voice(dir, entry, file, staging, from_model_file);
    if (!built) remove_tree(staging);
    // Removed only now, because build_voice reads from both files.
    fs::remove(file, ec);
    if (from_model_file) fs::remove(settings, ec);
    return built;
}

}  // namespace brelin::voices
