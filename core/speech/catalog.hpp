#pragma once
// The models that apps and the person listen and speak with: the record of one downloadable model, the
// built-in catalogues (TOML texts carried by the program, parsed once on first use) and the size limits of
// downloads and unpacking.
//
// Thread-safe: the catalogues are parsed at most once and shared read-only afterwards.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brelin::speech {

// One model: a speech-recognition model or a voice, built in or added by the person.
struct Entry {
    std::string id;
    std::string name;
    std::string about;
    std::uint64_t size = 0;  // exact bytes of the file; 0 when not known (a model added by link)
    std::string url;
    std::string sha256;
    std::string license;
    std::string languages;  // "multilingual", "en", "en,zh" or one tag such as "pt-BR"

    bool operator==(const Entry&) const = default;
};

// The text fields of an Entry as catalogues and "added.json" name them; `about` and `license` may be left
// out (they read as empty), the others must be there.
struct EntryTextField {
    std::string_view key;
    std::string Entry::*member;
    bool required;
};
inline constexpr EntryTextField kEntryTextFields[] = {{"id", &Entry::id, true},
                                                      {"name", &Entry::name, true},
                                                      {"about", &Entry::about, false},
                                                      {"url", &Entry::url, true},
                                                      {"sha256", &Entry::sha256, true},
                                                      {"license", &Entry::license, false},
                                                      {"languages", &Entry::languages, true}};

// Speech recognition ("listen" on the page) or voices for speaking ("speak").
enum class ModelKind { speech, voice };

// A catalogue text ("[[model]]" tables in order) read into its entries; `about` and `license` may be left
// out, any other missing field, a value of the wrong type or a TOML fault fails the whole text.
std::expected<std::vector<Entry>, std::string> parse_catalog(std::string_view toml_text);

// The built-in recognition catalogue, parsed once; empty when its text does not read.
const std::vector<Entry>& load_speech_catalog();
// The built-in entries of a kind in catalogue order (the voice catalogue for voices).
const std::vector<Entry>& catalog_for(ModelKind kind);

// The largest model file accepted (exactly 4 GiB passes), and the bounds of one archive's unpacking.
struct SpeechLimits {
    std::uint64_t max_model_bytes = 4294967296ULL;
    std::uint64_t max_unpacked_bytes = 8ULL * 1024 * 1024 * 1024;
    std::uint64_t max_archive_members = 100000;
};
SpeechLimits speech_limits();

// Test seam: while one lives, the catalogues are read from these texts and the limits are these.
class ScopedSpeechSeam {
  public:
    ScopedSpeechSeam(std::string speech_catalog, std::string voice_catalog, SpeechLimits limits = {});
    ~ScopedSpeechSeam();
    ScopedSpeechSeam(const ScopedSpeechSeam&) = delete;
    ScopedSpeechSeam& operator=(const ScopedSpeechSeam&) = delete;
};

}  // namespace brelin::speech
