#pragma once
// The read-only copies of stored files handed to other programs to open: one folder per stored file, named by
// its id, under "moxalt-files" in the system's temporary folder. Thread-safe.

#include <cstdint>
#include <filesystem>

namespace brelin {

// The system's temporary folder joined with "moxalt-files".
std::filesystem::path open_copies_dir();

// Deletes the opened copies of one stored file, clearing their read-only marks first. Every failure,
// including a missing folder, is ignored.
void remove_open_copies(std::int64_t file_id);

}  // namespace brelin
