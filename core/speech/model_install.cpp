/*
 * Turns a finished part file into an installed model by one of two routes, chosen by whether
 * "added.json" lists the id. An unlisted model must match its entry's size and digest; a listed
 * one is judged by its first bytes, installed, and then has its measured size and languages stored
 * in the list. add_model_file copies a local file to the part path, lists it and then takes the
 * second route. That order matters, because install_download picks the route from the list alone.
 */
#include "core/speech/model_install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstring>

#include "base/file.hpp"
#include "base/try.hpp"
#include "core/speech/added_ids.hpp"
#include "core/speech/naming.hpp"
#include "core/speech/transfer.hpp"
#include "core/voices/piper.hpp"
#include "core/voices/voice_install.hpp"

namespace brelin::speech {
namespace {

namespace fs = std::filesystem;

// The 32-bit little-endian value that opens a whisper.cpp model file ("lmgg").
constexpr std::uint32_t kGgmlMagic = 0x67676D6C;
// Vocabulary sizes from this one up are those of the multilingual models.
constexpr std::uint32_t kMultilingualVocabulary = 51865;

// Up to the first 8 bytes of the file.
std::expected<std::string, std::string> first_bytes(const fs::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::unexpected(could_not_read(errno_text(errno)));
    std::string head(8, '\0');
    std::size_t have = 0;
    // One read may deliver fewer bytes than asked for, and a signal may interrupt it, so the loop
    // goes on until 8 bytes or the end of the file. A shorter file is no error here; the callers
    // judge the short result.
    while (have < head.size()) {
        const ssize_t n = ::read(fd.get(), head.data() + have, head.size() - have);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(could_not_read(errno_text(errno)));
        if (n == 0) break;
        have += static_cast<std::size_t>(n);
    }
    head.resize(have);
    return head;
}

std::uint32_t little_endian_u32(std::string_view bytes) {
    std::uint32_t value = 0;
    // Works from the last byte down: 6C 6D 67 67 grows as 0x67, 0x6767, 0x67676D, 0x67676D6C,
    // which is kGgmlMagic. The cast keeps bytes from 0x80 up from being sign-extended over the
    // higher bits. The text must hold at least 4 bytes.
    for (int i = 3; i >= 0; --i)
        value = (value << 8) | static_cast<unsigned char>(bytes[static_cast<std::size_t>(i)]);
    return value;
}

// The vocabulary size of a whisper.cpp model from its first 8 bytes, or none when they are not of one.
std::optional<std::uint32_t> whisper_vocabulary(std::string_view head) {
    // The length is tested first, since little_endian_u32 indexes its bytes without a check.
    if (head.size() != 8 || little_endian_u32(head.substr(0, 4)) != kGgmlMagic) return std::nullopt;
    const std::uint32_t vocabulary = little_endian_u32(head.substr(4, 4));
    if (vocabulary == 0) return std::nullopt;
    return vocabulary;
}

// The signature check of an added file (by the folder's kind).
std::expected<void, std::string> check_signature(const ModelDir& dir, const Entry& entry,
                                                 std::string_view head) {
    if (dir.kind == ModelKind::speech) {
        if (!whisper_vocabulary(head)) return std::unexpected(std::string(kNotWhisperModel));
        return {};
    }
    // A bare ONNX file needs its settings file, which add_model_file has already copied beside the
    // part file; an archive, tested below, is accepted without one.
    if (!head.empty() && head[0] == '\x08') {
        std::error_code ec;
        if (!fs::exists(fs::symlink_status(onnx_json_path(dir, entry.id), ec)))
            return std::unexpected(std::string(kSettingsFileMissing));
        return {};
    }
    if (head.starts_with("BZh")) return {};
    return std::unexpected(std::string(kNotPiperVoice));
}

// The languages of the installed added model, read from what was installed.
std::expected<std::string, std::string> installed_languages(const ModelDir& dir, const Entry& entry) {
    if (dir.kind == ModelKind::speech) {
        auto head = TRY(first_bytes(model_path(dir, entry.id)));
        auto vocabulary = whisper_vocabulary(head);
        if (!vocabulary) return std::unexpected(std::string(kNotWhisperModel));
        // The bytes 98 CA 00 00 give 51864 and so "en"; one more, 51865, is "multilingual".
        return std::string(*vocabulary >= kMultilingualVocabulary ? "multilingual" : "en");
    }
    auto voice = voices::piper_voice_in_folder(model_path(dir, entry.id));
    if (!voice) return std::unexpected(std::string(kNotPiperVoice));
    return voice->lang;
}

std::expected<Entry, std::string> install_added(const ModelDir& dir, Entry entry) {
    const fs::path part = part_path(dir, entry.id);
    std::error_code ec;
    const auto size = fs::file_size(part, ec);
    // The measured size replaces the listed one. A file that cannot be examined counts as 0 and
    // passes the limit, leaving first_bytes to report the error.
    entry.size = ec ? 0 : size;
    if (entry.size > speech_limits().max_model_bytes) return std::unexpected(std::string(kModelTooLarge));
    // Checked by hand: GCC 12 misreads the moved-out string of TRY here (-Wmaybe-uninitialized).
    auto head = first_bytes(part);
    if (!head) return std::unexpected(head.error());
    // Judged while the file is still the part file, so one of the wrong kind never reaches the
    // model path.
    TRY(check_signature(dir, entry, *head));
    TRY(voices::install_model(dir, entry, part));
    // Has to follow the installation, because the languages are read from the model path and not
    // from the part file.
    entry.languages = TRY(installed_languages(dir, entry));
    return entry;
}

}  // namespace

std::expected<void, std::string> install_download(const ModelDir& dir, const Entry& entry) {
    std::optional<Entry> stored;
    // read_added leaves out built-in ids, so writing a catalogue id into "added.json" does not
    // take that model off the digest check.
    for (Entry& added : read_added(dir)) {
        if (added.id == entry.id) stored = std::move(added);
    }
    if (!stored) {
        auto counted = file_digest(part_path(dir, entry.id));
        if (!counted || !same_digest(counted->bytes, counted->sha256, entry.size, entry.sha256)) {
            // Bytes that failed the check are dropped, since a resumed download would only append
            // to them.
            remove_part_file(dir, entry.id);
            if (!counted) return std::unexpected(counted.error());
            return std::unexpected(std::string(kNotExpectedFile));
        }
        return voices::install_model(dir, entry, part_path(dir, entry.id));
    }

    auto completed = install_added(dir, *stored);
    remove_part_file(dir, entry.id);
    if (!completed) {
        (void)delete_model(dir, entry.id);
        return std::unexpected(completed.error());
    }
    // The list is read again under its lock, so changes other commands made during the
    // installation survive. An entry deleted in the meantime is not put back.
    return change_added(dir, [&](std::vector<Entry>& entries) -> std::expected<void, std::string> {
        for (Entry& added : entries) {
            if (added.id == completed->id) added = *completed;
        }
        return {};
    });
}

std::expected<Entry, std::string> add_model_file(const ModelDir& dir, const fs::path& chosen) {
    struct stat info {};
    // Follows symbolic links, so a link to a regular file is accepted and the size is that of its
    // target.
    if (::stat(chosen.c_str(), &info) != 0) return std::unexpected(could_not_read(errno_text(errno)));
    // A pipe or device would hang the copy or never end.
    if (!S_ISREG(info.st_mode))
        return std::unexpected(could_not_read(FileError{FileError::Kind::not_regular}.text()));
    const auto size = static_cast<std::uint64_t>(info.st_size);
    if (size > speech_limits().max_model_bytes) return std::unexpected(std::string(kModelTooLarge));

    const bool voice = dir.kind == ModelKind::voice;
    Entry entry;
    entry.id = new_added_id();
    entry.name = link_display_name(chosen.string(), voice);
    entry.size = size;
    TRY(create_model_folder(dir.path));

    std::string extension = chosen.extension().string();
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Done before the model itself is copied, so a voice without its settings file ends the call
    // before the large copy starts.
    if (voice && extension == ".onnx") {
        fs::path settings = chosen;
        // Appends to the name without a separator: "a.onnx" becomes "a.onnx.json", where "/" would
        // have named a child of the file.
        settings += ".json";
        std::error_code ec;
        if (!fs::is_regular_file(settings, ec) ||
            !copy_to_new_file(settings, onnx_json_path(dir, entry.id), 0600))
            return std::unexpected(std::string(kSettingsFileMissing));
    }
    if (auto copied = copy_to_new_file(chosen, part_path(dir, entry.id), 0644); !copied) {
        remove_part_file(dir, entry.id);
        return std::unexpected(could_not_save(copied.error().text()));
    }
    // The entry must be listed before install_download runs; unlisted, the model would be held to
    // a digest that this entry does not have.
    auto listed = change_added(dir, [&](std::vector<Entry>& entries) -> std::expected<void, std::string> {
        entries.push_back(entry);
        return {};
    });
    if (!listed) return std::unexpected(listed.error());
    TRY(install_download(dir, entry));
    // Looked up afresh because the local entry still lacks the languages found during
    // installation.
    return entry_or_not_installed(find_entry(dir, entry.id));
}

}  // namespace brelin::speech
