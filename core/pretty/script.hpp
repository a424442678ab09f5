#pragma once
// Lays out a script (JavaScript, JSON, shader code and the like) for reading: one statement per line, two
// spaces of indentation per open bracket, single spaces around operators. It works on tokens only and never
// changes a token's text, so anything it cannot understand comes out as written. Linear in the script's
// length, and so is the output: see `IndentBudget`. A script of 4 GiB or more comes out as written. Never
// fails. Thread-safe.

#include <cstddef>
#include <string>
#include <string_view>

namespace brelin::pretty {

// The bytes of line starts (prefix and indentation) a layout may still write. Deep nesting would otherwise
// multiply the output (a megabyte of nested braces, each on a line of its own under 400 spaces), and these
// layouts run on pages the model or other people wrote. Once a line start no longer fits, it and every line
// after it are written without prefix and indentation; the text itself is never cut.
class IndentBudget {
  public:
    // Enough for any ordinary page: four bytes of line start per byte of input, and a megabyte besides.
    static IndentBudget for_input(std::size_t input_bytes) {
        return IndentBudget(input_bytes * 4 + (std::size_t{1} << 20));
    }
    explicit IndentBudget(std::size_t bytes) : left_(bytes) {}

    // Whether a line start of `bytes` may be written; it is then counted.
    bool take(std::size_t bytes) {
        if (bytes > left_) left_ = 0;
        if (left_ == 0) return false;
        left_ -= bytes;
        return true;
    }

  private:
    std::size_t left_;
};

// Room to reserve for the layout of `input_bytes`: the input, all the indentation its budget allows and a
// space or line feed after every byte. Reserved, not touched: the output never moves while it grows, which
// for a hostile page would copy megabytes again and again.
inline std::size_t layout_room(std::size_t input_bytes) {
    return input_bytes * 7 + (std::size_t{1} << 20);
}

// The laid-out lines, each ended by a line feed; each non-empty one starts with `prefix` (while the budget
// lasts), blank lines are empty. Nothing for a script of only white space.
std::string format_script(std::string_view script, std::string_view prefix);
// The same, appended to `out`.
void format_script(std::string_view script, std::string_view prefix, IndentBudget& budget, std::string& out);

}  // namespace brelin::pretty
