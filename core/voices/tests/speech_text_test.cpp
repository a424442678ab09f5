/*
 * Checks how written English is turned into spoken words. Two tables pass inputs through
 * normalize_for_speech and compare the whole result, so the words and punctuation around a number
 * are pinned along with the number itself. A third test calls the number helpers directly, where
 * limits such as the largest 64-bit value are easier to reach. The tests share no state, so they
 * can run in any order.
 */
#include "core/voices/speech_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace brelin::voices {
namespace {

// Rows that look alike mark where one reading gives way to another. 1984 is read as a year, in two
// pairs, but 1,984 and -1984 as amounts, and 2024 and 1066 are cardinals although they have four
// digits too. A comma groups digits when exactly three follow it: 1,23 stays two numbers with the
// comma between them.
TEST(SpeechText, EveryRuleOnItsExamples) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"I have 3 apples", "I have three apples"},
        {"$3.50", "three dollars and fifty cents"},
        {"$1", "one dollar"},
        {"\u00A3"
         "2.01",
         "two pounds and one penny"},
        {"\u00A3"
         "0.50",
         "zero pounds and fifty pence"},
        {"\u20AC"
         "3.5",
         "three euros fifty"},
        {"$3.00", "three dollars"},
        {"$1,000", "one thousand dollars"},
        {"$2.345", "two point three four five dollars"},
        {"7:30", "seven thirty"},
        {"7:05", "seven oh five"},
        {"12:00", "twelve o'clock"},
        {"7:3", "seven:three"},
        {"$7:30", "seven dollars:thirty"},
        {"25:99", "twenty five ninety nine"},
        {"7:300", "seven:three hundred"},
        {"1984", "nineteen eighty four"},
        {"1,984", "one thousand nine hundred and eighty four"},
        {"1905", "nineteen oh five"},
        {"1900", "nineteen hundred"},
        {"2024", "two thousand and twenty four"},
        {"1066", "one thousand and sixty six"},
        {"21st", "twenty first"},
        {"12th", "twelfth"},
        {"20th", "twentieth"},
        {"3RD", "third"},
        {"1th", "first"},
        {"1stly", "onestly"},
        {"5th,", "fifth,"},
        {"50%", "fifty percent"},
        {"3.5%", "three point five percent"},
        {"3.05", "three point zero five"},
        {"0", "zero"},
        {"007", "oh oh seven"},
        {"1234567890123456", "one two three four five six seven eight nine oh one two three four five six"},
        {"1,23", "one,twenty three"},
        {"1,2345", "one,two thousand three hundred and forty five"},
        {"A4", "A4"},
        {"x2", "x2"},
        {"5 apples", "five apples"},
        {"2,300,000", "two million three hundred thousand"},
        {"1005", "one thousand and five"},
        {"105", "one hundred and five"},
        {"1000000000000000th", "one thousand trillionth"},
        // Letters and numbers of every script count as alphanumeric, not only ASCII ones.
        {"\u00E9"
         "5",
         "\u00E9"
         "5"},
        {"\u00B2"
         "5",
         "\u00B2"
         "5"},
        {"caf\u00E9 at 9", "caf\u00E9 at nine"},
        {"", ""},
        {"no numbers here.", "no numbers here."},
        {"$", "$"},
        {"$x", "$x"},
        // A minus sign before a number (or before its currency sign) is said; one between numbers or after
        // a word is a dash and stays as written.
        {"-5", "minus five"},
        {"-$5", "minus five dollars"},
        {"$-5", "minus five dollars"},
        {"\u2212"
         "3.5",
         "minus three point five"},
        {"a loss of -50%", "a loss of minus fifty percent"},
        {"-1984", "minus one thousand nine hundred and eighty four"},
        {"(-0)", "(minus zero)"},
        {"3-4", "three-four"},
        {"x-5", "x-five"},
        {"- 5", "- five"},
        {"-7:30", "-seven thirty"},
        {"-1st", "-first"},
        // An ordinal too large for 64 bits is read digit by digit, never as "zeroth".
        {"18446744073709551616th",
         "one eight four four six seven four four oh seven three seven oh nine five "
         "five one six one sixth"},
        {"99999999999999999990th",
         "nine nine nine nine nine nine nine nine nine nine nine nine nine nine nine "
         "nine nine nine nine zeroth"},
        // Exponent notation.
        {"1e21", "one times ten to the twenty first"},
        {"6.02e23", "six point zero two times ten to the twenty third"},
        {"1.5E-3", "one point five times ten to the minus third"},
        {"-2e+5", "minus two times ten to the fifth"},
        {"1e0", "one times ten to the zeroth"},
        {"1e1000000000000000", "one times ten to the power one oh oh oh oh oh oh oh oh oh oh oh oh oh oh oh"},
    };
    // EXPECT_EQ lets the loop go on after a mismatch, so one run reports all broken rows, and the
    // streamed input tells which row failed.
    for (const auto& [input, spoken] : cases) EXPECT_EQ(normalize_for_speech(input), spoken) << input;
}

