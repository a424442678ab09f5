#pragma once
// The nesting bound on TOML documents from outside: the TOML reader recurses per level and would run out of
// stack on a text nested tens of thousands deep. Thread-safe.

#include <string_view>

namespace brelin {

// Whether a text nests deeper than `limit`, found before the TOML reader sees it. The depth of a value is the
// parts of its table header and of its dotted key, plus each array and inline table around it: [a.b] with
// c.d = [1] is 5 deep. Strings and comments are skipped; a text that does not scan cleanly is left for the
// reader to refuse.
bool toml_nests_deeper(std::string_view text, int limit);

}  // namespace brelin
