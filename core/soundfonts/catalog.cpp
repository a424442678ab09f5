/*
 * Provides the SoundFonts that can be downloaded and reads and writes single entries as JSON. The
 * list is TOML text built into the program; on first use the row reader shared with the speech
 * catalogue parses it, and entry_from_row makes each row an Entry. Two field tables drive both
 * that function and entry_from_json, so keys and required fields are stated once, while entry_json
 * names its keys itself. A seam set by a test replaces both the list and the size limit while it
 * lives, under a mutex.
 */
#include "core/soundfonts/catalog.hpp"

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/try.hpp"
#include "base/unicode.hpp"
#include "core/speech/catalog_rows.hpp"

namespace brelin::soundfonts {
namespace {

// Each row's address, size and digest are the ones public build recipes pin for that file, cited beside
// the row. A font whose digest no public source pins is not offered.
constexpr std::string_view kCatalog =
    R"toml(# SoundFonts offered for download. None of these fonts ships with Brelin: each is downloaded
# from its `url` when the person asks for it, and must have exactly `size` bytes and the given `sha256`.
# `url` must point at a fixed release or commit, never a moving branch, so that the file never changes
# under its digest.

# Pinned at this commit, with this digest, by several public build scripts (for example a Python
# fetcher's DOWNLOADS table and a synth demo's notes, which also give 32,319,396 bytes for GeneralUser
# GS 2.0.3); the same bytes are pinned at commit 97049183 by other scripts.
[[font]]
id = "generaluser-gs"
name = "GeneralUser GS"
author = "S. Christian Collins"
about = "A well-balanced General MIDI and GS set: good pianos, strings and drums for its size."
url = "https://raw.githubusercontent.com/mrbumpy409/GeneralUser-GS/684543d5e5efaef08d02be50dcda8d552478fa60/GeneralUser-GS.sf2"
size = 32319396
sha256 = "9575028c7a1f589f5770fccc8cff2734566af40cd26ed836944e9a5152688cfe"
license = "GeneralUser GS License v2.0"
license_url = "https://github.com/mrbumpy409/GeneralUser-GS/blob/main/documentation/LICENSE.txt"
homepage = "https://schristiancollins.com/generaluser.php"

# MuseScore's own download of version 0.2 (the folder holds that one version; there is no numbered
# path). Size and digest as pinned by public fetch scripts and a soundfont identity table
# (39_900_972 bytes).
[[font]]
id = "musescore-general-sf3"
name = "MuseScore General (compressed)"
author = "S. Christian Collins and MuseScore"
about = "MuseScore's default instruments, compressed: full quality in a fifth of the space."
url = "https://ftp.osuosl.org/pub/musescore/soundfont/MuseScore_General/MuseScore_General.sf3"
size = 39900972
sha256 = "5b85b6c2c61d10b2b91cddd41efcce7b25cd31c8271d511c73afafbef20b6fa3"
license = "MIT"
license_url = "https://ftp.osuosl.org/pub/musescore/soundfont/MuseScore_General/MuseScore_General_License.md"
homepage = "https://musescore.org/en/handbook/3/soundfonts-and-sfz-files"

# Version 0.2 as above. Pinned with this address and digest by a Homebrew formula's
# "musescore_general_soundfont" resource, and with this size (215 614 036 bytes) by public fetch
# scripts and manifests.
[[font]]
id = "musescore-general"
name = "MuseScore General"
author = "S. Christian Collins and MuseScore"
about = "The same instruments uncompressed. Large, but the quickest to load on slow computers."
url = "https://ftp.osuosl.org/pub/musescore/soundfont/MuseScore_General/MuseScore_General.sf2"
size = 215614036
sha256 = "ee51d2c4b1525e70f19a45909c4fd7a2e26d91d115fa89dbf5a6bc413d8b9bf3"
license = "MIT"
license_url = "https://ftp.osuosl.org/pub/musescore/soundfont/MuseScore_General/MuseScore_General_License.md"
homepage = "https://musescore.org/en/handbook/3/soundfonts-and-sfz-files"
)toml";

// 2^31 bytes, which is 2 GiB, about ten times the largest font listed above (215,614,036 bytes).
constexpr std::uint64_t kSizeLimit = 2147483648ULL;

// Ties a key to the Entry member it fills, for both TOML and JSON. A field added to the table is
// read from both, but entry_json must be given it separately.
struct TextField {
    std::string_view key;
    std::string Entry::*member;
    bool required;
};
constexpr TextField kTextFields[] = {{"id", &Entry::id, true},
                                     {"name", &Entry::name, true},
                                     {"author", &Entry::author, false},
                                     {"about", &Entry::about, false},
                                     {"license", &Entry::license, false}};
// Fields whose absence is kept as nullopt, so that a missing address can be told from an empty
// one.
struct OptionalField {
    std::string_view key;
    std::optional<std::string> Entry::*member;
};
constexpr OptionalField kOptionalFields[] = {{"url", &Entry::url},
                                             {"sha256", &Entry::sha256},
                                             {"license_url", &Entry::license_url},
                                             {"homepage", &Entry::homepage}};

// TRY leaves at the first field that cannot be read and hands its error on, so no half-filled
// entry is returned.
std::expected<Entry, std::string> entry_from_row(const toml::table& row) {
    Entry entry;
    for (const TextField& field : kTextFields) {
        auto text = TRY(speech::row_text(row, field.key, field.required));
        // An absent field that is not required leaves the member at its default.
        if (text) entry.*field.member = std::move(*text);
    }
    for (const OptionalField& field : kOptionalFields) {
        auto text = TRY(speech::row_text(row, field.key));
        entry.*field.member = std::move(text);
    }
    auto size = TRY(speech::row_size(row, "size"));
    // A row without a size gets 0.
    entry.size = size.value_or(0);
    return entry;
}

// List and limit sit in one object, so a test swaps both in a single step.
struct Seam {
    std::vector<Entry> catalog;
    std::uint64_t size_limit = kSizeLimit;
};

std::mutex seam_mutex;
std::shared_ptr<const Seam> seam;

// Copies the pointer under the lock. The caller's copy then keeps the object alive after the lock
// is released, even if the seam is taken down meanwhile.
std::shared_ptr<const Seam> current_seam() {
    std::lock_guard lock(seam_mutex);
    return seam;
}

// One error from the parser gives an empty list, and its text is dropped. A mistake in kCatalog
// therefore shows as no fonts on offer, not as a failure.
std::vector<Entry> parse_or_empty(std::string_view text) {
    auto entries = parse_soundfont_catalog(text);
    return entries ? std::move(*entries) : std::vector<Entry>();
}

}  // namespace

