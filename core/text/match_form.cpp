#include "core/text/match_form.hpp"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <iterator>
#include <unordered_map>

#include "base/unicode.hpp"

namespace brelin {
namespace {

constexpr char32_t kApostrophes[] = {U'\'',  U'`',   0x00B4, 0x02B9, 0x02BC,
                                     0x2018, 0x2019, 0x201B, 0x2032, 0xFF07};

bool apostrophe(char32_t c) {
    return std::find(std::begin(kApostrophes), std::end(kApostrophes), c) != std::end(kApostrophes);
}

bool dash(char32_t c) {
    return c == U'-' || (c >= 0x2010 && c <= 0x2015) || c == 0x2212 || c == 0xFE58 || c == 0xFE63 ||
           c == 0xFF0D;
}

// Marks that only accent a letter (Latin, Greek and Cyrillic accents, Hebrew and Arabic points): dropped.
bool accent(char32_t c) {
    const bool block = (c >= 0x0300 && c <= 0x036F) || (c >= 0x0483 && c <= 0x0489) ||
                       (c >= 0x0591 && c <= 0x05C7) || (c >= 0x064B && c <= 0x065F) || c == 0x0670 ||
                       (c >= 0x1AB0 && c <= 0x1AFF) || (c >= 0x1DC0 && c <= 0x1DFF) ||
                       (c >= 0x20D0 && c <= 0x20FF) || (c >= 0xFE20 && c <= 0xFE2F);
    return block && u_charType(static_cast<UChar32>(c)) == U_NON_SPACING_MARK;
}

// The form of one code point outside ASCII that is neither an apostrophe, white space nor a dash: NFKC with
// case folding (which also drops the characters that show nothing), decomposed, without accents, ı as i.
std::string letter_form(char32_t c) {
    thread_local std::unordered_map<char32_t, std::string> known;
    if (auto found = known.find(c); found != known.end()) return found->second;
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* fold = icu::Normalizer2::getNFKCCasefoldInstance(status);
    const icu::Normalizer2* decompose = icu::Normalizer2::getNFDInstance(status);
    std::string out;
    if (U_FAILURE(status)) {
        utf8_append(out, c);
    } else {
        const icu::UnicodeString folded =
            fold->normalize(icu::UnicodeString(static_cast<UChar32>(c)), status);
        const icu::UnicodeString parts = decompose->normalize(folded, status);
        if (U_FAILURE(status)) {
            utf8_append(out, c);
        } else {
            for (std::int32_t i = 0; i < parts.length();) {
                const UChar32 part = parts.char32At(i);
                i += U16_LENGTH(part);
                if (accent(static_cast<char32_t>(part))) continue;
                utf8_append(out, part == 0x0131 ? U'i' : static_cast<char32_t>(part));
            }
        }
    }
    // Only characters that text really holds are kept; a hostile text of many distinct ones stays bounded.
    if (known.size() < 65'536) known.emplace(c, out);
    return out;
}

bool ascii_digit(char c) {
    return c >= '0' && c <= '9';
}

// Builds the form, holding back a run of separators until what follows shows whether it stands between two
// digits (dropped) or not (white space as one space, dashes as "-", dots and slashes as they are).
class FormWriter {
  public:
    FormWriter(std::string& out, std::vector<std::uint32_t>* origin) : out_(out), origin_(origin) {}

    // A separator at `at`: ' ' for white space, '-' for dashes, else '.' or '/'.
    void separator(char kind, std::size_t at) { run_.push_back({kind, static_cast<std::uint32_t>(at)}); }

    void text(std::string_view form, std::size_t at) {
        if (form.empty()) return;
        if (!run_.empty()) {
            if (!(last_digit_ && ascii_digit(form.front()))) flush_run();
            run_.clear();
        }
        put(form, static_cast<std::uint32_t>(at));
        last_digit_ = ascii_digit(form.back());
    }

    void finish(std::size_t size) {
        flush_run();
        run_.clear();
        if (origin_) origin_->push_back(static_cast<std::uint32_t>(size));
    }

  private:
    struct Held {
        char kind;
        std::uint32_t at;
    };

    void put(std::string_view form, std::uint32_t at) {
        out_.append(form);
        if (origin_) {
            origin_->push_back(at);
            origin_->resize(origin_->size() + form.size() - 1, kNoOrigin);
        }
    }

    void flush_run() {
        for (const Held& held : run_) {
            if (held.kind == ' ' && !out_.empty() && out_.back() == ' ') continue;
            put(std::string_view(&held.kind, 1), held.at);
        }
        if (!run_.empty()) last_digit_ = false;
    }

    std::string& out_;
    std::vector<std::uint32_t>* origin_;
    std::vector<Held> run_;
    bool last_digit_ = false;
};

}  // namespace

std::string match_form(std::string_view text, std::vector<std::uint32_t>* origin) {
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    if (origin) {
        origin->clear();
        origin->reserve(text.size() + 1);
    }
    FormWriter writer(out, origin);
    const auto length = static_cast<std::int32_t>(text.size());
    for (std::int32_t i = 0; i < length;) {
        const auto start = static_cast<std::size_t>(i);
        const auto byte = static_cast<unsigned char>(text[start]);
        if (byte < 0x80) {
            ++i;
            if (byte == ' ' || (byte >= '\t' && byte <= '\r')) {
                writer.separator(' ', start);
            } else if (byte == '-') {
                writer.separator('-', start);
            } else if (byte == '.' || byte == '/') {
                writer.separator(static_cast<char>(byte), start);
            } else if (byte == '\'' || byte == '`') {
                writer.text("'", start);
            } else {
                const char lower = byte >= 'A' && byte <= 'Z' ? static_cast<char>(byte + ('a' - 'A'))
                                                              : static_cast<char>(byte);
                writer.text(std::string_view(&lower, 1), start);
            }
            continue;
        }
        UChar32 c = 0;
        U8_NEXT(text.data(), i, length, c);
        if (c < 0) {
            writer.text(text.substr(start, static_cast<std::size_t>(i) - start), start);
        } else if (apostrophe(static_cast<char32_t>(c))) {
            writer.text("'", start);
        } else if (is_white_space(static_cast<char32_t>(c))) {
            writer.separator(' ', start);
        } else if (dash(static_cast<char32_t>(c))) {
            writer.separator('-', start);
        } else if (c == 0xFF0E || c == 0xFF0F) {
            writer.separator(c == 0xFF0E ? '.' : '/', start);
        } else {
            writer.text(letter_form(static_cast<char32_t>(c)), start);
        }
    }
    writer.finish(text.size());
    return out;
}

}  // namespace brelin
