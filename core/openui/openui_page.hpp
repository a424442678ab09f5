#pragma once
// The app page of an OpenUI program: a small HTML shell that carries the program in a script element, which
// the widget scheme serves with the OpenUI renderer. The page is stored, versioned and exported like any
// other app page. Also the streaming page shown while the model still writes a program, and the reader of a
// program's JSON string that may stop anywhere. Pure functions; thread-safe.

#include <cstddef>
#include <string>
#include <string_view>

namespace brelin {

// The 43-character opening tag of the element that carries the program.
inline constexpr std::string_view kOpenUiSourceTag = R"(<script type="text/openui" id="openui-src">)";

// The page that shows `program` under `title`: the title with "&", "<" and ">" escaped, the program trimmed
// of white space with every "</script" (in any letter case) written as "<\/script", so no program can end
// its element early.
std::string openui_page(std::string_view title, std::string_view program);

// The page of `title` with an empty program, marked by <meta name="openui-stream"> as a streaming preview;
// the host page posts it the program as it arrives.
std::string openui_stream_page(std::string_view title);

// `text` with every occurrence of `pattern` (ASCII letters matched in any case) replaced by `replacement`
// as it stands. ("</script", "<\/script") escapes a program for its page; the reverse pair takes it back out.
std::string openui_source_text(std::string_view text, std::string_view pattern, std::string_view replacement);

// A JSON string read from the characters after its opening quote, which may still be arriving.
struct StreamText {
    std::string text;       // what is decoded so far
    bool complete = false;  // the closing quote was reached
    std::size_t used = 0;   // characters read, the closing quote included
};

// Decodes the escapes "\b", "\f", "\n", "\r", "\t" and "\uXXXX" (a surrogate pair gives one character, a lone
// low surrogate is dropped; any other escaped character stands for itself). Stops complete at an unescaped
// quote; incomplete at the end of the text, at a cut-off escape, at "\u" without four hexadecimal digits and
// at a high surrogate without its partner.
StreamText openui_stream_text(std::string_view after_quote);

}  // namespace brelin
