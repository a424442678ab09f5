#pragma once
// The built-in voice catalogue: two Kokoro models and eight Piper voices, run by sherpa-onnx. Thread-safe.

#include <string_view>
#include <vector>

#include "core/speech/catalog.hpp"

namespace brelin::voices {

// The catalogue's TOML text, as carried by the program.
std::string_view voice_catalog_text();

// Its entries in catalogue order, parsed once (the same entries as speech::catalog_for of the voice kind).
const std::vector<speech::Entry>& load_voice_catalog();

}  // namespace brelin::voices
