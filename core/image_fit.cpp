#include "core/image_fit.hpp"

#include <sodium.h>

#include <algorithm>
#include <cmath>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/unicode.hpp"
#include "core/picture.hpp"

namespace brelin {

namespace {

constexpr int kStartSide = 1568;
constexpr int kQualities[] = {80, 65, 50, 35};

std::string lower_ascii(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

std::optional<std::string> from_base64(const nlohmann::json& body) {
    if (!body.is_string()) return std::nullopt;
    const std::string& text = body.get_ref<const std::string&>();
    std::string bytes(text.size() / 4 * 3 + 3, '\0');
    std::size_t length = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(),
                          text.size(), nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
        return std::nullopt;
    bytes.resize(length);
    return bytes;
}

std::string to_base64(const std::string& bytes) {
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);
    return out;
}

struct Fitted {
    std::string jpeg;
    int width = 0, height = 0;
};

// The JPEG that fits, or the reason it cannot.
std::expected<Fitted, std::string> fit(const std::string& bytes, std::uint64_t budget) {
    auto picture = decode_picture(bytes);
    if (!picture) return std::unexpected("not a picture it can read (" + picture.error() + ")");
    auto rgb = flatten_on_white(*picture);
    if (!rgb) return std::unexpected("not a picture it can read (" + rgb.error() + ")");
    const int width = rgb->width(), height = rgb->height();
    const int longer = std::max({width, height, 1});
    int side = std::min(longer, kStartSide);
    for (;;) {
        std::optional<Picture> scaled;
        if (side < longer) {
            auto resized = resize_picture(
                *rgb, std::max(1, static_cast<int>(static_cast<std::int64_t>(side) * width / longer)),
                std::max(1, static_cast<int>(static_cast<std::int64_t>(side) * height / longer)));
            if (!resized) return std::unexpected("could not write the JPEG (" + resized.error() + ")");
            scaled = std::move(*resized);
        }
        const Picture& at_side = scaled ? *scaled : *rgb;
        std::size_t smallest = 0;
        for (int quality : kQualities) {
            auto jpeg = encode_jpeg(at_side, quality);
            if (!jpeg) return std::unexpected("could not write the JPEG (" + jpeg.error() + ")");
            if (jpeg->size() <= budget) return Fitted{std::move(*jpeg), at_side.width(), at_side.height()};
            smallest = jpeg->size();
        }
        if (side < 17)
            return std::unexpected("it is still larger than " + std::to_string(budget) +
                                   " bytes at its smallest");
        const double factor =
            std::min(0.9, 0.95 * std::sqrt(static_cast<double>(budget) / static_cast<double>(smallest)));
        side = static_cast<int>(factor * side);
        if (side < 17) side = 16;
    }
}

}  // namespace

std::uint64_t web_picture_budget(std::int64_t web_image_kb) {
    return static_cast<std::uint64_t>(std::clamp<std::int64_t>(web_image_kb, 10, 150)) * 1024;
}

void fit_web_picture(nlohmann::json& result, std::uint64_t budget, bool keep_base64_body) {
    std::string type;
    if (result.is_object() && result.contains("headers") && result["headers"].is_object()) {
        const auto& headers = result["headers"];
        if (auto it = headers.find("content-type"); it != headers.end() && it->is_string())
            type = lower_ascii(it->get<std::string>());
    }
    const bool picture = type.starts_with("image/") && !type.starts_with("image/svg");
    const std::optional<std::string> bytes =
        result.contains("body") ? from_base64(result["body"]) : std::nullopt;
    if (!picture) {
        if (!keep_base64_body) result["body"] = utf8_lossy(bytes.value_or(std::string()));
        return;
    }
    result["encoding"] = "base64";
    const std::string data = bytes.value_or(std::string());
    if (data.size() <= budget) return;
    const std::uint64_t kb = budget / 1024;
    auto fitted = fit(data, budget);
    result["original_bytes"] = data.size();
    if (!fitted) {
        result["body"] = "";
        result["note"] = "Left out: " + fitted.error() + ", and web pictures are limited to " +
                         std::to_string(kb) + " KB (set in Settings).";
        return;
    }
    result["body"] = to_base64(fitted->jpeg);
    result["headers"]["content-type"] = "image/jpeg";
    result["headers"]["content-length"] = std::to_string(fitted->jpeg.size());
    result["bytes"] = fitted->jpeg.size();
    result["width"] = fitted->width;
    result["height"] = fitted->height;
    result["note"] = "Scaled down and re-encoded as a JPEG to fit the " + std::to_string(kb) +
                     " KB limit for web pictures (set in Settings).";
}

}  // namespace brelin
