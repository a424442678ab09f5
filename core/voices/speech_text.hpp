#pragma once
// English text made ready for a voice that looks every word up in a lexicon: numbers, negative numbers,
// amounts of money (dollars, euros, pounds, yen, rupees; the sign before or after, scale words such as
// "$1.5 million"), times of day with am and pm, dates, decades, units, decimals, exponent notation, ordinals
// and percentages written out as words. Pure functions, safe from any thread.

#include <cstdint>
#include <string>
#include <string_view>

namespace brelin::voices {

// The text with every number it holds written out in words; everything else is copied unchanged.
std::string normalize_for_speech(std::string_view text);

// The words of a string of digits (one leading "+" allowed); with `year_mode`, 1100 to 1999 are said as
// years ("nineteen eighty four"). Anything else, and values of 10^15 or more, are spelled digit by digit.
std::string number_string_words(std::string_view digits, bool year_mode);
// "one thousand two hundred and fifty".
std::string cardinal_words(std::uint64_t n);
// The digits of a text one by one, "oh" for 0, separated by spaces; other characters are skipped.
std::string spell_digits(std::string_view text);
// The unit for a count: itself for 1, "pence" for "penny", else with an "s".
std::string currency_unit_plural(std::string_view unit, std::uint64_t count);

}  // namespace brelin::voices
