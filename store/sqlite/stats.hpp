#pragma once
// The usage report over the owner's agent turns (`Store::stats`): how requests ended, how long builds took,
// what the library saved, where the tokens went, per model and per system prompt, which tools the model asked
// for, activity by day and hour, the slowest builds and the latest turns. Computed on demand under the
// connection lock; nothing of it is stored.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/error.hpp"

namespace brelin {

class SqliteStore;

// The report as a JSON object whose keys are all in ascending byte order. Per-turn figures cover the newest
// 5000 turns; activity and library counts cover all of the owner's rows. Fails with the first failing
// statement's or column's error.
StoreResult<nlohmann::json> turn_stats(const SqliteStore& store);

// Runs of white space made one space, the ends trimmed, cut to 80 characters plus "…"; null for none.
nlohmann::json short_text(const std::optional<std::string>& text);

// The value at (p × (n − 1) + 50) div 100 of the sorted values: rounded half up, so the median of two values
// is the larger one. 0 for no values.
std::int64_t percentile(std::vector<std::int64_t> values, unsigned p);

// The texts of a JSON array of texts; anything else (NULL, bad JSON, other element types) gives none.
std::vector<std::string> json_text_list(const std::optional<std::string>& text);

}  // namespace brelin
