/*
 * Keeps the log-in entry as one small text file and derives every answer from it. for_this_user
 * picks the path and the program, enable writes entry_text over whatever is there, disable deletes
 * the file, and is_enabled reads it back and looks for a line that switches it off. Nothing is
 * cached between calls, so a change made by the desktop session or by hand shows at the next one.
 */
#include "app/desktop/autostart.hpp"

#include <fmt/format.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "base/file.hpp"

namespace brelin {
namespace {

namespace fs = std::filesystem;

// An entry is a few hundred bytes; anything near this is not one.
constexpr std::size_t kMaxEntryBytes = 1024 * 1024;

std::filesystem::path config_home() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    // An empty or relative XDG_CONFIG_HOME counts as unset, as the XDG base directory rules ask.
    if (xdg != nullptr && *xdg != '\0' && fs::path(xdg).is_absolute()) return fs::path(xdg);
    const char* home = std::getenv("HOME");
    if (home != nullptr && *home != '\0') return fs::path(home) / ".config";
    return fs::path(".config");
}

std::string system_text(const std::error_code& error) {
    return error.message();
}

}  // namespace

// Escapes in two passes, because the Exec quoting is itself stored inside an escaped string. For
// a$b the first pass gives "a\$b" in quotes and the second doubles that backslash, so the file
// holds "a\\$b". The order matters: the second pass must also see the backslashes the first one
// added.
std::string desktop_exec_argument(std::string_view argument) {
    // An empty argument is not plain, so it becomes a pair of quotes instead of vanishing from the
    // command line.
    bool plain = !argument.empty();
    for (char c : argument)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || std::strchr("/._-+,:=@", c) != nullptr))
            plain = false;
    std::string out;
    if (plain) {
        out = argument;
    } else {
        out.push_back('"');
        for (char c : argument) {
            if (c == '"' || c == '`' || c == '$' || c == '\\') out.push_back('\\');
            out.push_back(c);
        }
        out.push_back('"');
    }
    // The value of a key is itself an escaped string: a backslash is written twice, "%" as "%%".
    std::string value;
    for (char c : out) {
        if (c == '\\')
            value += "\\\\";
        else if (c == '%')
            value += "%%";
        else if (c == '\n')
            value += "\\n";
        else
            value.push_back(c);
    }
    return value;
}

Autostart::Autostart(std::filesystem::path entry_file, std::filesystem::path program)
    : entry_file_(std::move(entry_file)), program_(std::move(program)) {}

Autostart Autostart::for_this_user() {
    std::error_code error;
    fs::path program = fs::read_symlink("/proc/self/exe", error);
    // Without the link a bare name is used, which the session looks up on its PATH.
    if (error) program = "brelin";
    return Autostart(config_home() / "autostart" / "brelin.desktop", std::move(program));
}

std::string Autostart::entry_text() const {
    return fmt::format(
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=Brelin\n"
        "Comment=Make and use small apps by asking for them\n"
        "Exec={} --autostart\n"
        "Terminal=false\n"
        "X-GNOME-Autostart-enabled=true\n",
        desktop_exec_argument(program_.string()));
}

std::expected<bool, std::string> Autostart::is_enabled() const {
    auto text = read_regular_file(entry_file_, kMaxEntryBytes);
    if (!text) {
        switch (text.error().kind) {
            case FileError::Kind::missing:
                // No entry is the ordinary switched-off state, not an error.
                return false;
            case FileError::Kind::not_regular:
                return std::unexpected(entry_file_.string() + " is not a file");
            default:
                return std::unexpected(
                    fmt::format("{} cannot be read: {}", entry_file_.string(), text.error().text()));
        }
    }
    for (std::string_view rest = *text; !rest.empty();) {
        const std::size_t end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") return false;
        // A last line without a newline has to end the loop here: npos + 1 wraps to 0, and the
        // same line would be read forever.
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    return true;
}

std::expected<void, std::string> Autostart::enable() const {
    std::error_code error;
    fs::create_directories(entry_file_.parent_path(), error);
    if (error) return std::unexpected(system_text(error));
    // Desktop entries are readable by all, like those the system installs.
    if (auto written = write_file_atomic(entry_file_, entry_text(), {.mode = 0644}); !written)
        return std::unexpected(written.error().text());
    return {};
}

std::expected<void, std::string> Autostart::disable() const {
    std::error_code error;
    fs::remove(entry_file_, error);
    // A missing file does not set the error, so disabling twice succeeds.
    if (error) return std::unexpected(system_text(error));
    return {};
}

}  // namespace brelin
