#pragma once
// Phonemes of Piper voices from the system's libespeak-ng, in place of the Piper phonemizer library: espeak
// reads the whole text and ends its own clauses (so numbers such as "3.14" or "1.234,56" stay whole); each
// clause becomes espeak's IPA phonemes followed by the mark that ended it (. , ; : ! ?), and a clause ended
// by . ! or ? ends a sentence. espeak-ng keeps global state and is not thread-safe: the voice
// cache calls this only under its lock.

#include <memory>

#include "core/voices/synthesis.hpp"

namespace brelin::voices {

// `initialize` is given the shared "espeak-ng-data" folder. When this build's espeak-ng refuses that data
// (made for a newer version), the system's own data is used instead, with one "moxalt: " line.
std::shared_ptr<Phonemizer> espeak_phonemizer();

}  // namespace brelin::voices
