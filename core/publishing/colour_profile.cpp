#include "core/publishing/colour_profile.hpp"

#include <array>
#include <cstdint>
#include <vector>

namespace brelin::publish {
namespace {

constexpr std::size_t kHeader = 128;
constexpr std::uint32_t kMaxTags = 100;

std::uint32_t be32(std::string_view b, std::size_t i) {
    return (std::uint32_t{static_cast<std::uint8_t>(b[i])} << 24) |
           (std::uint32_t{static_cast<std::uint8_t>(b[i + 1])} << 16) |
           (std::uint32_t{static_cast<std::uint8_t>(b[i + 2])} << 8) | static_cast<std::uint8_t>(b[i + 3]);
}
std::uint32_t be16(std::string_view b, std::size_t i) {
    return (std::uint32_t{static_cast<std::uint8_t>(b[i])} << 8) | static_cast<std::uint8_t>(b[i + 1]);
}
void put_be32(std::string& out, std::uint32_t v) {
    out += static_cast<char>(v >> 24);
    out += static_cast<char>(v >> 16);
    out += static_cast<char>(v >> 8);
    out += static_cast<char>(v);
}

// The data of one tag, cut to the length its own type gives and with its reserved bytes zeroed; none when the
// tag is missing, out of bounds or of a type that describes no colour here.
std::optional<std::string> colour_tag(std::string_view profile, std::string_view signature) {
    const std::uint32_t count = be32(profile, kHeader);
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::size_t entry = kHeader + 4 + 12 * std::size_t{i};
        if (profile.substr(entry, 4) != signature) continue;
        const std::uint64_t offset = be32(profile, entry + 4);
        const std::uint64_t size = be32(profile, entry + 8);
        if (offset < kHeader || offset + size > profile.size() || size < 12) return std::nullopt;
        const std::string_view data = profile.substr(offset, size);
        const std::string_view type = data.substr(0, 4);
        std::size_t length = 0;
        if (type == "XYZ ") {
            length = 20;
        } else if (type == "sf32") {
            length = 44;  // a 3 × 3 matrix of fixed-point numbers
        } else if (type == "curv") {
            length = 12 + 2 * std::size_t{be32(data, 8)};
        } else if (type == "para") {
            static constexpr std::array<std::size_t, 5> kParameters = {1, 3, 4, 5, 7};
            const std::uint32_t function = be16(data, 8);
            if (function >= kParameters.size()) return std::nullopt;
            length = 12 + 4 * kParameters[function];
        } else {
            return std::nullopt;
        }
        if (length > data.size()) return std::nullopt;
        std::string out(data.substr(0, length));
        for (std::size_t r = 4; r < 8; ++r) out[r] = '\0';
        if (type == "para") out[10] = out[11] = '\0';
        return out;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> standard_colour_profile(std::string_view profile) {
    if (profile.size() < kHeader + 4) return std::nullopt;
    const std::uint32_t declared = be32(profile, 0);
    if (declared < kHeader + 4 || declared > profile.size()) return std::nullopt;
    profile = profile.substr(0, declared);
    if (profile.substr(36, 4) != "acsp" || profile.substr(20, 4) != "XYZ ") return std::nullopt;
    const std::uint8_t major = static_cast<std::uint8_t>(profile[8]);
    if (major != 2 && major != 4) return std::nullopt;
    const std::uint32_t count = be32(profile, kHeader);
    if (count > kMaxTags || kHeader + 4 + 12 * std::size_t{count} > profile.size()) return std::nullopt;

    const std::string_view space = profile.substr(16, 4);
    std::vector<std::string_view> required;
    if (space == "RGB ") {
        required = {"rXYZ", "gXYZ", "bXYZ", "rTRC", "gTRC", "bTRC", "wtpt"};
    } else if (space == "GRAY") {
        required = {"kTRC", "wtpt"};
    } else {
        return std::nullopt;
    }
    std::vector<std::pair<std::string_view, std::string>> tags;
    for (std::string_view signature : required) {
        auto data = colour_tag(profile, signature);
        if (!data) return std::nullopt;
        tags.emplace_back(signature, std::move(*data));
    }
    for (std::string_view signature : {std::string_view("chad"), std::string_view("bkpt")})
        if (auto data = colour_tag(profile, signature)) tags.emplace_back(signature, std::move(*data));

    std::string out;
    put_be32(out, 0);  // the size, written at the end
    put_be32(out, 0);  // no preferred colour engine
    out += profile.substr(8, 2);
    out.append(2, '\0');
    out += "mntr";
    out += space;
    out += "XYZ ";
    out.append(12, '\0');  // no date
    out += "acsp";
    out.append(4 + 4 + 4 + 4 + 8, '\0');  // platform, flags, maker, model, attributes
    const std::uint32_t intent = be32(profile, 64);
    put_be32(out, intent <= 3 ? intent : 0);
    for (std::uint32_t v : {0x0000F6D6u, 0x00010000u, 0x0000D32Du}) put_be32(out, v);  // D50
    out.append(4 + 16 + 28, '\0');  // no creator, no profile id, reserved
    put_be32(out, static_cast<std::uint32_t>(tags.size()));
    std::size_t offset = out.size() + 12 * tags.size();
    std::string data;
    for (const auto& [signature, bytes] : tags) {
        out += signature;
        put_be32(out, static_cast<std::uint32_t>(offset + data.size()));
        put_be32(out, static_cast<std::uint32_t>(bytes.size()));
        data += bytes;
        while (data.size() % 4) data += '\0';
    }
    out += data;
    const auto size = static_cast<std::uint32_t>(out.size());
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(size >> (24 - 8 * i));
    return out;
}

}  // namespace brelin::publish
