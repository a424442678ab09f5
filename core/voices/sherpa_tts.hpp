#pragma once
// The sherpa-onnx text-to-speech engine: its C API library (libsherpa-onnx-c-api.so with libonnxruntime.so
// beside it), opened at run time so that a missing library is an error answer, not a program that does not
// start, and so that tests can load a stub in its place.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "core/voices/synthesis.hpp"

namespace brelin::voices {

inline constexpr std::string_view kSherpaLibraryName = "libsherpa-onnx-c-api.so";

// The library at `path`; an error when it cannot be opened or lacks one of the functions used.
std::expected<std::shared_ptr<TtsLibrary>, std::string> open_sherpa_library(
    const std::filesystem::path& path);

// The library beside the running program, opened when the first voice is loaded; when it cannot be opened
// every voice model answers that it cannot be loaded, and one "moxalt: " line says why.
std::shared_ptr<TtsLibrary> sherpa_library_beside_program();

}  // namespace brelin::voices
