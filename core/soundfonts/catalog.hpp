#pragma once
// The soundfonts music apps play: the record of one font, the built-in catalogue of fonts offered for
// download (a TOML text carried by the program, parsed once on first use), the built-in font that is always
// there, font ids, the names of fonts added from a file or a link, and the JSON of an entry.
//
// Thread-safe: the catalogue is parsed at most once and shared read-only afterwards.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace brelin::soundfonts {

// One soundfont: built in, a catalogue row or one the person added.
struct Entry {
    std::string id;
    std::string name;
    std::string author;
    std::string about;
    std::uint64_t size = 0;  // bytes of the font file; 0 when not known (a font added by link)
    std::optional<std::string> url;
    std::optional<std::string> sha256;  // of the file at `url`, compared without regard to case
    std::string license;
    std::optional<std::string> license_url;
    std::optional<std::string> homepage;

    bool operator==(const Entry&) const = default;
};

// Where a font comes from: "builtin", "curated" (a catalogue row) or "added" ("added.json").
enum class SoundfontKind { builtin, curated, added };
std::string_view kind_word(SoundfontKind kind);

inline constexpr std::string_view kBuiltinId = "super-small";

// 1 to 64 characters of a-z, 0-9 and "-": tested before an id becomes a path.
bool valid_soundfont_id(std::string_view id);

// The built-in font's entry and its SoundFont 2 bytes (held in the program, never written to the folder).
Entry builtin_soundfont();
std::string_view builtin_soundfont_data();

// A catalogue text ("[[font]]" tables in order) read into its entries; a missing `id` or `name`, a value of
// the wrong type, a missing or second `font` key or a TOML fault fails the whole text.
std::expected<std::vector<Entry>, std::string> parse_soundfont_catalog(std::string_view toml_text);
// The built-in catalogue's rows, parsed once; empty when its text does not read.
const std::vector<Entry>& soundfont_catalogue();

// The largest font accepted: 2 GiB (exactly that passes).
std::uint64_t soundfont_size_limit();

// Test seam: while one lives, the catalogue is read from this text and the size limit is this.
class ScopedSoundfontSeam {
  public:
    explicit ScopedSoundfontSeam(std::string catalog_text, std::uint64_t size_limit = 2147483648ULL);
    ~ScopedSoundfontSeam();
    ScopedSoundfontSeam(const ScopedSoundfontSeam&) = delete;
    ScopedSoundfontSeam& operator=(const ScopedSoundfontSeam&) = delete;
};

// An entry as JSON, keys in field order, absent optional fields left out.
OrderedJson entry_json(const Entry& entry);
// A JSON object read into an entry: `id` and `name` required; unknown keys ignored; a value of the wrong type
// (a negative, fractional or text `size`) fails.
std::expected<Entry, std::string> entry_from_json(const Json& value);

// The name of a font added from a path or a link: the last segment without its query, fragment and
// extension, "_" and "." as spaces, trimmed, at most 80 characters; "SoundFont" when nothing is left.
std::string soundfont_name_from_location(std::string_view location);

}  // namespace brelin::soundfonts
