#pragma once
// Names of models the person adds by link or from a file, and of Piper voices. Pure functions.

#include <optional>
#include <string>
#include <string_view>

namespace brelin::speech {

struct PiperNaming {
    std::string display_name;  // "Piper Test Voice"
    std::string language;      // "en-US"
    bool operator==(const PiperNaming&) const = default;
};

// The display name and language of a Piper voice from a release archive's or a model file's name without
// its extension ("vits-piper-en_US-test_voice-medium"), or none when the name is not of that form.
std::optional<PiperNaming> piper_voice_naming(std::string_view stem);

// The name of a model added by link or from a file: the last path segment, percent-decoded, without
// ".tar.bz2", ".bin", ".gguf" or ".onnx"; Piper naming for a voice; "_" as spaces, at most 80 characters;
// "Whisper" when nothing is left.
std::string link_display_name(std::string_view link, bool voice);

}  // namespace brelin::speech
