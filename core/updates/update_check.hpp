#pragma once
// Whether a server's health answer announces a newer version of the program than the running one. Pure:
// thread-safe.

#include <optional>
#include <string>
#include <string_view>

#include "core/api/server_records.hpp"

namespace brelin::updates {

struct UpdateNotice {
    std::string current;
    std::string latest;  // trimmed, leading "v" and "V" removed
    std::string url;     // trimmed; always "https://…"
    std::string notes;   // trimmed
    bool required = false;
    bool operator==(const UpdateNotice&) const = default;
};

// The `desktop` release, else the older `release`, when its version reads as newer than `running` and its
// download page is an "https://" address; `required` when `running` is below the release's readable
// minimum. None otherwise.
std::optional<UpdateNotice> update_notice(const api::Health& health, std::string_view running);

}  // namespace brelin::updates
