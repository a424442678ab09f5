/*
 * Reads a streaming JSON object by hand, keeping what arrived before the cut. read_preview_input
 * walks the key and value pairs with one index, `at`, which the helpers move forward, and returns
 * what it has gathered at the first place where the text stops or does not fit. String values go
 * through openui_stream_text, others are scanned up to the next comma or brace.
 */
#include "core/agent/preview_input.hpp"

#include "base/unicode.hpp"
#include "core/openui/openui_page.hpp"

namespace brelin::agent {
namespace {

// The length of the UTF-8 sequence that starts with `lead` (1 for a stray byte).
std::size_t sequence_length(unsigned char lead) {
    if (lead >= 0xF0) return 4;
    if (lead >= 0xE0) return 3;
    if (lead >= 0xC0) return 2;
    return 1;
}

// Skips Unicode white space and commas.
void skip_separators(std::string_view text, std::size_t& at) {
    while (at < text.size()) {
        const auto lead = static_cast<unsigned char>(text[at]);
        if (lead == ',') {
            ++at;
            continue;
        }
        const std::size_t length = sequence_length(lead);
        const std::u32string decoded = utf8_decode(text.substr(at, length));
        // Exactly one white character must come out; otherwise `at` stays on the first byte of
        // what follows.
        if (decoded.size() != 1 || !is_white_space(decoded[0])) return;
        at += length;
    }
}

// Reads a JSON string after its opening quote. False when it stopped before its closing quote.
bool read_string(std::string_view text, std::size_t& at, std::string& out) {
    StreamText read = openui_stream_text(text.substr(at));
    // `used` has to count the closing quote too, or the next skip_separators would stop on it and
    // take it for the start of a key.
    at += read.used;
    out = std::move(read.text);
    return read.complete;
}

}  // namespace

PreviewInput read_preview_input(std::string_view text) {
    PreviewInput read;
    std::size_t at = text.find('{');
    if (at == std::string_view::npos) return read;
    ++at;
    while (true) {
        skip_separators(text, at);
        if (at >= text.size() || text[at] != '"') return read;
        ++at;
        std::string key;
        if (!read_string(text, at, key)) return read;
        const std::size_t colon = text.find(':', at);
        if (colon == std::string_view::npos) return read;
        at = colon + 1;
        skip_separators(text, at);
        if (at >= text.size()) return read;
        if (text[at] == '"') {
            ++at;
            std::string value;
            const bool finished = read_string(text, at, value);
            // Kept before `finished` is checked, so half-arrived code already reaches the preview.
            // A repeated key overwrites the earlier value.
            if (key == "code") read.code = std::move(value);
            else if (key == "title") read.title = std::move(value);
            if (!finished) return read;
            continue;
        }
        const std::size_t end = text.find_first_of(",}", at);
        const std::string_view value =
            trim_white(text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
        // A quoted "true" took the string branch above, and a cut "tru" does not compare equal, so
        // both leave patch false.
        if (key == "patch") read.patch = value == "true";
        if (end == std::string_view::npos) return read;
        // `at` stays on the comma, which skip_separators passes over in the next round.
        at = end;
        if (text[at] == '}') return read;
    }
}

}  // namespace brelin::agent
