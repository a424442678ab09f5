#pragma once
// Which characters show nothing: what approval cards must not let hide the text that follows it.

namespace brelin {

// Whether the character shows as nothing, or as nothing but space: Unicode White_Space, the
// Default_Ignorable_Code_Point characters (zero-width ones, the Hangul fillers, variation selectors, tags),
// the other control and format characters, and the Braille pattern blank (U+2800), which fonts draw empty.
bool is_blank_looking(char32_t c);

}  // namespace brelin
