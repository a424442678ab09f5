#pragma once
// `PublicApp`: one app of a server's public gallery as the server describes it, and its reader (by the rules
// of record_reader.hpp). An app is known on the server by the pair (owner, id).
//
// Pure functions; thread-safe.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "core/json.hpp"

namespace brelin::api {

struct PublicApp {
    std::string owner;       // the owner's account id
    std::string owner_name;  // the name shown for the owner
    bool mine = false;       // the app belongs to the signed-in person
    std::int64_t id = 0;     // the app's id in its owner's library
    std::string title;
    std::string prompt;
    std::int64_t updated = 0;
    std::int64_t created_at = 0;
    double rating = 0;  // the average of the stars
    std::int64_t ratings = 0;
    std::optional<std::string> thumb_rev;
    std::optional<std::string> thumb;  // a data URL, when the answer carries it
    std::optional<std::string> category;
    std::optional<std::string> design_system;
    std::optional<std::string> description;

    bool operator==(const PublicApp&) const = default;
};

std::expected<PublicApp, std::string> public_app_from_json(const Json& value);

}  // namespace brelin::api
