/*
 * Answers are put together afresh on each call from the built-in catalogue, the folder's added
 * entries, the file system and the configured ids. The configuration is locked just long enough to
 * copy the ids, and the disk is read afterwards. Both answers share folder_models for the rows and
 * on_disk for the installed state.
 */
#include "app/speech/listing.hpp"

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "app/state/state.hpp"
#include "core/speech/download_registry.hpp"
#include "core/speech/model_dirs.hpp"

namespace brelin {
namespace {

using speech::Entry;
using speech::ModelDir;

// The built-in entries of the folder's kind, then its added ones in file order.
struct FolderModels {
    std::vector<Entry> entries;
    // Index of the first added entry: with 3 built-in and 2 added models, rows 3 and 4 are the
    // added ones.
    std::size_t builtin = 0;
};
FolderModels folder_models(const ModelDir& dir) {
    FolderModels models;
    models.entries = speech::catalog_for(dir.kind);
    // The count has to be taken before the added entries are appended.
    models.builtin = models.entries.size();
    std::vector<Entry> added = speech::read_added(dir);
    models.entries.insert(models.entries.end(), std::make_move_iterator(added.begin()),
                          std::make_move_iterator(added.end()));
    return models;
}

// is_installed of an entry in hand: the file system alone, without finding the entry again (which reads
// "added.json" once per row).
bool on_disk(const ModelDir& dir, const Entry& entry) {
    // The id becomes part of a path, so an invalid one is refused before the file system is asked.
    if (!speech::valid_model_id(entry.id)) return false;
    std::error_code ec;
    // The link itself is looked at, not its target, so a dangling link counts as installed. A
    // failed look-up reads as not installed.
    return std::filesystem::exists(std::filesystem::symlink_status(speech::model_path(dir, entry.id), ec));
}

OrderedJson model_rows(const ModelDir& dir, const std::optional<std::string>& configured) {
    // Looked up once for all rows; with no current model every row's "current" is false.
    const std::optional<Entry> current = speech::current_model(dir, configured);
    const FolderModels models = folder_models(dir);
    OrderedJson rows = OrderedJson::array();
    for (std::size_t i = 0; i < models.entries.size(); ++i) {
        const Entry& entry = models.entries[i];
        OrderedJson row = speech::entry_json(entry);
        row["installed"] = on_disk(dir, entry);
        row["current"] = current && current->id == entry.id;
        row["partial"] = speech::partial_size(dir, entry.id);
        row["added"] = i >= models.builtin;
        rows.push_back(std::move(row));
    }
    return rows;
}

}  // namespace

OrderedJson speech_listing(AppState& state) {
    std::vector<std::string> downloading = speech::download_registry().ids();
    // Sorted so that the answer does not depend on the order the registry gives.
    std::ranges::sort(downloading);
    std::optional<std::string> speech_model;
    std::optional<std::string> voice_model;
    {
        // The block ends the lock before the folders are read and measured, which can take long on
        // a large tree.
        auto config = state.config.lock();
        speech_model = config->speech_model;
        voice_model = config->voice_model;
    }
    const ModelDir speech = speech::speech_dir();
    const ModelDir voices = speech::voices_dir();
    OrderedJson listing = OrderedJson::object();
    listing["models"] = model_rows(speech, speech_model);
    listing["downloading"] = downloading;
    listing["voices"] = model_rows(voices, voice_model);
    listing["disk_used"] = speech::dir_tree_size(speech.path) + speech::dir_tree_size(voices.path);
    return listing;
}

OrderedJson speech_status_impl(AppState& state) {
    // The lock is a temporary and is released at the end of this statement.
    std::optional<std::string> configured = state.config.lock()->speech_model;
    const ModelDir dir = speech::speech_dir();
    const std::optional<Entry> current = speech::current_model(dir, configured);
    OrderedJson status = OrderedJson::object();
    status["ready"] = current.has_value();
    status["model"] = current ? OrderedJson(current->id) : OrderedJson(nullptr);
    OrderedJson models = OrderedJson::array();
    // Binding the loop to a member of the returned value keeps the whole temporary alive until the
    // loop ends.
    for (const Entry& entry : folder_models(dir).entries) {
        OrderedJson row = OrderedJson::object();
        row["id"] = entry.id;
        row["name"] = entry.name;
        row["size"] = entry.size;
        row["languages"] = entry.languages;
        row["installed"] = on_disk(dir, entry);
        models.push_back(std::move(row));
    }
    status["models"] = std::move(models);
    return status;
}

}  // namespace brelin
