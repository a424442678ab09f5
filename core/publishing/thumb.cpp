/*
 * Keeps or drops a picture by its prefix and byte length alone; the text after the prefix is not
 * examined, and the prefix must match in lower case.
 */
#include "core/publishing/thumb.hpp"

namespace brelin {

bool is_thumb_data_url(std::string_view picture) {
    constexpr std::string_view kPrefix = "data:image/";
    return picture.size() >= kPrefix.size() && picture.size() <= kMaxThumbBytes &&
           picture.starts_with(kPrefix);
}

std::optional<std::string> thumb_data_url(std::optional<std::string> picture) {
    if (!picture || !is_thumb_data_url(*picture)) return std::nullopt;
    return picture;
}

}  // namespace brelin
