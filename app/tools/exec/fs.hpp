#pragma once
// read_file, write_file and list_dir: files of the person's computer at any path, once the person approved.
// Blocking: run on the pool for blocking work. Thread-safe; nothing is kept between calls.
//
// Files are read as regular files only and never past their limit: nothing here opens a FIFO, device or
// socket for a read or write that could wait. A write replaces the file in one step (the old content stays
// whole when it fails).

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>

#include "core/json.hpp"
#include "core/upload_picture.hpp"  // kNotAFileText
#include "core/user_paths.hpp"      // write_destination

namespace brelin {

inline constexpr std::size_t kComputerReadLimit = 20'971'520;
inline constexpr std::size_t kListDirLimit = 2000;

// The whole regular file open at `fd` (read from its start), at most `limit` bytes. Errors: "That is not a
// file." for anything but a regular file (a folder: `folder_text` when given, else the system's text for a
// folder), "File is too large (<n> bytes)." before reading, or when it grows past the limit while read (its
// size then), or the system's text.
std::expected<std::string, std::string> read_open_file(int fd, std::size_t limit,
                                                       std::optional<std::string_view> folder_text);

// Opens `path` for reading without waiting on a FIFO or device, following links.
std::expected<int, std::string> open_for_reading(const std::filesystem::path& path);

// "<system message> (os error <n>)".
std::string errno_answer(int error);

// {"content", "path", "size"}.
std::expected<Json, std::string> read_computer_file(const std::filesystem::path& path, bool base64,
                                                    std::size_t limit = kComputerReadLimit);

// The error when the path no longer leads to `shown`, where it led when the person was asked; none when it
// still does. `done` says what did not happen ("written", "exported").
std::optional<std::string> destination_changed(const std::filesystem::path& path,
                                               const std::filesystem::path& shown, std::string_view done);

// {"bytes", "path"}. Missing folders above the file are made; an existing file keeps its mode; a link is
// written through to its target. With `shown` (where the path led when the person was asked) the path is
// resolved again first and the write refused when it leads elsewhere now; the file written is then the one
// shown, never through a link swapped in since.
std::expected<Json, std::string> write_computer_file(const std::filesystem::path& path,
                                                     const std::string& content,
                                                     const std::optional<std::filesystem::path>& shown = {});
// {"entries", "path"}: at most `limit` entries, sorted by their names' bytes.
std::expected<Json, std::string> list_computer_dir(const std::filesystem::path& path,
                                                   std::size_t limit = kListDirLimit);

// Standard Base64 with padding.
std::string base64_text(std::string_view bytes);
// The text trimmed of white space at both ends, decoded as standard Base64; the error is the decoder's
// message ("Invalid symbol 32, offset 4.").
std::expected<std::string, std::string> decode_base64_content(std::string_view text);

}  // namespace brelin
