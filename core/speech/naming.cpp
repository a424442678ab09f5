/*
 * Derives display names and language tags by cutting up text, without touching a file.
 * link_display_name reduces a link or path to its last segment and, for a voice, tries
 * piper_voice_naming on it; a name that does not fit that form falls through to the plain rule.
 */
#include "core/speech/naming.hpp"

#include "base/unicode.hpp"
#include "core/web/url.hpp"

namespace brelin::speech {
namespace {

// True for an empty text, so callers check the length as well.
bool ascii_letters(std::string_view text) {
    for (char c : text) {
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
    }
    return true;
}

char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

char ascii_upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

}  // namespace

// "vits-piper-en_US-test_voice-medium" loses its prefix and splits at the first dash into "en_US"
// and "test_voice-medium". The quality after the next dash is dropped, giving "Piper Test Voice"
// and "en-US".
std::optional<PiperNaming> piper_voice_naming(std::string_view stem) {
    constexpr std::string_view kPrefix = "vits-piper-";
    if (stem.size() > 10 && stem.starts_with(kPrefix)) stem.remove_prefix(kPrefix.size());
    const auto dash = stem.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    const std::string_view locale = stem.substr(0, dash);
    std::string_view dataset = stem.substr(dash + 1);
    if (const auto next = dataset.find('-'); next != std::string_view::npos)
        dataset = dataset.substr(0, next);

    const auto underscore = locale.find('_');
    if (underscore == std::string_view::npos) return std::nullopt;
    const std::string_view language = locale.substr(0, underscore);
    const std::string_view region = locale.substr(underscore + 1);
    if (language.size() < 2 || language.size() > 3 || !ascii_letters(language)) return std::nullopt;
    if (region.size() != 2 || !ascii_letters(region)) return std::nullopt;
    if (dataset.empty()) return std::nullopt;

    PiperNaming naming{"Piper", {}};
    std::size_t start = 0;
    while (start <= dataset.size()) {
        const auto end = std::min(dataset.find('_', start), dataset.size());
        std::string piece(dataset.substr(start, end - start));
        // Doubled or trailing underscores make empty pieces, which add nothing: "a__b" becomes "A
        // B".
        if (!piece.empty()) {
            piece[0] = ascii_upper(piece[0]);
            naming.display_name += ' ';
            naming.display_name += piece;
        }
        start = end + 1;
    }
    for (char c : language) naming.language += ascii_lower(c);
    naming.language += '-';
    for (char c : region) naming.language += ascii_upper(c);
    return naming;
}

std::string link_display_name(std::string_view link, bool voice) {
    // Cut before the slashes are looked at, because a query may contain slashes of its own.
    if (const auto cut = link.find_first_of("?#"); cut != std::string_view::npos) link = link.substr(0, cut);
    while (link.ends_with('/')) link.remove_suffix(1);
    if (const auto slash = link.find_last_of("/\\"); slash != std::string_view::npos)
        link = link.substr(slash + 1);
    // Decoded only after the segment is cut out, so an encoded "%2F" does not act as a separator.
    std::string name = utf8_lossy(web::percent_decode(link));
    // One ending at most is removed, and case counts: "a.onnx.bin" becomes "a.onnx".
    for (std::string_view ending : {".tar.bz2", ".bin", ".gguf", ".onnx"}) {
        if (name.ends_with(ending)) {
            name.resize(name.size() - ending.size());
            break;
        }
    }
    if (voice) {
        if (auto naming = piper_voice_naming(name)) return naming->display_name;
    }
    for (char& c : name) {
        if (c == '_') c = ' ';
    }
    std::string trimmed = first_chars(trim_white(name), 80);
    return trimmed.empty() ? std::string("Whisper") : trimmed;
}

}  // namespace brelin::speech
