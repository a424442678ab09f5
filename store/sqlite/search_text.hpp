#pragma once
// Texts as the library's search reads them: lower-cased with the full Unicode rules, a bad UTF-8 sequence
// read as U+FFFD, and (as LIKE reads them) the noncharacters U+FFFE and U+FFFF read as U+FFFD.

#include <optional>
#include <string>
#include <string_view>

namespace brelin {

// The full lower case of a text; a text that is not valid UTF-8 is lowered as its lossy copy. None only
// when ICU cannot lower even that.
std::optional<std::string> search_lower(std::string_view bytes);

// Reads U+FFFE and U+FFFF as U+FFFD, in place.
void as_like_reads(std::string& text);

}  // namespace brelin
