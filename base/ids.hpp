#pragma once
// Identifiers made by the program.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brelin {

// A random (version 4) UUID in its lower-case 36-character form.
std::string new_uuid();

// "moxalt-" followed by a random UUID: ids of tasks, approvals, pages and temporary files.
std::string new_moxalt_id();

// A decimal whole number with one optional sign ("+" or "-") that fits 64 bits, and nothing else (an id kept
// in a text: a library key, a key of the publish dialog, a gallery origin); none for anything else.
std::optional<std::int64_t> read_decimal_id(std::string_view text);

// A random secret of `bytes` bytes as lower-case hexadecimal (session tokens, launch keys).
std::string random_hex(std::size_t bytes);

}  // namespace brelin
