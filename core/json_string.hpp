#pragma once
// JSON strings written straight to text, for records too frequent to build as a tree first.

#include <string>
#include <string_view>

namespace brelin {

// Appends `text` as a JSON string, byte for byte as to_json_text writes it (text that is not UTF-8 has its
// bad bytes replaced, as there).
void append_json_string(std::string_view text, std::string& out);

}  // namespace brelin
