/*
 * Turns a JSON record into one of the three Screen alternatives, chosen by its "kind" string. The
 * checks run from the outside in, first the object, then the tag, then the fields of that kind,
 * and the first failure becomes the returned text.
 */
#include "core/screen_record.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/try.hpp"
#include "core/json.hpp"

namespace brelin {

std::expected<Screen, std::string> screen_from_json(const nlohmann::json& value) {
    if (!value.is_object()) return std::unexpected(invalid_type(value, "internally tagged enum Screen"));
    auto kind = value.find("kind");
    if (kind == value.end()) return std::unexpected(missing_field("kind"));
    if (!kind->is_string()) return std::unexpected(invalid_type(*kind, "variant identifier"));
    // A reference into the record, so the tag is compared in place and is valid only as long as
    // value is.
    const auto& name = kind->get_ref<const std::string&>();
    if (name == "widget") {
        auto id = TRY(get_string(value, "id"));
        auto title = TRY(get_string(value, "title"));
        return ScreenWidget{std::move(id), std::move(title)};
    }
    if (name == "text") {
        auto text = TRY(get_string(value, "text"));
        return ScreenText{std::move(text)};
    }
    if (name == "url") {
        auto url = TRY(get_string(value, "url"));
        return ScreenUrl{std::move(url)};
    }
    return std::unexpected(
        fmt::format("unknown variant `{}`, expected one of `widget`, `text`, `url`", name));
}

}  // namespace brelin
