/*
 * Turns a time point into UTC day text, raising earlier days to the epoch.
 */
#include "core/publishing/today.hpp"

#include <fmt/format.h>

namespace brelin {

std::string utc_date(std::chrono::system_clock::time_point at) {
    using namespace std::chrono;
    // Flooring puts one second before 1970 on day -1, which the next line catches.
    auto day = floor<days>(at);
    if (day.time_since_epoch().count() < 0) day = sys_days{};
    const year_month_day date{day};
    return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
}

std::string today_utc_date() {
    return utc_date(std::chrono::system_clock::now());
}

}  // namespace brelin
