/*
 * Reads a bzip2 tar once from front to back and writes the members it accepts below a staging
 * folder. Each header passes the member count, the path check, the phoneme data option and the
 * type check before its file is created, and the data is then copied block by block against the
 * byte cap. The first error ends the unpacking and leaves the staging folder as it is;
 * install_model removes it.
 */
#include "core/voices/voice_archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <vector>

#include "base/file.hpp"
#include "core/speech/catalog.hpp"
#include "core/speech/model_dirs.hpp"

namespace brelin::voices {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kReadBlock = 262144;

struct ArchiveCloser {
    void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveCloser>;

std::string archive_failure(archive* a) {
    const char* text = archive_error_string(a);
    return speech::could_not_save(text != nullptr ? text : "the archive could not be read");
}

// "C:", "c:x": a drive prefix where the archive was made.
bool drive_prefix(std::string_view component) {
    return component.size() >= 2 && component[1] == ':' &&
           ((component[0] >= 'a' && component[0] <= 'z') || (component[0] >= 'A' && component[0] <= 'Z'));
}

// The member's path below the archive's top folder, or none when it must be passed over.
std::optional<std::vector<std::string>> relative_components(std::string_view path) {
    if (path.starts_with('/')) return std::nullopt;
    std::vector<std::string> parts;
    std::size_t start = 0;
    // Empty and "." parts are dropped, so "top/./dot/file" is read as top, dot, file and returned
    // as dot, file, while "top/" leaves a single part and is passed over.
    while (start <= path.size()) {
        const auto end = std::min(path.find('/', start), path.size());
        const std::string_view part = path.substr(start, end - start);
        if (!part.empty() && part != ".") parts.emplace_back(part);
        start = end + 1;
    }
    // A drive prefix first ("C:/x") is no top folder: the member was stored with an absolute path.
    if (parts.size() <= 1 || drive_prefix(parts.front())) return std::nullopt;
    parts.erase(parts.begin());
    // One ".." refuses the member, even where the path would stay inside, as in "top/a/../b".
    for (const std::string& part : parts) {
        if (part == ".." || drive_prefix(part)) return std::nullopt;
    }
    return parts;
}

// Creates the folder and the missing ones above it below `root`, each 0755.
std::expected<void, std::string> make_folders(const fs::path& root, const std::vector<std::string>& parts,
                                              std::size_t count) {
    fs::path at = root;
    for (std::size_t i = 0; i < count; ++i) {
        at /= parts[i];
        // mkdir applies the process umask, so the chmod is what makes the mode exactly 0755.
        if (::mkdir(at.c_str(), 0755) == 0) {
            ::chmod(at.c_str(), 0755);
            continue;
        }
        if (errno != EEXIST) return std::unexpected(speech::could_not_save(errno_text(errno)));
        struct stat info {};
        // lstat does not follow links: a link to a folder, or a file where a folder is needed,
        // ends the unpacking with ENOTDIR.
        if (::lstat(at.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
            return std::unexpected(speech::could_not_save(errno_text(ENOTDIR)));
    }
    return {};
}

std::string too_much(std::uint64_t limit, std::string_view what) {
    return speech::could_not_save(fmt::format("the archive holds more than {} {}", limit, what));
}

}  // namespace

std::expected<void, std::string> unpack_voice_archive(const fs::path& archive_path, const fs::path& staging,
                                                      UnpackOptions options) {
    const speech::SpeechLimits limits = speech::speech_limits();
    // Declared before the reader, so it is closed only after the reader that uses it is freed;
    // archive_read_open_fd does not take the descriptor over.
    UniqueFd fd(::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::unexpected(speech::could_not_save(errno_text(errno)));
    if (auto made = speech::create_model_folder(staging); !made) return made;
    ::chmod(staging.c_str(), 0755);

    ArchivePtr reader(archive_read_new());
    if (!reader) return std::unexpected(speech::could_not_save("the archive reader could not start"));
    archive_read_support_filter_bzip2(reader.get());
    archive_read_support_format_tar(reader.get());
    if (archive_read_open_fd(reader.get(), fd.get(), kReadBlock) != ARCHIVE_OK)
        return std::unexpected(archive_failure(reader.get()));

    std::uint64_t members = 0;
    std::uint64_t unpacked = 0;
    std::string buffer(kReadBlock, '\0');
    for (;;) {
        archive_entry* member = nullptr;
        const int status = archive_read_next_header(reader.get(), &member);
        if (status == ARCHIVE_EOF) break;
        // ARCHIVE_WARN is negative and worse results are lower still, so a warning goes on and a
        // real failure stops.
        if (status < ARCHIVE_WARN) return std::unexpected(archive_failure(reader.get()));
        // Counted before the filters below, so passed-over members use up the cap too; with a cap
        // of 5 the sixth header fails.
        if (++members > limits.max_archive_members)
            return std::unexpected(too_much(limits.max_archive_members, "members"));

        const char* name = archive_entry_pathname(member);
        auto parts = name != nullptr ? relative_components(name) : std::nullopt;
        if (!parts) continue;
        if (options.skip_espeak_data && (*parts)[0] == "espeak-ng-data") continue;
        const auto type = archive_entry_filetype(member);
        if (type == AE_IFDIR) {
            if (auto made = make_folders(staging, *parts, parts->size()); !made) return made;
            continue;
        }
        // A hard link in a tar can carry the regular file type, so it needs its own check.
        if (type != AE_IFREG || archive_entry_hardlink(member) != nullptr ||
            archive_entry_sparse_count(member) > 0)
            continue;
        // Refuses by the declared size before the file is created: 600000 bytes written plus
        // 600000 declared is over a cap of 1000000. The max keeps a negative size from turning
        // into a huge unsigned one.
        if (archive_entry_size_is_set(member) &&
            unpacked + static_cast<std::uint64_t>(std::max<la_int64_t>(archive_entry_size(member), 0)) >
                limits.max_unpacked_bytes)
            return std::unexpected(too_much(limits.max_unpacked_bytes, "bytes"));
        if (auto made = make_folders(staging, *parts, parts->size() - 1); !made) return made;

        fs::path target = staging;
        for (const std::string& part : *parts) target /= part;
        // O_TRUNC lets a later member with the same path replace the earlier one's contents, and
        // O_NOFOLLOW refuses a link at the file's own name. The fchmod sets 0644 whatever the
        // umask.
        UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
        if (!out) return std::unexpected(speech::could_not_save(errno_text(errno)));
        ::fchmod(out.get(), 0644);
        for (;;) {
            const la_ssize_t n = archive_read_data(reader.get(), buffer.data(), buffer.size());
            if (n < 0) return std::unexpected(archive_failure(reader.get()));
            if (n == 0) break;
            unpacked += static_cast<std::uint64_t>(n);
            // Counts the bytes really read, which also covers a member without a declared size.
            if (unpacked > limits.max_unpacked_bytes)
                return std::unexpected(too_much(limits.max_unpacked_bytes, "bytes"));
            if (const int error =
                    write_all_fd(out.get(), std::string_view(buffer.data(), static_cast<std::size_t>(n)));
                error != 0)
                return std::unexpected(speech::could_not_save(errno_text(error)));
        }
        // Set after the data, since a write moves the modification time to now. The access time is
        // left alone, and a failure here is ignored.
        if (archive_entry_mtime_is_set(member)) {
            const timespec times[2] = {{0, UTIME_OMIT},
                                       {static_cast<time_t>(archive_entry_mtime(member)),
                                        static_cast<long>(archive_entry_mtime_nsec(member))}};
            ::futimens(out.get(), times);
        }
        // Some file systems report a failed write only at close.
        if (const int error = out.close(); error != 0)
            return std::unexpected(speech::could_not_save(errno_text(error)));
    }
    return {};
}

}  // namespace brelin::voices
