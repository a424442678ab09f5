/*
 * Checks the UTC day text at both ends of a day, on a leap day and before 1970.
 */
#include "core/publishing/today.hpp"

#include <gtest/gtest.h>

namespace brelin {
namespace {

using namespace std::chrono;

TEST(TodayUtcDate, WritesTheUtcDay) {
    const std::vector<std::pair<sys_seconds, std::string>> cases = {
        {sys_days{2026y / March / 5} + 0h, "2026-03-05"},
        {sys_days{2026y / March / 5} + 23h + 59min, "2026-03-05"},
        {sys_days{2024y / February / 29} + 12h, "2024-02-29"},
        {sys_days{2025y / December / 31} + 23h + 59min, "2025-12-31"},
        {sys_days{1969y / July / 20} + 20h, "1970-01-01"},
        {sys_days{1970y / January / 1} - 1s, "1970-01-01"},
    };
    for (const auto& [at, text] : cases) EXPECT_EQ(utc_date(at), text);
    // The current day varies, so only its length is checked: 4 + 1 + 2 + 1 + 2 characters.
    EXPECT_EQ(today_utc_date().size(), 10u);
}

}  // namespace
}  // namespace brelin
