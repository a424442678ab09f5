#pragma once
// Start at log-in: an XDG autostart entry, "brelin.desktop" in $XDG_CONFIG_HOME/autostart (else
// ~/.config/autostart), that starts the program with "--autostart". Desktop sessions that follow the XDG
// autostart rules start every entry there that is not marked Hidden.
//
// Thread-safe as far as the file system is: each call reads or writes the entry afresh.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace brelin {

// One argument of a desktop entry's Exec line: quoted when it holds anything but plain characters, with the
// reserved characters escaped, and "%" doubled (Exec expands field codes).
std::string desktop_exec_argument(std::string_view argument);

class Autostart {
  public:
    Autostart(std::filesystem::path entry_file, std::filesystem::path program);

    // The entry for this user and this program (the running executable).
    static Autostart for_this_user();

    // Whether the entry is there and not hidden. Errors are the system's texts.
    std::expected<bool, std::string> is_enabled() const;
    // Writes the entry (creating the folder), through a temporary file renamed into place.
    std::expected<void, std::string> enable() const;
    // Removes the entry; removing an entry that is not there succeeds.
    std::expected<void, std::string> disable() const;

    const std::filesystem::path& entry_file() const { return entry_file_; }
    // The text of the entry that enable() writes.
    std::string entry_text() const;

  private:
    std::filesystem::path entry_file_;
    std::filesystem::path program_;
};

}  // namespace brelin
