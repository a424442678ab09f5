#pragma once
// Lays out a script (JavaScript, JSON, shader code and the like) for reading: one statement per line, two
// spaces of indentation per open bracket, single spaces around operators. It works on tokens only and never
// changes a token's text, so anything it cannot understand comes out as written. Linear in the script's
// length; never fails. Thread-safe.

#include <string>
#include <string_view>
#include <vector>

namespace brelin::pretty {

// The laid-out lines; each non-empty one starts with `prefix`, blank lines are empty.
std::vector<std::string> format_script(std::string_view script, std::string_view prefix);

}  // namespace brelin::pretty
