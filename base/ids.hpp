#pragma once
// Identifiers made by the program.

#include <string>

namespace brelin {

// A random (version 4) UUID in its lower-case 36-character form.
std::string new_uuid();

// "moxalt-" followed by a random UUID: ids of tasks, approvals, pages and temporary files.
std::string new_moxalt_id();

// A random secret of `bytes` bytes as lower-case hexadecimal (session tokens, launch keys).
std::string random_hex(std::size_t bytes);

}  // namespace brelin
