#pragma once
// The day every dated file and text of the program carries ("saved" of app files, exports, saved layouts).

#include <chrono>
#include <string>

namespace brelin {

// The UTC day of `at` as "YYYY-MM-DD" (the year with at least four digits); a time before 1970 gives
// "1970-01-01". No time zone of the computer applies.
std::string utc_date(std::chrono::system_clock::time_point at);

// utc_date of now. Never fails.
std::string today_utc_date();

}  // namespace brelin
