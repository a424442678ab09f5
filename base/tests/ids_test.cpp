/*
 * Runs read_decimal_id over a table of texts: an optional sign and digits give a number, anything
 * else gives nullopt. Both ends of the 64-bit range are read exactly, and one past the maximum is
 * refused rather than wrapped or clamped.
 */
#include "base/ids.hpp"

#include <gtest/gtest.h>

namespace brelin {
namespace {

TEST(DecimalId, OneOptionalSignAndNothingElse) {
    const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
        {"42", 42},
        {"+7", 7},
        {"-7", -7},
        {"0", 0},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"+-7", std::nullopt},
        {"++7", std::nullopt},
        {"7a", std::nullopt},
        {" 7", std::nullopt},
        {"1.0", std::nullopt},
    };
    for (const auto& [text, id] : cases) EXPECT_EQ(read_decimal_id(text), id) << text;
}

}  // namespace
}  // namespace brelin
