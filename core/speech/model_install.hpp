#pragma once
// The checks a finished model file passes before it becomes a model, and adding a model from a file on this
// computer. Blocking: both run on the pool for blocking work.
//
// A catalogue model must have its entry's exact size and SHA-256 digest. A model the person added has no
// digest: its first bytes must be those of a whisper.cpp model (recognition) or of an ONNX model or a bzip2
// archive (voices); after installation its size and languages are read from what was installed, and a model
// that fails any of this is removed again with its "added.json" entry.

#include <expected>
#include <filesystem>
#include <string>

#include "core/speech/model_dirs.hpp"

namespace brelin::speech {

// Verifies the entry's complete part file and puts the model in place. The part file is gone afterwards
// (moved into place or removed), except when a recognition model's final rename fails.
std::expected<void, std::string> install_download(const ModelDir& dir, const Entry& entry);

// Copies the chosen file in as a new added model of the folder (a voice's ".onnx" brings its ".onnx.json"
// along) and installs it; the stored entry, or why not (the model is then gone again).
std::expected<Entry, std::string> add_model_file(const ModelDir& dir, const std::filesystem::path& chosen);

inline constexpr std::string_view kNotWhisperModel =
    "This file is not a Whisper model (a whisper.cpp .bin file).";
inline constexpr std::string_view kNotPiperVoice =
    "This file is not a Piper voice: use a voice's .onnx file (with its .onnx.json) or a sherpa-onnx "
    "vits-piper-….tar.bz2 archive.";
inline constexpr std::string_view kSettingsFileMissing =
    "The voice's .onnx.json file must be next to its .onnx file.";

}  // namespace brelin::speech
