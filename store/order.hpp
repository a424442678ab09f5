#pragma once
// The two orders the program sorts lists by: stored files by a chosen key, apps in the library list.
// Both are total orders meant for a stable sort.

#include <compare>
#include <string_view>

#include "store/files.hpp"
#include "store/records.hpp"

namespace brelin {

// Keys "type", "size", "folder", "modified"; anything else sorts by name. Ties go by the lower-cased name
// ascending (whatever `descending` says), then by id.
std::weak_ordering vfile_order(const VFile& a, const VFile& b, std::string_view key, bool descending);

// Made apps before downloaded ones; then by key ("newest", "used", "name", anything else: last used);
// ties by id, the larger first.
std::weak_ordering app_order(const AppSummary& a, const AppSummary& b, std::string_view key);

// Titles compared by the lower-case mapping of each character on its own, code point by code point.
std::weak_ordering lowercase_char_cmp(std::string_view a, std::string_view b);

}  // namespace brelin
