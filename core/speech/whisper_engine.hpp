#pragma once
// The recognition engine of the program: whisper.cpp with its ggml CPU back end. Model files are checked
// before the library reads them, since a file the person added is untrusted past its first bytes.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "core/speech/recognition.hpp"

namespace brelin::speech {

// The process's whisper.cpp engine; the library's log goes nowhere but its last error line, which is the
// description of a failure.
std::shared_ptr<RecognitionEngine> whisper_engine();

// Whether the file is laid out as a whisper.cpp model: its header values within sane bounds, its mel filters,
// vocabulary and every tensor inside the file's length. The error says what is wrong.
std::expected<void, std::string> check_whisper_file(const std::filesystem::path& file);

}  // namespace brelin::speech