std::string_view kind_word(SoundfontKind kind) {
    switch (kind) {
        case SoundfontKind::builtin:
            return "builtin";
        case SoundfontKind::curated:
            return "curated";
        case SoundfontKind::added:
            return "added";
    }
    // Reached for a value outside the three enumerators, such as one cast from a number. The
    // switch has no default, so compilers can warn when a new kind is not handled.
    return "added";
}

// 1 to 64 characters: "generaluser-gs" passes, "GeneralUser" fails for its capitals and "a.b" for
// its dot.
bool valid_soundfont_id(std::string_view id) {
    if (id.empty() || id.size() > 64) return false;
    for (char c : id) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    }
    return true;
}

// Has neither url nor sha256, since its bytes are part of the program. The size is taken from
// those bytes, but the 15 KB in `about` is plain text and must be kept in step by hand.
Entry builtin_soundfont() {
    Entry entry;
    entry.id = std::string(kBuiltinId);
    entry.name = "Super Small 'Font";
    entry.author = "Brelin";
    entry.about = "Tiny and always here: all 128 General MIDI instruments and a drum kit in 15 KB.";
    entry.size = builtin_soundfont_data().size();
    entry.license = "CC BY 4.0";
    entry.license_url = "https://creativecommons.org/licenses/by/4.0/";
    // FIXME: the font's project page, once it has one.
    return entry;
}

std::expected<std::vector<Entry>, std::string> parse_soundfont_catalog(std::string_view toml_text) {
    return speech::read_catalog_rows<Entry>(toml_text, "font", entry_from_row);
}

