#include "app/library/open_copies.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>

#include "app/desktop/desktop_shell.hpp"
#include "app/desktop/open_in_explorer.hpp"
#include "base/file.hpp"
#include "base/try.hpp"
#include "base/unicode.hpp"
#include "store/files.hpp"
#include "store/store.hpp"

namespace brelin {

namespace fs = std::filesystem;

namespace {

// A folder of ours: made 0700 when missing; refused when it is a link, not a folder, someone else's, or open
// to others (anyone could then put a link in it).
std::expected<void, std::string> private_folder(const fs::path& folder) {
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(errno_text(errno));
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0) return std::unexpected(errno_text(errno));
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 077) != 0)
        return std::unexpected("The folder " + folder.string() + " is not safe to put copies in.");
    return {};
}

constexpr std::array<std::string_view, 43> kRefusedExtensions = {
    "js", "sh", "py", "exe", "com", "bat", "cmd", "ps1", "vbs", "vbe", "jse", "wsf", "wsh", "msi", "msp",
    "scr", "pif", "lnk", "url", "reg", "hta", "cpl", "jar", "dll", "app", "pyw", "scf", "inf", "msc", "psm1",
    "gadget", "command", "desktop", "appimage", "library-ms", "settingcontent-ms",
    // Programs and packages of this platform.
    "run", "bin", "deb", "rpm", "snap", "flatpak", "flatpakref"};

}  // namespace

fs::path open_copies_dir() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && *runtime == '/') return fs::path(runtime) / "moxalt-files";
    std::error_code error;
    fs::path temporary = fs::temp_directory_path(error);
    if (error) temporary = "/tmp";
    return temporary / "moxalt-files";
}

void remove_open_copies(std::int64_t file_id) {
    fs::path folder = open_copies_dir() / std::to_string(file_id);
    std::error_code error;
    if (!fs::is_directory(fs::symlink_status(folder, error))) return;
    // The copies are read-only; make every entry writable so it can go.
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::add, error);
    for (auto it = fs::recursive_directory_iterator(folder, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        std::error_code ignored;
        if (!it->is_symlink(ignored))
            fs::permissions(it->path(), fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::add,
                            ignored);
        if (it->is_directory(ignored) && !it->is_symlink(ignored))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
    fs::remove_all(folder, error);
}

std::string safe_file_name(std::string_view name) {
    if (const std::size_t slash = name.find_last_of("/\\"); slash != std::string_view::npos)
        name = name.substr(slash + 1);
    std::string out;
    for (char32_t c : utf8_decode(trim_white(name))) {
        const bool ascii_alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        // Letters and digits past U+00A9 keep; the signs below them (©, ®, ±, …) do not.
        const bool other = c > 0xA9 && is_alphanumeric(c);
        const bool punct = c == ' ' || c == '(' || c == ')' || c == '-' || c == '.' || c == '_';
        if (ascii_alnum || other || punct)
            utf8_append(out, c);
        else
            out += '_';
    }
    const std::size_t first = out.find_first_not_of(". ");
    if (first == std::string::npos) return "file";
    const std::size_t last = out.find_last_not_of(". ");
    return out.substr(first, last - first + 1);
}

bool refused_to_open(std::string_view name, std::string_view bytes) {
    const std::string ext = extension_lower(name);
    if (std::find(kRefusedExtensions.begin(), kRefusedExtensions.end(), ext) != kRefusedExtensions.end())
        return true;
    if (!ext.empty()) return false;
    return bytes.starts_with(
               "\x7f"
               "ELF") ||
           bytes.starts_with("#!") || bytes.starts_with("MZ");
}

std::expected<fs::path, std::string> open_vfile_with_system(Store& store, DesktopShell* desktop,
                                                            std::int64_t file_id) {
    auto file = store.vfile_get(file_id);
    if (!file) return std::unexpected("No stored file with id " + std::to_string(file_id) + ".");
    if (refused_to_open(file->name, {})) return std::unexpected(std::string(kRefusedToOpenText));
    auto bytes = store.vfile_data(file_id);
    if (!bytes) return std::unexpected(std::string("The file's data is missing."));
    if (refused_to_open(file->name, *bytes)) return std::unexpected(std::string(kRefusedToOpenText));

    const fs::path root = open_copies_dir();
    std::error_code error;
    fs::create_directories(root.parent_path(), error);
    TRY(private_folder(root));
    const fs::path folder = root / std::to_string(file_id);
    TRY(private_folder(folder));
    const fs::path copy = folder / safe_file_name(file->name);

    // Whatever stands at the copy's path goes (a link itself, not what it leads to); the copy is made anew.
    if (::unlink(copy.c_str()) != 0 && errno != ENOENT) return std::unexpected(errno_text(errno));
    UniqueFd fd(::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0444));
    if (!fd) return std::unexpected(errno_text(errno));
    if (const int failed = write_all_fd(fd.get(), *bytes); failed != 0) {
        ::unlink(copy.c_str());
        return std::unexpected(errno_text(failed));
    }
    if (const int failed = fd.close(); failed != 0) return std::unexpected(errno_text(failed));

    if (auto opened = open_in_explorer(desktop, copy); !opened)
        return std::unexpected(std::move(opened.error()));
    store.vfile_opened(file_id);
    return copy;
}

}  // namespace brelin
