#include "core/llm/stubs.hpp"

#include <cstdint>
#include <nlohmann/json.hpp>

namespace brelin::llm {
namespace {

constexpr std::string_view kDataImage = "data:image/";
constexpr std::string_view kBase64Mark = ";base64,";
constexpr std::string_view kRefPrefix = "brelin-img-";
constexpr std::string_view kBlankGif =
    "data:image/gif;base64,R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7";
constexpr std::size_t kMinStubbed = 1000;

bool is_ascii_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool is_media_char(char c) {
    return is_ascii_alnum(c) || c == '+' || c == '-' || c == '.';
}
bool is_base64_char(char c) {
    return is_ascii_alnum(c) || c == '+' || c == '/' || c == '=';
}
bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::size_t run_end(std::string_view text, std::size_t pos, bool (*pred)(char)) {
    while (pos < text.size() && pred(text[pos])) ++pos;
    return pos;
}

std::uint64_t rotl(std::uint64_t x, int b) {
    return (x << b) | (x >> (64 - b));
}

struct SipState {
    std::uint64_t v0 = 0x736f6d6570736575ULL, v1 = 0x646f72616e646f6dULL, v2 = 0x6c7967656e657261ULL,
                  v3 = 0x7465646279746573ULL;  // keys are zero, so the constants stand as they are
    void round() {
        v0 += v1, v1 = rotl(v1, 13), v1 ^= v0, v0 = rotl(v0, 32);
        v2 += v3, v3 = rotl(v3, 16), v3 ^= v2;
        v0 += v3, v3 = rotl(v3, 21), v3 ^= v0;
        v2 += v1, v1 = rotl(v1, 17), v1 ^= v2, v2 = rotl(v2, 32);
    }
    void compress(std::uint64_t m) {
        v3 ^= m;
        round();  // SipHash-1-3: one compression round
        v0 ^= m;
    }
};

std::uint64_t siphash13_with_ff(std::string_view bytes) {
    SipState s;
    const std::size_t total = bytes.size() + 1;  // the text and its 0xFF terminator
    auto byte_at = [&](std::size_t i) -> std::uint64_t {
        return i < bytes.size() ? static_cast<unsigned char>(bytes[i]) : 0xFFu;
    };
    std::size_t i = 0;
    for (; i + 8 <= bytes.size(); i += 8) {
        std::uint64_t m = 0;
        for (int k = 7; k >= 0; --k)
            m = (m << 8) | static_cast<unsigned char>(bytes[i + static_cast<std::size_t>(k)]);
        s.compress(m);
    }
    std::uint64_t m = 0;
    std::size_t tail = total - i;  // 1..8 bytes left, the terminator among them
    if (tail == 8) {
        for (int k = 7; k >= 0; --k) m = (m << 8) | byte_at(i + static_cast<std::size_t>(k));
        s.compress(m);
        m = 0;
        tail = 0;
    } else {
        for (std::size_t k = tail; k-- > 0;) m = (m << 8) | byte_at(i + k);
    }
    m |= static_cast<std::uint64_t>(total & 0xFF) << 56;
    s.compress(m);
    s.v2 ^= 0xFF;
    s.round(), s.round(), s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

template <class Fn>
void for_each_string(nlohmann::json& value, Fn&& fn) {
    if (value.is_string()) {
        fn(value.get_ref<std::string&>());
    } else if (value.is_array() || value.is_object()) {
        for (auto& item : value) for_each_string(item, fn);
    }
}

}  // namespace

std::string image_ref_id(std::string_view base64) {
    static constexpr char kHex[] = "0123456789abcdef";
    const std::uint64_t h = siphash13_with_ff(base64);
    std::string id(12, '0');
    for (int i = 0; i < 12; ++i) id[static_cast<std::size_t>(i)] = kHex[(h >> (60 - 4 * i)) & 0xF];
    return id;
}

std::optional<std::string> stub_image_urls(std::string_view text, ImageRefs& refs) {
    if (text.find(kDataImage) == std::string_view::npos) return std::nullopt;
    std::string out;
    std::size_t copied = 0;
    std::size_t search = 0;
    bool stubbed = false;
    for (std::size_t at; (at = text.find(kDataImage, search)) != std::string_view::npos;) {
        const std::size_t media_start = at + kDataImage.size();
        const std::size_t media_end = run_end(text, media_start, is_media_char);
        search = media_end;
        if (media_end == media_start || text.substr(media_end, kBase64Mark.size()) != kBase64Mark) continue;
        const std::size_t data_start = media_end + kBase64Mark.size();
        const std::size_t data_end = run_end(text, data_start, is_base64_char);
        search = data_end;
        if (data_end - data_start < kMinStubbed) continue;
        if (!stubbed) out.reserve(text.size() / 2);
        std::string id = image_ref_id(text.substr(data_start, data_end - data_start));
        out.append(text, copied, data_start - copied);
        out.append(kRefPrefix);
        out.append(id);
        refs.try_emplace(std::move(id), text.substr(at, data_end - at));
        copied = data_end;
        stubbed = true;
    }
    if (!stubbed) return std::nullopt;
    out.append(text, copied);
    return out;
}

nlohmann::json stub_image_urls_in_value(const nlohmann::json& value, ImageRefs& refs) {
    nlohmann::json copy = value;
    for_each_string(copy, [&](std::string& s) {
        if (auto stubbed = stub_image_urls(s, refs)) s = std::move(*stubbed);
    });
    return copy;
}

std::optional<std::string> restore_image_refs(std::string_view text, const ImageRefs& refs) {
    if (text.find(kRefPrefix) == std::string_view::npos) return std::nullopt;
    std::string out;
    std::size_t copied = 0;  // also the end of the previous replacement
    std::size_t search = 0;
    bool replaced = false;
    for (std::size_t at; (at = text.find(kRefPrefix, search)) != std::string_view::npos;) {
        const std::size_t id_start = at + kRefPrefix.size();
        const std::size_t id_end = run_end(text, id_start, is_hex_digit);
        search = id_end;
        if (id_end == id_start) continue;
        const auto found = refs.find(std::string(text.substr(id_start, id_end - id_start)));
        const std::string_view replacement =
            found != refs.end() ? std::string_view(found->second) : kBlankGif;

        // A reference behind a data URL prefix replaces the whole prefix too, so the stored URL's own media
        // type wins over whatever the model wrote before it.
        std::size_t start = at;
        if (at >= copied + kBase64Mark.size() &&
            text.substr(at - kBase64Mark.size(), kBase64Mark.size()) == kBase64Mark) {
            const std::size_t mark = at - kBase64Mark.size();
            const std::string_view region = text.substr(copied, mark - copied);
            if (const auto p = region.rfind(kDataImage); p != std::string_view::npos) {
                const std::size_t media_start = copied + p + kDataImage.size();
                if (media_start < mark && run_end(text, media_start, is_media_char) == mark)
                    start = copied + p;
            }
        }
        if (!replaced) out.reserve(text.size() + replacement.size());
        out.append(text, copied, start - copied);
        out.append(replacement);
        copied = id_end;
        replaced = true;
    }
    if (!replaced) return std::nullopt;
    out.append(text, copied);
    return out;
}

void restore_image_refs_in_value(nlohmann::json& value, const ImageRefs& refs) {
    for_each_string(value, [&](std::string& s) {
        if (auto restored = restore_image_refs(s, refs)) s = std::move(*restored);
    });
}

}  // namespace brelin::llm