const std::vector<Entry>& soundfont_catalogue() {
    // A seam lives for its whole test, so a reference into it stays valid while it is used.
    if (auto overridden = current_seam()) return overridden->catalog;
    // Parsed once, on the first call without a seam; C++ makes that safe when several threads
    // arrive together. A seam does not alter this list, so it is back as soon as the seam ends.
    static const std::vector<Entry> entries = parse_or_empty(kCatalog);
    return entries;
}

std::uint64_t soundfont_size_limit() {
    if (auto overridden = current_seam()) return overridden->size_limit;
    return kSizeLimit;
}

ScopedSoundfontSeam::ScopedSoundfontSeam(std::string catalog_text, std::uint64_t size_limit) {
    // Parsing is done before the lock is taken, so readers wait for no more than the swap of a
    // pointer.
    auto made = std::make_shared<Seam>(Seam{parse_or_empty(catalog_text), size_limit});
    std::lock_guard lock(seam_mutex);
    seam = std::move(made);
}

// Clears the seam instead of bringing back an earlier one, so seams do not nest: when an inner one
// ends, the built-in list returns although the outer one still lives.
ScopedSoundfontSeam::~ScopedSoundfontSeam() {
    std::lock_guard lock(seam_mutex);
    seam.reset();
}

// Optional fields that are unset are left out, not written as null. The size is written even when
// it is 0.
OrderedJson entry_json(const Entry& entry) {
    OrderedJson item = OrderedJson::object();
    item["id"] = entry.id;
    item["name"] = entry.name;
    item["author"] = entry.author;
    item["about"] = entry.about;
    item["size"] = entry.size;
    if (entry.url) item["url"] = *entry.url;
    if (entry.sha256) item["sha256"] = *entry.sha256;
    item["license"] = entry.license;
    if (entry.license_url) item["license_url"] = *entry.license_url;
    if (entry.homepage) item["homepage"] = *entry.homepage;
    return item;
}

std::expected<Entry, std::string> entry_from_json(const Json& value) {
    if (!value.is_object()) return std::unexpected(invalid_type(value, "struct Entry"));
    Entry entry;
    for (const TextField& field : kTextFields) {
        // Absence is excused here, but a key that is present still goes through get_string and
        // must hold a string.
        if (!field.required && !value.contains(field.key)) continue;
        auto text = TRY(get_string(value, field.key));
        entry.*field.member = std::move(text);
    }
    for (const OptionalField& field : kOptionalFields) {
        auto text = TRY(optional_string(value, field.key));
        entry.*field.member = std::move(text);
    }
    if (auto size = value.find("size"); size != value.end()) {
        // nlohmann stores a parsed 5 as unsigned, but a value built from an int as signed, so both
        // forms are accepted. -1, 1.5, "5" and null are refused.
        if (!size->is_number_unsigned() && !(size->is_number_integer() && size->get<std::int64_t>() >= 0))
            return std::unexpected(invalid_type(*size, "u64"));
        entry.size = size->get<std::uint64_t>();
    }
    return entry;
}

std::string soundfont_name_from_location(std::string_view location) {
    while (location.ends_with('/')) location.remove_suffix(1);
    // The backslash is there for Windows paths.
    if (const auto slash = location.find_last_of("/\\"); slash != std::string_view::npos)
        location = location.substr(slash + 1);
    if (const auto cut = location.find_first_of("?#"); cut != std::string_view::npos)
        location = location.substr(0, cut);
    // Cuts at the last dot, so one extension goes and earlier dots become spaces below.
    if (const auto dot = location.find_last_of('.'); dot != std::string_view::npos)
        location = location.substr(0, dot);
    std::string name(location);
    for (char& c : name) {
        if (c == '_' || c == '.') c = ' ';
    }
    // Trimmed before it is shortened, so leading spaces do not use up the 80 characters. A
    // location such as ".sf2" leaves nothing and gets the fallback name.
    std::string trimmed = first_chars(trim_white(name), 80);
    return trimmed.empty() ? std::string("SoundFont") : trimmed;
}

}  // namespace brelin::soundfonts
