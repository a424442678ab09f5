#pragma once
// One voice of a voice model.

#include <cstdint>
#include <string>

namespace brelin::voices {

// How a voice's text is prepared and which engine model reads it.
enum class VoiceKind { KokoroEnUs, KokoroEnGb, KokoroZh, Piper };

struct Voice {
    std::string id;
    std::string name;
    std::string lang;    // "en-US", "de-DE", ...
    std::string engine;  // "kokoro" or "piper"
    std::int32_t speaker = 0;
    bool is_default = false;  // the voice for its language when an app names none
    VoiceKind kind = VoiceKind::Piper;

    bool operator==(const Voice&) const = default;
};

}  // namespace brelin::voices
