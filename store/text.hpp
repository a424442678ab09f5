#pragma once
// Text rules of the library: LIKE escaping of search words and the titles of apps.

#include <string>
#include <string_view>

namespace brelin {

// The joint of a request chain: a space, U+2192, a space.
inline constexpr std::string_view kChainJoint = " \u2192 ";

// "\" "%" and "_" each get a backslash before them; use the result with " ESCAPE '\'".
std::string escape_like(std::string_view text);

// A query of the apps' full-text table that every app containing each word of `search` (split at white
// space) as a token or the start of a token answers: each word a quoted phrase whose last token is a prefix,
// the phrases joined by AND. Words without a token character (letters, digits, private use) are left out;
// empty when no word is left.
std::string full_text_query(std::string_view search);

// The first request of a chain: the text before the first " → " (all of it when there is none).
std::string_view first_request(std::string_view chain);

// One line of title text: before any "<", its first line, words joined by single spaces, white space and
// quotation marks trimmed from the ends, at most 80 characters (then "…" is added).
std::string clean_title(std::string_view text);

// The title to show for an app: the given title, else the page's <title> element, else the fallback's
// first request, each cleaned. May be empty.
std::string app_title(std::string_view title, std::string_view html, std::string_view fallback);

}  // namespace brelin
