#pragma once
// Records of moving libraries between files: what a merge of another library file added.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace brelin {

struct MergeSummary {
    std::int64_t apps = 0;
    std::int64_t versions = 0;
    std::int64_t prompts = 0;
    std::int64_t turns = 0;
    std::int64_t files = 0;
    std::int64_t connectors = 0;
    bool connectors_skipped = false;  // the file's connector settings were not taken
    // Connectors taken without their secret values (the file's vault has another key), in id order.
    std::vector<std::string> connectors_need_secrets;

    friend bool operator==(const MergeSummary&, const MergeSummary&) = default;
};

// {"apps", "versions", "prompts", "turns", "files", "connectors", "connectors_skipped",
// "connectors_need_secrets"} in that order.
nlohmann::ordered_json merge_summary_to_json(const MergeSummary& summary);

inline constexpr std::string_view kNotDatabaseText = "that is not a database file";
inline constexpr std::string_view kNotLibraryText = "that is not a Brelin database";
inline constexpr std::string_view kSharedReplaceText =
    "a library in a shared database cannot be replaced; merge into it instead";
inline constexpr std::string_view kReadTooLongText = "that file takes too long to read";
inline constexpr std::string_view kMergeTooMuchText = "that file is too much to merge at once";
inline constexpr std::string_view kOwnFileText = "that is the library's own file; choose another file";

}  // namespace brelin
