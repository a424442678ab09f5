#pragma once
// Putting a checked model file in place: a speech-recognition model by a rename, a voice by building it in
// a staging folder ("<id>.unpacking") from a Piper model file with its settings file or from an archive,
// then renaming that folder to the voice's own. Blocking: run on the pool for blocking work.
//
// Every Piper voice reads the one shared "espeak-ng-data" folder of the voices folder. Handing an archive's
// copy over to it and the final rename run under espeak_data_lock(), which pruning that folder also takes,
// so no interleaving leaves Piper voices without their data.

#include <expected>
#include <filesystem>
#include <mutex>
#include <string>

#include "core/speech/model_dirs.hpp"

namespace brelin::voices {

// Puts the file (the entry's part file) in place as the entry's model. An existing voice folder of that id
// is never replaced ("Could not save: …"). For a voice, the part file and a settings file beside it are
// removed whatever the outcome, and a failure leaves no staging folder behind.
std::expected<void, std::string> install_model(const speech::ModelDir& dir, const speech::Entry& entry,
                                               const std::filesystem::path& file);

// Whether the id unpacks as a Kokoro model (a catalogue voice that is not a Piper voice).
bool is_kokoro_id(std::string_view id);

// The one lock over the shared phoneme data folder.
std::mutex& espeak_data_lock();

}  // namespace brelin::voices
