#pragma once
// Piper voices: turning a Piper model file with its settings file (".onnx.json") into a voice folder that
// sherpa-onnx reads, and finding the voice in such a folder. Thread-safe: nothing here keeps state.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/voices/voice.hpp"

namespace brelin::voices {

// What a Piper settings file says that the engine needs.
struct PiperSettings {
    std::vector<std::pair<std::int64_t, std::string>> phonemes;  // (id, symbol), sorted
    std::uint64_t sample_rate = 0;
    std::uint64_t speakers = 1;
    std::string voice;      // espeak's voice
    std::string language;   // the language's English name, else the espeak voice
    std::string base_name;  // "en_US-test-medium", "voice" without a code or dataset
};

inline constexpr std::string_view kNotPiperSettings =
    "The voice's .onnx.json file is not one of a Piper voice.";
// The largest settings file read.
inline constexpr std::size_t kMaxPiperSettingsBytes = 4 * 1024 * 1024;

// The settings file's text read, or kNotPiperSettings.
std::expected<PiperSettings, std::string> read_piper_settings(std::string_view json_text);

// "tokens.txt": one "symbol id" line per phoneme.
std::string tokens_text(const std::vector<std::pair<std::int64_t, std::string>>& phonemes);

// The number as a protocol-buffers varint (300 is 0xAC 0x02).
void append_varint(std::string& out, std::uint64_t value);
// The seven metadata entries sherpa-onnx reads, as repeated metadata_props fields of an ONNX ModelProto, to
// be appended to the model file.
std::string piper_metadata_bytes(const PiperSettings& settings);

// Builds the voice folder `staging` from the model file and the settings file: "<base>.onnx" with the
// metadata appended, "<base>.onnx.json" byte for byte, "tokens.txt".
std::expected<void, std::string> convert_piper_model(const std::filesystem::path& model,
                                                     const std::filesystem::path& settings,
                                                     const std::filesystem::path& staging);

// The Piper voice of a voice folder, or none: the folder needs "tokens.txt", the shared "espeak-ng-data"
// (with "phontab") beside it, no "voices.bin", and an ".onnx" file holding the metadata keys.
std::optional<Voice> piper_voice_in_folder(const std::filesystem::path& folder);

}  // namespace brelin::voices
