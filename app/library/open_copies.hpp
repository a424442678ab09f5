#pragma once
// The read-only copies of stored files handed to other programs to open: one folder per stored file, named by
// its id, under "moxalt-files" in $XDG_RUNTIME_DIR (else in the system's temporary folder). The folders are
// ours alone (0700, no links) and every copy is made anew, so nothing planted at a copy's path is followed.
// Thread-safe.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace brelin {

class DesktopShell;
class Store;

// $XDG_RUNTIME_DIR (else the system's temporary folder) joined with "moxalt-files".
std::filesystem::path open_copies_dir();

// Deletes the opened copies of one stored file, clearing their read-only marks first. Every failure,
// including a missing folder, is ignored.
void remove_open_copies(std::int64_t file_id);

// A name safe to use as a file name: the last component, trimmed; letters, digits, space and "()-._" kept,
// anything else "_"; dots and spaces trimmed from both ends; "file" when nothing is left.
std::string safe_file_name(std::string_view name);

// Whether a stored file must not be handed to the system to open: programs, scripts, shortcuts and packages
// by extension, and files without one that start as a program does (ELF, "#!", "MZ").
bool refused_to_open(std::string_view name, std::string_view bytes);

inline constexpr std::string_view kRefusedToOpenText =
    "Programs and scripts are not opened from the database. Export it instead.";

// Writes a read-only copy of the stored file and opens it with the desktop's default program for it; counts
// the opening. The copy's path, or the error text.
std::expected<std::filesystem::path, std::string> open_vfile_with_system(Store& store, DesktopShell* desktop,
                                                                         std::int64_t file_id);

}  // namespace brelin
