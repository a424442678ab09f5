#pragma once
// The block in which an app's page declares the collections of records it shares, and who may add and see
// them: found in the page, read, checked and completed with the defaults. Every user of shared data reads it
// through `parse`; nothing else looks at the block.

#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "core/json.hpp"

namespace brelin::shared {

inline constexpr std::size_t kMaxCollections = 10;
inline constexpr std::uint32_t kMaxPerVisitor = 100;
inline constexpr std::uint32_t kMaxRecords = 2000;

// None when the page (an app file's header set aside) has no `brelin-shared` script; else
// {"collections": {name: {"write", "read", "perVisitor", "max"}}} with every value filled in, names in byte
// order, or {"error": text} for a block that cannot be read or breaks a rule. Never fails otherwise.
std::optional<OrderedJson> parse(std::string_view page);

}  // namespace brelin::shared
