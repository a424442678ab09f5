#pragma once
// The pictures of apps as the library keeps them: data URLs of a bounded size.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace brelin {

// The largest picture kept for an app, in bytes of its data URL.
inline constexpr std::size_t kMaxThumbBytes = 300'000;

// Whether a picture text is a data URL of a picture the library keeps: it begins with "data:image/" and is at
// least 11 and at most kMaxThumbBytes bytes long.
bool is_thumb_data_url(std::string_view picture);

// The picture when is_thumb_data_url keeps it; otherwise none.
std::optional<std::string> thumb_data_url(std::optional<std::string> picture);

}  // namespace brelin
