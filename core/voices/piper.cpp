/*
 * Converts a Piper model and its JSON settings into a voice folder, and later recognises such a
 * folder as a voice. In the conversion the settings are parsed first, then yield the token table,
 * the metadata bytes and the file names; the model is copied unparsed and the metadata is added at
 * its end. Detection goes the other way and looks for two of those metadata keys in the model
 * file. The two sides must therefore agree on key names and file names.
 */
#include "core/voices/piper.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/file.hpp"
#include "base/try.hpp"
#include "base/unicode.hpp"
#include "core/json.hpp"
#include "core/speech/model_dirs.hpp"
#include "core/speech/naming.hpp"

namespace brelin::voices {
namespace {

namespace fs = std::filesystem;

// Follows the keys one object at a time and gives null as soon as a step is missing or is not an
// object. The result points into `object`, so it must not outlive it.
const Json* member(const Json& object, std::initializer_list<std::string_view> path) {
    const Json* at = &object;
    for (std::string_view key : path) {
        if (!at->is_object()) return nullptr;
        auto found = at->find(key);
        if (found == at->end()) return nullptr;
        at = &*found;
    }
    return at;
}

std::optional<std::string> text_member(const Json& object, std::initializer_list<std::string_view> path) {
    const Json* value = member(object, path);
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

// An integer from 0 to 2^64-1; anything else counts as absent.
std::optional<std::uint64_t> unsigned_member(const Json& object,
                                             std::initializer_list<std::string_view> path) {
    const Json* value = member(object, path);
    if (value == nullptr) return std::nullopt;
    // The JSON library keeps signed and unsigned integers as different kinds, so both are asked
    // for; a fraction or a negative number falls through to absent.
    if (value->is_number_unsigned()) return value->get<std::uint64_t>();
    if (value->is_number_integer() && value->get<std::int64_t>() >= 0) return value->get<std::uint64_t>();
    return std::nullopt;
}

// Keeps ASCII letters, digits, "-" and "_".
std::string safe_file_stem(std::string_view text) {
    std::string out;
    for (char c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
            c == '_')
            out += c;
    }
    return out;
}

// Writes one key and value as a nested protocol-buffers message. A tag byte is the field number
// times 8 plus 2 for length-prefixed data: 0x0A is field 1, 0x12 field 2 and 0x72 field 14. The
// inner message is built first because its length goes before it: "comment" with "piper" takes 2 +
// 7 + 2 + 5 = 16 bytes, so the entry starts 0x72 0x10.
void append_entry(std::string& out, std::string_view key, std::string_view value) {
    std::string inner;
    inner += '\x0A';
    append_varint(inner, key.size());
    inner += key;
    inner += '\x12';
    append_varint(inner, value.size());
    inner += value;
    out += '\x72';
    append_varint(out, inner.size());
    out += inner;
}

std::expected<void, std::string> write_new(const fs::path& path, std::string_view bytes) {
    if (auto written =
            write_file_atomic(path, bytes, AtomicWrite{.mode = 0644, .durability = Durability::rename_only});
        !written)
        return std::unexpected(speech::could_not_save(written.error().text()));
    return {};
}

// Whether both texts occur in the file, read through one 1 MiB buffer that keeps the last 10 bytes of each
// piece so that a text split between two pieces is found.
bool file_holds(const fs::path& path, std::string_view first, std::string_view second) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return false;
    constexpr std::size_t kPiece = 1024 * 1024;
    // Enough for texts of at most 11 bytes: "sample_rate" has 11, so a split leaves at most 10 of
    // them in the earlier piece. A longer search text needs a larger value here.
    constexpr std::size_t kKeep = 10;
    std::string buffer(kKeep + kPiece, '\0');
    std::size_t held = 0;
    bool found_first = false, found_second = false;
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer.data() + held, kPiece);
        if (n < 0 && errno == EINTR) continue;
        // The end of the file and a read error both mean that the texts were not both found.
        if (n <= 0) return false;
        held += static_cast<std::size_t>(n);
        const std::string_view view(buffer.data(), held);
        // Each find is remembered, so the two texts may lie in different pieces and in either
        // order.
        found_first = found_first || view.find(first) != std::string_view::npos;
        found_second = found_second || view.find(second) != std::string_view::npos;
        if (found_first && found_second) return true;
        const std::size_t keep = std::min(held, kKeep);
        // The ranges overlap when fewer than 20 bytes are held, which memmove allows and memcpy
        // does not.
        std::memmove(buffer.data(), buffer.data() + held - keep, keep);
        held = keep;
    }
}

}  // namespace

