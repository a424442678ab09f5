#pragma once
// Pictures in the answers of the model's web requests, made small enough to send to the model: a picture
// above the budget is laid on white and re-encoded as JPEG, its longest side starting at 1568 pixels, at
// qualities 80, 65, 50 and 35, then smaller sides, until it fits; what cannot fit is left out with a note.
//
// Blocking and CPU-bound: run it on the pool for blocking work. Thread-safe.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>

namespace brelin {

// The budget for a `web_image_kb` setting: kept between 10 and 150, times 1024 bytes.
std::uint64_t web_picture_budget(std::int64_t web_image_kb);

// Rewrites the result object of a web request (`headers`, `body` in Base64) in place. With
// `keep_base64_body`, a body that is no picture stays Base64; otherwise it becomes its text.
void fit_web_picture(nlohmann::json& result, std::uint64_t budget, bool keep_base64_body);

}  // namespace brelin
