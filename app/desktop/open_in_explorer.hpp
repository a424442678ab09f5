#pragma once
// Opens a file or folder with the desktop's default program for it (a folder in the file manager), through
// the desktop shell and never through a shell command. Thread-safe.

#include <expected>
#include <filesystem>
#include <string>

namespace brelin {

class DesktopShell;

// "Could not open the file: {}" with the system's text when it cannot be opened.
std::expected<void, std::string> open_in_explorer(DesktopShell* desktop, const std::filesystem::path& path);

}  // namespace brelin