// Writes seven bits at a time, lowest first, with the top bit set on each byte that has another
// after it. For 200 the low bits are 0x48, written as 0xC8, and the remaining 1 follows as 0x01.
// Zero still gives one byte.
void append_varint(std::string& out, std::uint64_t value) {
    while (value >= 0x80) {
        out += static_cast<char>((value & 0x7F) | 0x80);
        value >>= 7;
    }
    out += static_cast<char>(value);
}

std::expected<PiperSettings, std::string> read_piper_settings(std::string_view json_text) {
    const auto not_piper = std::unexpected(std::string(kNotPiperSettings));
    auto root = parse_json(json_text);
    if (!root || !root->is_object()) return not_piper;
    const Json* map = member(*root, {"phoneme_id_map"});
    auto sample_rate = unsigned_member(*root, {"audio", "sample_rate"});
    auto voice = text_member(*root, {"espeak", "voice"});
    if (map == nullptr || !map->is_object() || !sample_rate || !voice) return not_piper;

    PiperSettings settings;
    settings.sample_rate = *sample_rate;
    settings.voice = *voice;
    const auto speakers = unsigned_member(*root, {"num_speakers"}).value_or(1);
    // A model has at least one speaker, so a zero is read like a missing count.
    settings.speakers = speakers == 0 ? 1 : speakers;
    settings.language = text_member(*root, {"language", "name_english"}).value_or(*voice);

    const auto code = text_member(*root, {"language", "code"});
    const auto dataset = text_member(*root, {"dataset"});
    const auto quality = text_member(*root, {"audio", "quality"});
    std::string base = "voice";
    if (code && dataset) base = quality ? *code + "-" + *dataset + "-" + *quality : *code + "-" + *dataset;
    // The stem becomes part of file names in the staging folder, so slashes and dots must go: the
    // dataset "a/b" becomes "ab". The result is never empty, as the base is "voice" or holds at
    // least one "-".
    settings.base_name = safe_file_stem(base);

    for (const auto& [symbol, ids] : map->items()) {
        if (!ids.is_array() || ids.empty()) continue;
        // A symbol may list several ids, of which the first is used. Entries without a usable id
        // are skipped and do not fail the whole file.
        const Json& first = ids.front();
        if (!first.is_number_integer()) continue;
        // An unsigned value above the signed maximum would turn negative in the conversion below.
        if (first.is_number_unsigned() &&
            first.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            continue;
        // tokens.txt has one symbol a line, so a line break inside a symbol would tear its entry
        // in two.
        if (symbol.find_first_of("\r\n") != std::string::npos) continue;
        settings.phonemes.emplace_back(first.get<std::int64_t>(), symbol);
    }
    if (settings.phonemes.empty()) return not_piper;
    // Pairs sort by id and then by symbol, which makes tokens.txt independent of the order in the
    // JSON.
    std::ranges::sort(settings.phonemes);
    return settings;
}

std::string tokens_text(const std::vector<std::pair<std::int64_t, std::string>>& phonemes) {
    std::string out;
    for (const auto& [id, symbol] : phonemes) {
        // The symbol is written unescaped: a space with id 3 becomes two spaces and "3".
        out += symbol;
        out += ' ';
        out += std::to_string(id);
        out += '\n';
    }
    return out;
}

std::string piper_metadata_bytes(const PiperSettings& settings) {
    std::string out;
    append_entry(out, "model_type", "vits");
    append_entry(out, "comment", "piper");
    append_entry(out, "language", settings.language);
    append_entry(out, "voice", settings.voice);
    append_entry(out, "has_espeak", "1");
    append_entry(out, "n_speakers", std::to_string(settings.speakers));
    append_entry(out, "sample_rate", std::to_string(settings.sample_rate));
    return out;
}

std::expected<void, std::string> convert_piper_model(const fs::path& model, const fs::path& settings_path,
                                                     const fs::path& staging) {
    // The settings are read and checked before anything is created, so a wrong file leaves no
    // folder behind. A later failure returns at once, with whatever was already written still in
    // `staging`.
    auto text = read_regular_file(settings_path, kMaxPiperSettingsBytes);
    if (!text) return std::unexpected(std::string(kNotPiperSettings));
    auto settings = TRY(read_piper_settings(*text));
    const std::string tokens = tokens_text(settings.phonemes);

    if (auto made = speech::create_model_folder(staging); !made) return made;
    const fs::path copy = staging / (settings.base_name + ".onnx");
    if (auto copied = copy_to_new_file(model, copy, 0644); !copied)
        return std::unexpected(speech::could_not_save(copied.error().text()));
    {
        // Appending is enough because a protocol-buffers parser takes the fields of a message in
        // sequence and adds repeated ones to those already read. The model need not be parsed or
        // held in memory. O_NOFOLLOW refuses a link in the copy's place.
        UniqueFd out(::open(copy.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW));
        if (!out) return std::unexpected(speech::could_not_save(errno_text(errno)));
        if (const int error = write_all_fd(out.get(), piper_metadata_bytes(settings)); error != 0)
            return std::unexpected(speech::could_not_save(errno_text(error)));
        // Closed explicitly because some file systems report a failed write only at this point.
        if (const int error = out.close(); error != 0)
            return std::unexpected(speech::could_not_save(errno_text(error)));
    }
    if (auto written = write_new(staging / "tokens.txt", tokens); !written) return written;
    // Writes the very bytes that were parsed above, without reading the settings file again.
    return write_new(staging / (settings.base_name + ".onnx.json"), *text);
}

std::optional<Voice> piper_voice_in_folder(const fs::path& folder) {
    std::error_code ec;
    if (fs::exists(folder / "voices.bin", ec)) return std::nullopt;
    if (!fs::exists(folder / "tokens.txt", ec) || !folder.has_parent_path()) return std::nullopt;
    if (!fs::exists(folder.parent_path() / "espeak-ng-data" / "phontab", ec)) return std::nullopt;
    fs::directory_iterator it(folder, ec);
    if (ec) return std::nullopt;
    std::optional<fs::path> model;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return std::nullopt;
        // Only the last suffix counts, so "x.onnx.json" is passed over. With several models in the
        // folder, the first in directory order is taken, and that order is not fixed.
        if (it->path().extension() == ".onnx") {
            model = it->path();
            break;
        }
    }
    // A plain text search stands in for loading the model. Metadata added by convert_piper_model
    // sits at the very end, so the whole file may be read.
    if (!model || !file_holds(*model, "sample_rate", "language")) return std::nullopt;

    Voice voice;
    voice.id = utf8_lossy(model->stem().string());
    // The model's file name is tried first, then the folder's name; if neither is understood, the
    // id serves as the display name and the language stays empty.
    auto naming = speech::piper_voice_naming(voice.id);
    if (!naming) naming = speech::piper_voice_naming(utf8_lossy(folder.filename().string()));
    voice.name = naming ? naming->display_name : voice.id;
    voice.lang = naming ? naming->language : std::string();
    voice.engine = "piper";
    voice.speaker = 0;
    voice.is_default = true;
    voice.kind = VoiceKind::Piper;
    return voice;
}

}  // namespace brelin::voices
