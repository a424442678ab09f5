/*
 * Asks ICU for the character's properties, then its category; U+2800 is an ordinary symbol to
 * both, so it is compared directly.
 */
#include "base/blank.hpp"

#include <unicode/uchar.h>

namespace brelin {

bool is_blank_looking(char32_t c) {
    const auto cp = static_cast<UChar32>(c);
    if (u_isUWhiteSpace(cp) || u_hasBinaryProperty(cp, UCHAR_DEFAULT_IGNORABLE_CODE_POINT)) return true;
    const auto category = u_charType(cp);
    return category == U_CONTROL_CHAR || category == U_FORMAT_CHAR || c == U'\u2800';
}

}  // namespace brelin
