#pragma once
// An optional value as JSON: the value, or null when absent. For the records' writers (include
// <nlohmann/json.hpp> first).

#include <optional>

namespace brelin {

template <typename J, typename T>
J optional_json(const std::optional<T>& value) {
    return value ? J(*value) : J(nullptr);
}

}  // namespace brelin
