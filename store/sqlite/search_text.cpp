#include "store/sqlite/search_text.hpp"

#include <algorithm>
#include <unordered_map>

#include "base/unicode.hpp"

namespace brelin {
namespace {

struct PieceHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
};

void append_ascii_lower(std::string& out, std::string_view ascii) {
    const std::size_t from = out.size();
    out += ascii;
    for (std::size_t i = from; i < out.size(); ++i) {
        if (out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] - 'A' + 'a');
    }
}

// Full lower case, a piece between ASCII spaces at a time: a space is neither cased nor case-ignorable, so no
// case rule looks across it. Runs of plain ASCII (most words, even in a request chain) are lowered in
// place; a piece with other characters goes through ICU once and is remembered, since requests repeat
// such pieces (the arrows that join a chain above all).
std::optional<std::string> lower_by_pieces(std::string_view text) {
    constexpr std::size_t kRememberedPieces = 4096;
    thread_local std::unordered_map<std::string, std::string, PieceHash, std::equal_to<>> lowered_pieces;
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;  // always the start of a piece or a space
    while (at < text.size()) {
        const auto wide = std::find_if(text.begin() + static_cast<std::ptrdiff_t>(at), text.end(),
                                       [](char ch) { return static_cast<unsigned char>(ch) >= 0x80; });
        if (wide == text.end()) {
            append_ascii_lower(out, text.substr(at));
            break;
        }
        const auto first_wide = static_cast<std::size_t>(wide - text.begin());
        const std::size_t space_before = text.rfind(' ', first_wide);
        const std::size_t start =
            space_before == std::string_view::npos || space_before < at ? at : space_before + 1;
        const std::size_t end = std::min(text.find(' ', first_wide), text.size());
        append_ascii_lower(out, text.substr(at, start - at));
        const std::string_view piece = text.substr(start, end - start);
        if (auto known = lowered_pieces.find(piece); known != lowered_pieces.end()) {
            out += known->second;
        } else {
            auto lowered = unicode_lower(piece);
            if (!lowered) return std::nullopt;
            out += *lowered;
            if (lowered_pieces.size() >= kRememberedPieces) lowered_pieces.clear();
            lowered_pieces.emplace(piece, std::move(*lowered));
        }
        at = end;
    }
    return out;
}

}  // namespace

std::optional<std::string> search_lower(std::string_view bytes) {
    if (auto lowered = lower_by_pieces(bytes)) return lowered;
    return lower_by_pieces(utf8_lossy(bytes));
}

void as_like_reads(std::string& text) {
    for (std::size_t at = text.find("\xEF\xBF"); at != std::string::npos && at + 2 < text.size();
         at = text.find("\xEF\xBF", at + 3)) {
        if (text[at + 2] == '\xBE' || text[at + 2] == '\xBF') text[at + 2] = '\xBD';
    }
}

}  // namespace brelin
