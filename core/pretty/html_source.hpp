#pragma once
// Lays out an app's page source for reading: one tag per line where that helps, nested content indented by
// two spaces per level, short inline runs kept on one line, "pre" and "textarea" untouched, style sheets rule
// by rule and scripts by the script layout. A reading aid, not a validator: it never fails, never reorders,
// keeps every tag's text as written and only changes white space between nodes and inside text. Linear in the
// page's length with bounded nesting (at most 200 open elements, 199 nested style blocks), and so is the
// output: indentation, the scripts' and style sheets' included, shares one `IndentBudget`. A page of 4 GiB or
// more comes back unchanged. Thread-safe.

#include <string>
#include <string_view>

namespace brelin::pretty {

// A source that is empty or only white space comes back unchanged; otherwise the laid-out lines, each ended
// by a line feed.
std::string format_html_source(std::string_view source);

}  // namespace brelin::pretty
