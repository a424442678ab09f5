#pragma once
// Ids of the models, voices and soundfonts the person adds, and the check that a downloaded file is the one
// its entry promises. Thread-safe: nothing here keeps state.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace brelin::speech {

// "added-" followed by 12 random lower-case hexadecimal digits (48 bits from the system's random source), a
// valid id of the model folders and of the soundfonts folder.
std::string new_added_id();

// Whether a file of `count` bytes with the hexadecimal `digest` is the one of `expected_count` bytes and
// `expected_digest`: equal counts, and equal digests when the letters A to Z are taken as a to z.
bool same_digest(std::uint64_t count, std::string_view digest, std::uint64_t expected_count,
                 std::string_view expected_digest);

// A file's length and SHA-256 (lower-case hexadecimal), read once in pieces of 262,144 bytes.
struct FileDigest {
    std::uint64_t bytes = 0;
    std::string sha256;
};
// "Could not read the file: …" when it cannot be opened or read.
std::expected<FileDigest, std::string> file_digest(const std::filesystem::path& path);

}  // namespace brelin::speech
