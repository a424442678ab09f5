/*
 * Fills two service slots of the application state with shared caches, one over the Whisper
 * engine, one over the sherpa library and eSpeak phonemizer; the speech calls answer with an error
 * while a slot is null.
 */
#include "app/speech/engines.hpp"

#include "app/state/state.hpp"
#include "core/speech/recognition.hpp"
#include "core/speech/whisper_engine.hpp"
#include "core/voices/espeak_phonemizer.hpp"
#include "core/voices/sherpa_tts.hpp"
#include "core/voices/synthesis.hpp"

namespace brelin {

void install_speech_engines(AppState& state) {
    state.services.speech_recognition = std::make_shared<speech::SttCache>(speech::whisper_engine());
    state.services.voice_cache = std::make_shared<voices::VoiceCache>(voices::sherpa_library_beside_program(),
                                                                      voices::espeak_phonemizer());
}

}  // namespace brelin