// Numbers as a listener expects them said: amounts with a scale word, one-digit pence and cents, a leading
// point, decades, clock times with am and pm, units, percent after a space, the three date forms and the
// common currency signs before or after the amount.
TEST(SpeechText, EnglishReadingsAsAListenerExpects) {
    // A single decimal is said without the small unit ($1.5 is one dollar fifty), two decimals
    // with it ($1.50 is one dollar and fifty cents), and a scale word moves the unit to the end.
    // The scale must be a whole word, hence $5 millionaires. In a date with slashes the month
    // comes first unless that number is above 12: 12/25/2024 and 15/01/2024 both work. 32.13.2024
    // is no date, so it falls apart into the decimal 32.13, a full stop and 2024.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"$1.5 million", "one point five million dollars"},
        {"It raised $1.5 million.", "It raised one point five million dollars."},
        {"$5M", "five million dollars"},
        {"$2.5bn", "two point five billion dollars"},
        {"\u00A3"
         "3bn",
         "three billion pounds"},
        {"\u20AC"
         "1.2 billion",
         "one point two billion euros"},
        {"$3k", "three thousand dollars"},
        {"$1 trillion", "one trillion dollars"},
        {"$5 millionaires", "five dollars millionaires"},
        {"\u00A3"
         "1.1",
         "one pound ten"},
        {"$1.5", "one dollar fifty"},
        {"$2.0", "two dollars"},
        {"$1.50", "one dollar and fifty cents"},
        {".5", "point five"},
        {"a .25 share", "a point two five share"},
        {"$.50", "zero dollars and fifty cents"},
        {"the 1990s", "the nineteen nineties"},
        {"the 80s", "the eighties"},
        {"the 1900s", "the nineteen hundreds"},
        {"the 2000s", "the two thousands"},
        {"1995s", "nineteen ninety fives"},
        {"10:30am", "ten thirty a m"},
        {"10:30 PM", "ten thirty p m"},
        {"9:05 a.m.", "nine oh five a m"},
        {"10:00 pm", "ten p m"},
        {"5pm", "five p m"},
        {"13pm", "thirteenpm"},
        {"5km", "five kilometres"},
        {"1 km", "one kilometre"},
        {"2.5 kg", "two point five kilograms"},
        {"100 km/h", "one hundred kilometres per hour"},
        {"20\u00B0C", "twenty degrees Celsius"},
        {"5 min", "five min"},
        {"12.5 %", "twelve point five percent"},
        {"50 %", "fifty percent"},
        {"15.01.2024", "January fifteenth two thousand and twenty four"},
        {"2024-01-15", "January fifteenth two thousand and twenty four"},
        {"12/25/2024", "December twenty fifth two thousand and twenty four"},
        {"15/01/2024", "January fifteenth two thousand and twenty four"},
        {"on 1.3.1999,", "on March first nineteen ninety nine,"},
        {"32.13.2024", "thirty two point one three.two thousand and twenty four"},
        {"2024-13-01", "two thousand and twenty four-thirteen-oh one"},
        {"5\u20AC", "five euros"},
        {"5 \u20AC", "five euros"},
        {"5$", "five dollars"},
        {"US$5", "five US dollars"},
        {"A$20", "twenty Australian dollars"},
        {"C$1", "one Canadian dollar"},
        {"\u00A5"
         "100",
         "one hundred yen"},
        {"\u00A5"
         "1",
         "one yen"},
        {"\u20B9"
         "500",
         "five hundred rupees"},
        {"-"
         "\u00A3"
         "5",
         "minus five pounds"},
    };
    // Comparing full strings also catches a rule that takes too much: the full stop after "$1.5
    // million." must survive, while the stops in "9:05 a.m." belong to the marker and go.
    for (const auto& [input, spoken] : cases) EXPECT_EQ(normalize_for_speech(input), spoken) << input;
}

TEST(SpeechText, NumberWords) {
    EXPECT_EQ(cardinal_words(21), "twenty one");
    EXPECT_EQ(cardinal_words(105), "one hundred and five");
    EXPECT_EQ(cardinal_words(1005), "one thousand and five");
    EXPECT_EQ(cardinal_words(1250), "one thousand two hundred and fifty");
    EXPECT_EQ(cardinal_words(2'300'000), "two million three hundred thousand");
    // This is the largest 64-bit value. Trillion is the highest scale word, so the 18,446,744
    // trillions are themselves spelled as a cardinal, which is why the text begins with eighteen
    // million. The first 31 characters are enough to show it.
    EXPECT_EQ(cardinal_words(18446744073709551615ULL).substr(0, 31), "eighteen million four hundred a");
    // With no digits there is nothing to say, so an empty string or a lone plus sign gives an
    // empty result; before digits the plus is dropped.
    EXPECT_EQ(number_string_words("", false), "");
    EXPECT_EQ(number_string_words("+", false), "");
    EXPECT_EQ(number_string_words("+12", false), "twelve");
    // Twenty digits do not fit in 64 bits, so they are read one by one instead of overflowing.
    EXPECT_EQ(number_string_words("99999999999999999999", false),
              "nine nine nine nine nine nine nine nine nine nine nine nine nine nine nine nine nine nine "
              "nine nine");
    // Fifteen digits are still read as a cardinal; in the first table a plain number of sixteen is
    // already spelled digit by digit.
    EXPECT_EQ(number_string_words("999999999999999", false).substr(0, 36),
              "nine hundred and ninety nine trillio");
    // The flag allows the year reading: the same digits give two pairs with true and a full
    // cardinal with false.
    EXPECT_EQ(number_string_words("1999", true), "nineteen ninety nine");
    EXPECT_EQ(number_string_words("1999", false), "one thousand nine hundred and ninety nine");
    // Characters other than digits are skipped, and zero is said as "oh" here, unlike the zero of
    // a decimal part, where 3.05 gives "point zero five".
    EXPECT_EQ(spell_digits("a0b1"), "oh one");
    // Zero takes the plural, and penny has an irregular one, so adding an "s" would not do for it.
    EXPECT_EQ(currency_unit_plural("dollar", 0), "dollars");
    EXPECT_EQ(currency_unit_plural("penny", 1), "penny");
    EXPECT_EQ(currency_unit_plural("penny", 2), "pence");
}

}  // namespace
}  // namespace brelin::voices
